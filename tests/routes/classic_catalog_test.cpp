/*
 * Exercises the classic catalogue loader end to end: each test writes YAML files into its own
 * directory, loads them with load_classic_catalog, and compares the resulting tree, its
 * depth-first ride walk, or the exact error text. The fixture's write, path, load and load_error
 * helpers share one canonical root, so expected paths match the real paths the loader reports.
 * Free tests then pin the source-id and page-id digests, the SVG route thumbnail builder and its
 * file writer. Last, they load the catalogue shipped beside the server, found by climbing up from
 * the running executable.
 */
#include "routes/classic_catalog.hpp"
#include "support/file_text.hpp"

#include "routes/thumbnails.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory named from the process id and the test name, so concurrent test
// processes and successive tests do not share files. SetUp clears leftovers from an earlier run
// that never reached TearDown.
class ClassicCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Canonicalizing after creation resolves any link in the temporary directory, because the
    // loader reports real paths. Without it, every expected path built by path() would differ from
    // the error text.
    root_ = fs::canonical(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes `text` to root/`relative` and returns the file's absolute path text.
  std::string write(const std::string& relative, const std::string& text) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // Binary mode writes the bytes unchanged, which the NUL, control-byte and invalid UTF-8 cases
    // depend on. The stream is a temporary, so it is flushed and closed before write returns and
    // the loader reads a complete file.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // Builds the expected absolute path text without touching the disk, so it can also name files
  // that do not exist, such as missing.yaml.
  std::string path(const std::string& relative) const { return (root_ / relative).string(); }

  // Empty braces give the loader's default limits; InputBounds passes tighter ones.
  ClassicCategory load(const std::string& relative = "classic.yaml", const ClassicCatalogLimits& limits = {}) {
    return load_classic_catalog(root_ / relative, limits);
  }

  // The message of the load's error, or "" when it loads.
  std::string load_error(const std::string& relative = "classic.yaml", const ClassicCatalogLimits& limits = {}) {
    // Only ClassicCatalogError is caught, so any other exception escapes and fails the calling
    // test instead of reading as a message.
    try {
      load(relative, limits);
    } catch (const ClassicCatalogError& e) {
      return e.what();
    }
    return "";
  }

  // Initialized when gtest constructs the fixture for a test, at which point current_test_info
  // already names that test.
  fs::path root_ = fs::temp_directory_path() /
                   ("kv_classic_catalog_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

// One root tree mixes an include, an inline category and a bare ride. The include entry's own
// title and link replace the included file's. A blank title falls back to name, strings are
// trimmed, and empty and null tags are dropped. A source_url without text gets the text Source. A
// backslash in gpx_file becomes a slash in the stored text, while gpx_file_path keeps the written
// form. Ids are the index chain under root, and catalog_path joins titles with " / ", starting
// from the file stem classic.
TEST_F(ClassicCatalogTest, LoadsIncludesInlineCategoriesAndRidesIntoOneTree) {
  write("classic.yaml", R"(
items:
  - include: regions/alps.yaml
    title: "  The Alps  "
    source_link: {url: "http://alps.example/", text: Alps wiki}
  - title: Flat
    source_url: https://flat.example/list
    items:
      - name: River Road
        title: ""
        gpx_url: "  https://example.com/rides/alpe.gpx  "
        tags: [" flat ", "", ~, river]
        description: "  Along the river.  "
  - title: Lone Ride
    gpx_file: gpx\lone.gpx
    source_link: https://lone.example/
    source_text: Lone page
)");
  // Both this file's title and its source_link are overridden by the including entry. Its relative
  // gpx_file resolves against regions/, giving root/gpx/col.gpx.
  write("regions/alps.yaml", R"(
title: Alpine classics
source_link: https://ignored.example/
items:
  - title: Passes
    items:
      - title: Col One
        gpx_file: ../gpx/col.gpx
)");
  const ClassicCategory catalog = load();
  const Json expected = {
      {"type", "category"},
      {"id", "root"},
      {"title", "classic"},
      {"items",
       {{{"type", "category"},
         {"id", "root/0"},
         {"title", "The Alps"},
         {"items",
          {{{"type", "category"},
            {"id", "root/0/0"},
            {"title", "Passes"},
            {"items",
             {{{"type", "ride"},
               {"id", "root/0/0/0"},
               {"title", "Col One"},
               {"source_id", source_id_for_gpx_file("../gpx/col.gpx")},
               {"catalog_path", "classic / The Alps / Passes / Col One"},
               {"tags", Json::array()},
               {"gpx_file", "../gpx/col.gpx"},
               {"gpx_file_path", path("gpx/col.gpx")}}}}}}},
         {"source_link", {{"text", "Alps wiki"}, {"url", "http://alps.example/"}}}},
        {{"type", "category"},
         {"id", "root/1"},
         {"title", "Flat"},
         {"items",
          {{{"type", "ride"},
            {"id", "root/1/0"},
            {"title", "River Road"},
            {"source_id", "classic-gpx:6cc9c47b9bbe28a16002ffdc010b9627112bc99cfae0dbfd91c98c118519141b"},
            {"catalog_path", "classic / Flat / River Road"},
            {"tags", {"flat", "river"}},
            {"gpx_url", "https://example.com/rides/alpe.gpx"},
            {"description", "Along the river."}}}},
         {"source_link", {{"text", "Source"}, {"url", "https://flat.example/list"}}}},
        {{"type", "ride"},
         {"id", "root/2"},
         {"title", "Lone Ride"},
         {"source_id", source_id_for_gpx_file("gpx/lone.gpx")},
         {"catalog_path", "classic / Lone Ride"},
         {"tags", Json::array()},
         {"gpx_file", "gpx/lone.gpx"},
         {"gpx_file_path", path("gpx\\lone.gpx")},
         {"source_link", {{"text", "Lone page"}, {"url", "https://lone.example/"}}}}}}};
  // Printing the indented dump on failure shows the whole actual tree next to the mismatch.
  EXPECT_EQ(to_json(catalog), expected) << to_json(catalog).dump(2);

  // The walk yields rides depth first in document order, so the included ride comes before the
  // inline and top-level ones.
  const auto rides = walk_classic_rides(catalog);
  ASSERT_EQ(rides.size(), 3u);
  EXPECT_EQ(rides[0].title, "Col One");
  EXPECT_EQ(rides[1].title, "River Road");
  EXPECT_EQ(rides[2].title, "Lone Ride");
}

// An include wins over gpx_url and items, and the included file then supplies the items, here
// none. Otherwise any items list, even an empty one, makes a category. items: ~ and a blank
// include count as absent, which leaves a ride.
TEST_F(ClassicCatalogTest, EntryKindFollowsIncludeThenItemsThenRide) {
  write("other.yaml", "title: Other\n");
  write("classic.yaml", R"(
title: Top
items:
  - {include: other.yaml, gpx_url: "https://example.com/a.gpx", items: [{title: x, gpx_file: x.gpx}]}
  - {title: Inline, items: [], gpx_url: "https://example.com/b.gpx"}
  - {title: Ride, items: ~, include: "  ", gpx_url: "https://example.com/c.gpx"}
)");
  const ClassicCategory catalog = load();
  ASSERT_EQ(catalog.items.size(), 3u);
  ASSERT_NE(catalog.items[0].category(), nullptr);
  EXPECT_EQ(catalog.items[0].category()->title, "Other");
  EXPECT_TRUE(catalog.items[0].category()->items.empty());
  ASSERT_NE(catalog.items[1].category(), nullptr);
  EXPECT_EQ(catalog.items[1].category()->title, "Inline");
  ASSERT_NE(catalog.items[2].ride(), nullptr);
  EXPECT_EQ(catalog.items[2].ride()->gpx_url, "https://example.com/c.gpx");
}

// Each text in the first list resolves to null, false, zero, an empty string or an empty
// collection, and loads as the default root. Quoted text is not resolved, so '' passes while '0'
// and 'false' fail. The second list pins neighbouring spellings that are rejected.
TEST_F(ClassicCatalogTest, EmptyAndFalsyDocumentsCountAsEmptyMappings) {
  const std::vector<std::string> empty = {"",      "# only a comment\n", "---\n", "~",   "null", "false", "no",
                                          "OFF",   "0",                  "-0",    "0.0", "00",   "0x0",   "0b0",
                                          "''",                 "\"\"",  "[]",  "{}",   "!!null x",
                                          "0_0",   "+0.0e+5",            ".0",    "0:0.0"};
  for (const auto& text : empty) {
    write("classic.yaml", text);
    const ClassicCategory catalog = load();
    EXPECT_EQ(catalog.id, "root") << text;
    EXPECT_EQ(catalog.title, "classic") << text;
    EXPECT_TRUE(catalog.items.empty()) << text;
    EXPECT_FALSE(catalog.source_link.has_value()) << text;
  }
  const std::vector<std::string> not_mappings = {"yes", "true", "1", "0.5", "'0'", "'false'", ".nan", "[a]", "text",
                                                 "- {title: x}", "0:00", "0o0", "-.0"};
  for (const auto& text : not_mappings) {
    write("classic.yaml", text);
    EXPECT_EQ(load_error(), "Catalog file must contain a mapping: " + path("classic.yaml")) << text;
  }
}

// Plain scalars that YAML could read as booleans, numbers or times keep their written text. In
// tags only null and blank entries are dropped, and explicit !!str and !!bool tags still yield the
// text. A null title falls back to name, and the root title "on" starts catalog_path.
TEST_F(ClassicCatalogTest, ScalarsKeepTheirWrittenText) {
  write("classic.yaml", R"(
title: on
items:
  - title: yes
    gpx_file: 2024-05-01.gpx
    description: 1.50
    tags: [yes, No, null, 1e3, "  ", off, 12:30, !!str true, !!bool false]
  - name: 0x1F
    title: ~
    gpx_file: NULL.gpx
    description: "null"
)");
  const ClassicCategory catalog = load();
  EXPECT_EQ(catalog.title, "on");
  const auto rides = walk_classic_rides(catalog);
  ASSERT_EQ(rides.size(), 2u);
  EXPECT_EQ(rides[0].title, "yes");
  EXPECT_EQ(rides[0].gpx_file, "2024-05-01.gpx");
  EXPECT_EQ(rides[0].description, "1.50");
  EXPECT_EQ(rides[0].tags, (std::vector<std::string>{"yes", "No", "1e3", "off", "12:30", "true", "false"}));
  EXPECT_EQ(rides[1].title, "0x1F");
  EXPECT_EQ(rides[1].gpx_file, "NULL.gpx");
  EXPECT_EQ(rides[1].description, "null");
  EXPECT_EQ(rides[1].catalog_path, "on / 0x1F");
}

// Each message must match exactly; some carry the file path and some do not, and item numbers
// count from 1. Credential checks apply to an uppercase scheme and to an empty user with a
// password. In the mixed source-link case the http source_url passes, since source links allow
// HTTP, so the error comes from the mailto link on the second item.
TEST_F(ClassicCatalogTest, EveryValidationMessage) {
  struct Case {
    std::string yaml;      // classic.yaml
    std::string message;   // {P} stands for the absolute path of classic.yaml
  };
  const std::string gpx = "gpx_url: https://example.com/a.gpx";
  const std::vector<Case> cases = {
      {"items: {a: 1}", "Catalog items must be a list in {P}"},
      {"items: text", "Catalog items must be a list in {P}"},
      {"items: [{title: C, items: 5}]", "Catalog items must be a list in {P}"},
      {"items: [{title: A, " + gpx + "}, plain]", "Catalog item 2 in {P} must be a mapping"},
      {"items: [[1]]", "Catalog item 1 in {P} must be a mapping"},
      {"items: [~]", "Catalog item 1 in {P} must be a mapping"},
      {"items: [{items: []}]", "Category item 1 in {P} requires title"},
      {"items: [{title: '  ', items: [], " + gpx + "}]", "Category item 1 in {P} requires title"},
      {"items: [{title: R}]", "Catalog item 1 in {P} requires exactly one of gpx_url or gpx_file"},
      {"items: [{title: R, gpx_file: '  ', gpx_url: ''}]",
       "Catalog item 1 in {P} requires exactly one of gpx_url or gpx_file"},
      {"items: [{title: R, " + gpx + ", gpx_file: a.gpx}]",
       "Catalog item 1 in {P} requires exactly one of gpx_url or gpx_file"},
      {"items: [{" + gpx + "}]", "Ride item 1 in {P} requires title"},
      {"items: [{title: '', name: ' ', " + gpx + "}]", "Ride item 1 in {P} requires title"},
      {"items: [{title: R, " + gpx + ", tags: flat}]", "tags must be a list"},
      {"items: [{title: R, " + gpx + ", tags: {a: b}}]", "tags must be a list"},
      {"items: [{title: R, gpx_url: 'http://example.com/a.gpx'}]", "Classic GPX URLs must be absolute HTTPS URLs"},
      {"items: [{title: R, gpx_url: 'example.com/a.gpx'}]", "Classic GPX URLs must be absolute HTTPS URLs"},
      {"items: [{title: R, gpx_url: 'https:///a.gpx'}]", "Classic GPX URLs must be absolute HTTPS URLs"},
      {"items: [{title: R, gpx_url: 'https://exa mple.com/a.gpx'}]", "Classic GPX URLs must be absolute HTTPS URLs"},
      {"items: [{title: R, gpx_url: 'HTTPS://user@example.com/a.gpx'}]", "Classic GPX URLs cannot include credentials"},
      {"items: [{title: R, gpx_url: 'https://:secret@example.com/a.gpx'}]",
       "Classic GPX URLs cannot include credentials"},
      {"source_link: {text: T}", "source_link in {P} requires url"},
      {"source_link: {url: '  '}", "source_link in {P} requires url"},
      {"source_url: ''", "source_url in {P} requires a URL"},
      {"source_url: ~\nsource_text: T", "source_url in {P} requires a URL"},
      {"source_link: [https://a.example/]", "source_link in {P} must be a mapping, string URL, or omitted"},
      {"source_link: ftp://a.example/", "Classic source links must be absolute HTTP or HTTPS URLs"},
      {"source_link: ''", "Classic source links must be absolute HTTP or HTTPS URLs"},
      {"source_link: {url: /relative}", "Classic source links must be absolute HTTP or HTTPS URLs"},
      {"source_link: 'https://u:p@a.example/'", "Classic source links cannot include credentials"},
      {"items: [{title: R, " + gpx + ", source_url: 'http://a.example/x'}, {title: S, " + gpx +
           ", source_link: 'mailto:x@a.example'}]",
       "Classic source links must be absolute HTTP or HTTPS URLs"},
      {"items: [{include: missing.yaml}]", "Catalog file not found: " + path("missing.yaml")},
      {"title: [a, b]", "title in {P} must be a text value"},
      {"items: [{title: R, " + gpx + ", tags: [a, [b]]}]", "tags in {P} must hold only text values"},
      {"items: [{include: {a: b}}]", "include in {P} must be a text value"},
  };
  for (const auto& c : cases) {
    write("classic.yaml", c.yaml);
    // Every {P} in the message becomes the canonical classic.yaml path before the comparison.
    const std::string expected = std::regex_replace(c.message, std::regex("\\{P\\}"), path("classic.yaml"));
    EXPECT_EQ(load_error(), expected) << c.yaml;
  }
}

// These messages hold parser details such as line, column and reason text, so each is matched as a
// regular expression rather than compared exactly.
TEST_F(ClassicCatalogTest, ReaderAndBoundErrorsNameTheFile) {
  struct Case {
    std::string yaml;
    std::string message;  // a regular expression; {P} is the escaped path
  };
  const std::vector<Case> cases = {
      {"title: [unclosed", R"(Catalog file is not valid YAML \(line \d+, column \d+: .+\): \{P\})"},
      {"a: 1\n---\nb: 2\n", R"(Catalog file holds more than one YAML document at line 2: \{P\})"},
      {"title: !!python/object:os.system x",
       R"(Catalog file uses an unsupported YAML tag \(tag:yaml.org,2002:python/object:os.system\) at line 1: \{P\})"},
      {"title: !local x", R"(Catalog file uses an unsupported YAML tag \(!local\) at line 1: \{P\})"},
      {"items: !!seq {a: 1}", R"(Catalog file uses an unsupported YAML tag \(tag:yaml.org,2002:seq\) at line 1: \{P\})"},
      {"? [a]\n: b\n", R"(Catalog file uses a list or mapping as a mapping key at line 1: \{P\})"},
      {"title: " + std::string(70, '[') + std::string(70, ']'),
       R"(Catalog file nests lists and mappings deeper than 64 levels at line 1: \{P\})"},
      {"title: a\x01", R"(Catalog file holds a character YAML does not allow \(U\+0001\) at line 1: \{P\})"},
      {std::string("title: a\n\0", 10), R"(Catalog file holds a character YAML does not allow \(U\+0000\) at line 2: \{P\})"},
      {"title: \xff\xfe", R"(Catalog file is not valid UTF-8 \(line 1\): \{P\})"},
      {"base: &b 5\nitems:\n  - <<: *b\n    title: x\n",
       R"(Catalog file merges \(<<\) a value that is not a mapping or list of mappings at line 1: \{P\})"},
  };
  for (const auto& c : cases) {
    write("classic.yaml", c.yaml);
    // Puts a backslash before each regular-expression metacharacter in the path ($& is the matched
    // character), so dots and other symbols in the temporary path match only themselves.
    const std::string escaped = std::regex_replace(path("classic.yaml"), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    // The search pattern matches the literal text \{P\} as written in the message patterns and
    // puts the escaped path there.
    const std::string pattern = std::regex_replace(c.message, std::regex(R"(\\\{P\\\})"), escaped);
    const std::string error = load_error();
    // regex_match needs the whole error to fit, so any extra text before or after the expected
    // message fails.
    EXPECT_TRUE(std::regex_match(error, std::regex(pattern))) << c.yaml << "\n  got: " << error;
  }
}

// Cycles are found along the chain of files being loaded and reported with every canonical path
// from the top file to the repeat. The include ../c.yaml from sub/b.yaml is shown as c.yaml.
TEST_F(ClassicCatalogTest, IncludeCyclesListTheWholeChain) {
  write("a.yaml", "items: [{include: sub/b.yaml}]");
  write("sub/b.yaml", "items: [{title: Deeper, items: [{include: ../c.yaml}]}]");
  write("c.yaml", "items: [{include: a.yaml}]");
  EXPECT_EQ(load_error("a.yaml"), "Catalog include cycle: " + path("a.yaml") + " -> " + path("sub/b.yaml") +
                                      " -> " + path("c.yaml") + " -> " + path("a.yaml"));

  // A self include through ./ is caught the same way, since paths are compared after resolution.
  write("self.yaml", "items: [{include: ./self.yaml}]");
  EXPECT_EQ(load_error("self.yaml"), "Catalog include cycle: " + path("self.yaml") + " -> " + path("self.yaml"));

  // A link is followed to the real file, so a file that includes itself through a link is a cycle.
  fs::create_directory_symlink(root_ / "sub", root_ / "linked");
  write("sub/d.yaml", "items: [{include: ../linked/d.yaml}]");
  // Even the top file is reported by its real path, sub/d.yaml, though it was opened as
  // linked/d.yaml.
  EXPECT_EQ(load_error("linked/d.yaml"),
            "Catalog include cycle: " + path("sub/d.yaml") + " -> " + path("sub/d.yaml"));
}

// Repeated includes among siblings are not a cycle. Each use builds its own subtree with ids from
// its own position. The source id depends only on the GPX URL, so both match, and the second
// entry's title overrides Part.
TEST_F(ClassicCatalogTest, AFileIncludedTwiceLoadsTwice) {
  write("classic.yaml", "items: [{include: part.yaml}, {include: part.yaml, title: Again}]");
  write("part.yaml", "title: Part\nitems: [{title: R, gpx_url: 'https://example.com/r.gpx'}]");
  const ClassicCategory catalog = load();
  const auto rides = walk_classic_rides(catalog);
  ASSERT_EQ(rides.size(), 2u);
  EXPECT_EQ(rides[0].source_id, rides[1].source_id);
  EXPECT_EQ(rides[0].id, "root/0/0");
  EXPECT_EQ(rides[1].id, "root/1/0");
  EXPECT_EQ(rides[0].catalog_path, "classic / Part / R");
  EXPECT_EQ(rides[1].catalog_path, "classic / Again / R");
}

TEST_F(ClassicCatalogTest, PathsResolveAgainstTheHoldingFile) {
  // The relative path carries spaces that are trimmed, and the second entry holds an absolute
  // path.
  write("deep/nested/real.yaml", "items: [{title: R, gpx_file: ' tracks/r.gpx '}, {title: A, gpx_file: " +
                                     path("abs/a.gpx") + "}]");
  // The include goes through this link, so resolution must follow it to deep/nested.
  fs::create_directory_symlink(root_ / "deep" / "nested", root_ / "shortcut");
  write("classic.yaml", "items: [{include: shortcut/real.yaml}]");
  const auto rides = walk_classic_rides(load());
  ASSERT_EQ(rides.size(), 2u);
  // Relative to the real directory of the file holding the entry; the path need not exist.
  EXPECT_EQ(rides[0].gpx_file_path, path("deep/nested/tracks/r.gpx"));
  EXPECT_EQ(rides[0].gpx_file, "tracks/r.gpx");
  // An absolute gpx_file is not joined to the holding directory.
  EXPECT_EQ(rides[1].gpx_file_path, path("abs/a.gpx"));

  // The top file itself is reached through links too, and its name gives the default title.
  fs::create_symlink(root_ / "classic.yaml", root_ / "entry.yaml");
  EXPECT_EQ(load("entry.yaml").title, "classic");
  // A missing top file and a directory standing in for an included file fail with distinct
  // messages.
  EXPECT_EQ(load_error("nothing.yaml"), "Catalog file not found: " + path("nothing.yaml"));
  // A directory named dir.yaml exists, so the failure is about its kind rather than its absence.
  fs::create_directories(root_ / "dir.yaml");
  write("classic.yaml", "items: [{include: dir.yaml}]");
  EXPECT_EQ(load_error(), "Catalog file is not a regular file: " + path("dir.yaml"));
}

// Precedence by ride: for A, a string link takes source_text as its text, after trimming. For B, a
// mapping without text also takes source_text, and for C the mapping's own text wins. For D, a
// null source_link falls back to source_url, whose uppercase HTTP scheme is kept. For E,
// source_text alone makes no link. For F, with no text anywhere, the text defaults to Source.
TEST_F(ClassicCatalogTest, SourceLinkForms) {
  write("classic.yaml", R"(
items:
  - {title: A, gpx_file: a.gpx, source_link: " https://a.example/ ", source_text: Page}
  - {title: B, gpx_file: b.gpx, source_link: {url: "https://b.example/"}, source_text: Fallback}
  - {title: C, gpx_file: c.gpx, source_link: {url: "https://c.example/", text: Own}, source_text: Fallback}
  - {title: D, gpx_file: d.gpx, source_url: "HTTP://d.example/", source_link: ~}
  - {title: E, gpx_file: e.gpx, source_text: Nothing}
  - {title: F, gpx_file: f.gpx, source_link: {url: "https://f.example/"}}
)");
  const auto rides = walk_classic_rides(load());
  ASSERT_EQ(rides.size(), 6u);
  EXPECT_EQ(rides[0].source_link, (ClassicSourceLink{"Page", "https://a.example/"}));
  EXPECT_EQ(rides[1].source_link, (ClassicSourceLink{"Fallback", "https://b.example/"}));
  EXPECT_EQ(rides[2].source_link, (ClassicSourceLink{"Own", "https://c.example/"}));
  EXPECT_EQ(rides[3].source_link, (ClassicSourceLink{"Source", "HTTP://d.example/"}));
  EXPECT_FALSE(rides[4].source_link.has_value());
  EXPECT_EQ(rides[5].source_link, (ClassicSourceLink{"Source", "https://f.example/"}));
}

// Merge keys bring in tags, description and source_link, and an entry's own keys override merged
// ones. In a merged list the earlier mapping wins, so Two gets First. Anchors a through f would
// expand to 10, 100, 1000, 10000, 100000 and 1000000 scalars if copied, yet the load completes.
TEST_F(ClassicCatalogTest, AliasesAndMergeKeysAreSharedNotCopied) {
  write("classic.yaml", R"(
defaults: &defaults
  tags: [alps]
  description: Shared
  source_link: https://shared.example/
bomb: &a [x, x, x, x, x, x, x, x, x, x]
b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]
c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]
d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]
e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]
f: [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]
items:
  - <<: *defaults
    title: One
    gpx_file: one.gpx
  - <<: [{description: First}, *defaults]
    title: Two
    gpx_file: two.gpx
    tags: [own]
)");
  const auto rides = walk_classic_rides(load());
  ASSERT_EQ(rides.size(), 2u);
  EXPECT_EQ(rides[0].tags, std::vector<std::string>{"alps"});
  EXPECT_EQ(rides[0].description, "Shared");
  EXPECT_EQ(rides[0].source_link, (ClassicSourceLink{"Source", "https://shared.example/"}));
  EXPECT_EQ(rides[1].tags, std::vector<std::string>{"own"});
  EXPECT_EQ(rides[1].description, "First");

  // An entry list that contains itself ends at the depth bound instead of running forever.
  write("classic.yaml", "items: &loop [{title: Loop, items: *loop}]");
  // The list contains itself through the alias, so every level finds another category. The default
  // depth bound of 32 ends the descent with an error that names the file.
  EXPECT_EQ(load_error(), "Catalog categories nest deeper than 32 levels: " + path("classic.yaml"));
}

// A repeated key raises no error; the later value replaces the earlier one.
TEST_F(ClassicCatalogTest, RepeatedKeysKeepTheLastValue) {
  write("classic.yaml", "title: First\ntitle: Last\n");
  EXPECT_EQ(load().title, "Last");
}

// Each bound is checked at its edge, one step inside and one step past.
TEST_F(ClassicCatalogTest, InputBounds) {
  ClassicCatalogLimits limits;
  limits.max_file_bytes = 64;
  write("classic.yaml", "title: " + std::string(57, 'x'));  // 64 bytes: accepted
  EXPECT_EQ(load_error("classic.yaml", limits), "");
  // The 7 bytes of "title: " plus 58 x's make 65, one past the 64-byte limit.
  write("classic.yaml", "title: " + std::string(58, 'x'));
  EXPECT_EQ(load_error("classic.yaml", limits),
            "Catalog file is larger than 64 bytes: " + path("classic.yaml"));

  limits = {};
  // part.yaml is 47 bytes and this classic.yaml is 73. Reading part once totals 120, within 130,
  // while three reads would total 214.
  limits.max_total_bytes = 130;
  write("part.yaml", "title: " + std::string(40, 'p'));
  write("classic.yaml", "items: [{include: part.yaml}, {include: part.yaml}, {include: part.yaml}]");
  EXPECT_EQ(load_error("classic.yaml", limits), "");  // each file is read once
  write("other.yaml", "title: " + std::string(40, 'o'));
  // Here classic.yaml is 52 bytes, and with part.yaml the total is 99. other.yaml's 47 bytes raise
  // it to 146, so the error names other.yaml, the file that crossed 130.
  write("classic.yaml", "items: [{include: part.yaml}, {include: other.yaml}]");
  EXPECT_EQ(load_error("classic.yaml", limits),
            "Catalog files hold more than 130 bytes in all: " + path("other.yaml"));

  limits = {};
  // The root does not count: the include, category C and ride R make exactly 3 entries and pass.
  // Four includes make 4 and fail, naming classic.yaml.
  limits.max_entries = 3;
  write("classic.yaml", "items: [{include: part.yaml}, {title: C, items: [{title: R, gpx_file: r.gpx}]}]");
  EXPECT_EQ(load_error("classic.yaml", limits), "");
  write("classic.yaml", "items: [{include: part.yaml}, {include: part.yaml}, {include: part.yaml}, {include: part.yaml}]");
  EXPECT_EQ(load_error("classic.yaml", limits), "Catalog holds more than 3 entries: " + path("classic.yaml"));

  limits = {};
  limits.max_depth = 3;  // the top file, an include and one inline level
  write("classic.yaml", "items: [{include: mid.yaml}]");
  // In holds only a ride, and rides add no level, so this stays within 3.
  write("mid.yaml", "items: [{title: In, items: [{title: R, gpx_file: r.gpx}]}]");
  EXPECT_EQ(load_error("classic.yaml", limits), "");
  // Deeper is a fourth category level and is reported in mid.yaml, where it sits.
  write("mid.yaml", "items: [{title: In, items: [{title: Deeper, items: []}]}]");
  EXPECT_EQ(load_error("classic.yaml", limits), "Catalog categories nest deeper than 3 levels: " + path("mid.yaml"));
  write("mid.yaml", "items: [{include: leaf.yaml}]");
  // Each include adds a level too: classic, mid, leaf and end make four, so end.yaml is named.
  write("leaf.yaml", "items: [{include: end.yaml}]");
  write("end.yaml", "title: End");
  EXPECT_EQ(load_error("classic.yaml", limits), "Catalog categories nest deeper than 3 levels: " + path("end.yaml"));
}

// Source ids are a prefix plus a digest of the trimmed reference. URLs keep their written text.
// File paths also turn backslashes into slashes but keep a leading ./, so that form gets a
// different id.
TEST(ClassicSourceIds, DigestsOfTheTrimmedTextAsWritten) {
  EXPECT_EQ(source_id_for_gpx_url(" https://example.com/rides/alpe.gpx\n"),
            "classic-gpx:6cc9c47b9bbe28a16002ffdc010b9627112bc99cfae0dbfd91c98c118519141b");
  EXPECT_EQ(source_id_for_gpx_file("routes/sub/ride.gpx"),
            "classic-gpx-file:1f2d99dca8a62a82147b7eecd9e4ff532b722d64b0943cc24f4b3f4caa073566");
  EXPECT_EQ(source_id_for_gpx_file("  routes\\sub\\ride.gpx "), source_id_for_gpx_file("routes/sub/ride.gpx"));
  EXPECT_NE(source_id_for_gpx_file("./routes/sub/ride.gpx"), source_id_for_gpx_file("routes/sub/ride.gpx"));

  // Generic lambda that runs a call and returns its ClassicCatalogError message, or an empty
  // string when nothing is thrown.
  const auto message = [](auto call) -> std::string {
    try {
      call();
    } catch (const ClassicCatalogError& e) {
      return e.what();
    }
    return "";
  };
  // A blank path, a non-HTTPS scheme, an unclosed IPv6 bracket and an embedded CR LF are each
  // rejected.
  EXPECT_EQ(message([] { source_id_for_gpx_file(" \t "); }), "Classic GPX file paths cannot be empty");
  EXPECT_EQ(message([] { source_id_for_gpx_url("ftp://example.com/a.gpx"); }),
            "Classic GPX URLs must be absolute HTTPS URLs");
  EXPECT_EQ(message([] { source_id_for_gpx_url("https://[::1/a.gpx"); }), "Classic GPX URLs must be absolute HTTPS URLs");
  EXPECT_EQ(message([] { source_id_for_gpx_url("https://a.example/x\r\nHost: b"); }),
            "Classic GPX URLs must be absolute HTTPS URLs");
  // checked_classic_gpx_url returns the trimmed text otherwise unchanged, keeping an uppercase
  // scheme, a bracketed IPv6 host, a port and a query. An @ with empty user and password passes
  // the credential check that rejects :secret@.
  EXPECT_EQ(checked_classic_gpx_url(" HTTPS://[::1]:8443/a.gpx?x=1 "), "HTTPS://[::1]:8443/a.gpx?x=1");
  EXPECT_EQ(checked_classic_gpx_url("https://@example.com/a.gpx"), "https://@example.com/a.gpx");
}

// Page ids digest the title chain after normalizing each title. Case folding turns ß into ss and
// both sigma forms into one. Runs of white space, including tab and ideographic space, collapse to
// one space, and leading and trailing white space and control characters are dropped.
TEST(ClassicPublishedIds, PageIdsFoldCaseAndWhiteSpace) {
  const std::vector<std::string> classic_alps = {"Classic", "Alpes"};
  EXPECT_EQ(classic_page_id(classic_alps), "page:a128ec88380d872f40a66e897f360611");
  struct Case {
    std::string a, b, id;
  };
  const std::vector<Case> cases = {
      {"Straße Rides", "STRASSE  rides", "page:8f4aac257391999c7cf3cf65436b206d"},
      {"ΌΣΟΣ", "όσος", "page:98747c17bbbd44080251383d4f01d05a"},
      {"  Tour\u3000de\tFrance\x1f ", "tour de france", "page:5b224f19f687c83b0550efe89a6b6629"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> a = {c.a}, b = {c.b};
    EXPECT_EQ(classic_page_id(a), c.id) << c.a;
    EXPECT_EQ(classic_page_id(b), c.id) << c.b;
  }
  EXPECT_EQ(normalize_classic_title("\xef\xac\x81 Straße"), "fi strasse");
  // The separator keeps ["a b"] and ["a", "b"] apart.
  const std::vector<std::string> one = {"a b"}, two = {"a", "b"};
  EXPECT_NE(classic_page_id(one), classic_page_id(two));
  // An empty chain still yields an id rather than failing.
  EXPECT_EQ(classic_page_id({}), "page:e3b0c44298fc1c149afbf4c8996fb924");

  // A ride node id is derived from both a page id and a source id, under the ride: prefix.
  EXPECT_EQ(classic_ride_node_id("page:abc", "classic-gpx:123"), "ride:89539f3b2bd6af564b8dc4dc29f7605b");
}

// --- Thumbnails ----------------------------------------------------------------------------

std::string thumbnail_with(const std::string& points) {
  // This is the fixed document the builder emits around the polyline. Only the points attribute
  // varies, so each case compares the whole SVG text.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 160 96\" role=\"img\"><title>Route preview</title>"
         "<rect width=\"100%\" height=\"100%\" rx=\"6\" fill=\"#111827\"/>"
         "<path d=\"M0 72 C36 60 56 92 96 70 S132 32 160 42\" fill=\"none\" stroke=\"#243042\" stroke-width=\"18\" "
         "opacity=\"0.45\"/><polyline points=\"" +
         points +
         "\" fill=\"none\" stroke=\"#fc4c02\" stroke-width=\"4\" stroke-linecap=\"round\" "
         "stroke-linejoin=\"round\"/></svg>";
}

// The viewBox is 160 by 96 with a 12-unit margin. The first coordinate drives y, with higher
// values drawn upward, and the second drives x. The scale is the smaller of 136 over the x span
// and 72 over the y span, where a zero span sets no limit. So {0,0},{1,1} uses 72 and centres x at
// (160 - 72) / 2 = 44, while the last case uses 136 / 1.0625 = 128.
TEST(RouteThumbnail, ExactDocuments) {
  struct Case {
    std::vector<ThumbnailCoordinate> points;
    std::string list;
  };
  // Non-finite components make a point unusable, and with fewer than two usable points the list is
  // empty.
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {{{0, 0}, {1, 1}}, "44.0,84.0 116.0,12.0"},
      {{{45, 6}, {45.5, 6}}, "80.0,84.0 80.0,12.0"},  // one meridian: centred across
      {{{0, 0}}, ""},
      {{}, ""},
      {{{nan, 1}, {0, 0}, {1, inf}}, ""},  // one usable point
      {{{0, 0}, {nan, 5}, {1, 1}}, "44.0,84.0 116.0,12.0"},
      // Scale 128 makes these x values exact ties: 12.25 -> 12.2 and 12.75 -> 12.8.
      {{{0, 0}, {0, 1.0 / 512}, {0, 3.0 / 512}, {0, 1.0625}}, "12.0,48.0 12.2,48.0 12.8,48.0 148.0,48.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_route_thumbnail_svg(std::span<const ThumbnailCoordinate>(c.points)), thumbnail_with(c.list))
        << c.list;
  }
}

// Payload points count only when lat and lng are both numbers. The string lat, the boolean lat,
// the missing lat and the bare 7 are skipped, which leaves {0,0} and {1,1}. Extra keys such as seq
// are ignored.
TEST(RouteThumbnail, FromPayloadPointsAndProcessedPoints) {
  const Json payload = Json::parse(R"([{"lat": 0, "lng": 0, "seq": 0}, {"lat": "1", "lng": 1}, {"lat": true, "lng": 1},
                                       {"lng": 2}, 7, {"lat": 1.0, "lng": 1}])");
  EXPECT_EQ(build_route_thumbnail_svg(payload), thumbnail_with("44.0,84.0 116.0,12.0"));
  // A JSON object instead of an array yields the frame with no points.
  EXPECT_EQ(build_route_thumbnail_svg(Json::object()), thumbnail_with(""));

  // Processed points give the same drawing; the optional third value does not change it.
  const std::vector<RouteInputPoint> input = {{0.0, 0.0, 100.0}, {1.0, 1.0, std::nullopt}};
  const ProcessedRoute route = process_route_points(input);
  EXPECT_EQ(build_route_thumbnail_svg(std::span<const ProcessedRoutePoint>(route.points)),
            thumbnail_with("44.0,84.0 116.0,12.0"));
}

// The thumbnails directory is created under dir, and a second write replaces the file in place,
// leaving exactly one entry. The public URL mirrors the id. Ids that are empty, climb out, hold a
// slash or already end in .svg are refused with invalid_argument.
TEST(RouteThumbnail, WrittenUnderTheStaticDirectory) {
  const fs::path dir = fs::temp_directory_path() / ("kv_thumbnails_" + std::to_string(::getpid()));
  // Clears leftovers from an earlier aborted run, since the directory name depends only on the
  // process id.
  fs::remove_all(dir);
  const std::string id = "0b8f2a52-3c2e-4f4e-9d0c-6f1f1d2f1e00";
  const fs::path written = write_classic_thumbnail(dir, id, "<svg>one</svg>");
  EXPECT_EQ(written, dir / "thumbnails" / (id + ".svg"));
  EXPECT_EQ(read_file_text(written), "<svg>one</svg>");
  write_classic_thumbnail(dir, id, "<svg>two</svg>");
  EXPECT_EQ(read_file_text(written), "<svg>two</svg>");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "thumbnails"), fs::directory_iterator()), 1);
  EXPECT_EQ(classic_thumbnail_url(id), "/static/classic/thumbnails/" + id + ".svg");
  for (const std::string bad : {"", "../escape", "a/b", "x.svg"}) {
    EXPECT_THROW(write_classic_thumbnail(dir, bad, "<svg/>"), std::invalid_argument) << bad;
  }
  fs::remove_all(dir);
}

// --- The catalogue shipped with the server -------------------------------------------------

fs::path backend_dir() {
  // A non-empty environment value wins; an empty one is treated as unset.
  if (const char* configured = std::getenv("KORVANE_CLOUD_BACKEND_DIR"); configured != nullptr && *configured) {
    return configured;
  }
  // Climbs from the real directory of the running executable, through the Linux /proc link, toward
  // the root. It returns the first directory that holds the shipped catalogue.
  for (fs::path dir = fs::canonical("/proc/self/exe").parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "cloud" / "curated_routes" / "classic.yaml")) return dir;
    // The root's parent is itself, so without this check the loop would never end.
    if (dir == dir.root_path()) break;
  }
  return {};
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes one character after each match, so overlapping matches are counted too.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The shipped catalogue must hold 3 to 5 rides with distinct source ids and local GPX files. Each
// file needs at least 20 track points and one elevation tag per point, counted as text occurrences
// rather than by parsing the XML.
TEST(ShippedClassicCatalog, LoadsWithLocalTracksAndPublishableIds) {
  const fs::path backend = backend_dir();
  ASSERT_FALSE(backend.empty()) << "no backend directory with cloud/curated_routes/classic.yaml";
  const ClassicCategory catalog = load_classic_catalog(backend / "cloud" / "curated_routes" / "classic.yaml");
  const auto rides = walk_classic_rides(catalog);
  ASSERT_GE(rides.size(), 3u);
  ASSERT_LE(rides.size(), 5u);
  std::set<std::string> source_ids;
  for (const auto& ride : rides) {
    EXPECT_TRUE(source_ids.insert(ride.source_id).second) << ride.title;
    ASSERT_TRUE(ride.gpx_file_path.has_value()) << ride.title << ": shipped rides need no network";
    const std::string gpx = read_file_text(*ride.gpx_file_path);
    const std::size_t points = occurrences(gpx, "<trkpt ");
    const std::size_t elevations = occurrences(gpx, "<ele>");
    EXPECT_GE(points, 20u) << ride.title;
    EXPECT_EQ(elevations, points) << ride.title;
  }
  // Sibling categories need distinct page ids to be published.
  std::vector<std::string> titles;
  // titles holds the chain from the root to the category being visited. Each chain's page id must
  // be new, so sibling categories whose titles fold alike fail.
  std::set<std::string> page_ids;
  // The lambda passes itself as self because a lambda cannot name itself for recursion.
  const auto walk = [&](const ClassicCategory& category, auto&& self) -> void {
    titles.push_back(category.title);
    EXPECT_TRUE(page_ids.insert(classic_page_id(titles)).second) << category.title;
    for (const auto& node : category.items) {
      if (node.category()) self(*node.category(), self);
    }
    // Popping restores the parent's chain before the next sibling is visited.
    titles.pop_back();
  };
  walk(catalog, walk);
  // At least the root and one child category must exist.
  EXPECT_GE(page_ids.size(), 2u);
}

}  // namespace
}  // namespace korvane
