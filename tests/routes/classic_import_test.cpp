// The classic catalogue's import, publication and read side, against a real database and
// file system, with local GPX files and a local HTTPS server for address rides.
#include "routes/classic_browse.hpp"
#include "routes/classic_import.hpp"
#include "routes/classic_search_index.hpp"

#include "common/json_read.hpp"
#include "db/schema.hpp"
#include "http/client.hpp"
#include "routes/gpx_import.hpp"
#include "routes/thumbnails.hpp"
#include "support/db_fixture.hpp"
#include "support/https_test_server.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <fstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using db::testing::run_async;
using db::testing::TempDatabaseFile;

// mkdtemp replaces the trailing XXXXXX of the buffer in place, so after the call the string names
// the new directory; it throws rather than return a path that was never created.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "korvane-classic-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Parent directories are created first, so tests can write nested catalogue paths such as
// gpx/a.gpx in one call; the temporary stream is flushed and closed at the end of the statement,
// before any import reads the file.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A small GPX track going north from (lat, lng) in `n` steps.
std::string gpx_track(double lat, double lng, int n = 5, const std::string& name = "Track") {
  // Each point moves 0.001 degrees north and 3 m up: with n = 5 from latitude 45.0 the points run
  // 45.000000 to 45.004000 with elevations 100 to 112. Different point counts give different file
  // contents, which is how the refresh test changes a track.
  std::string out = R"(<?xml version="1.0"?><gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1">)";
  out += "<trk><name>" + name + "</name><trkseg>";
  for (int i = 0; i < n; ++i) {
    out += "<trkpt lat=\"" + std::to_string(lat + 0.001 * i) + "\" lon=\"" + std::to_string(lng) + "\"><ele>" +
           std::to_string(100 + 3 * i) + "</ele></trkpt>";
  }
  out += "</trkseg></trk></gpx>";
  return out;
}

class ClassicTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: the database opens the temporary file's URL, the route
  // service takes the settings service and the file store, and init_db creates the schema before
  // any test body runs.
  ClassicTest()
      : dir_(make_temp_dir()),
        database_(file_.url()),
        files_((dir_ / "strava").string()),
        strava_(StravaSettings{}, files_),
        routes_(strava_, files_) {
    run_async(db::init_db(database_));
  }
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  ~ClassicTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Thumbnails go under dir_/static, so each test has its own. The default downloader throws for
  // any address, so a catalogue that unexpectedly asks for a download fails with a message naming
  // that address instead of reaching the network.
  ClassicImportSummary import(const fs::path& catalog, bool force = false, bool refresh = false,
                              GpxDownloader download = {}) {
    ClassicImportOptions options;
    options.catalog_path = catalog;
    options.static_dir = dir_ / "static";
    options.force = force;
    options.refresh = refresh;
    options.download = download ? std::move(download) : [](std::string url) -> boost::asio::awaitable<std::string> {
      throw std::runtime_error("no download expected: " + url);
      // The co_return makes the lambda a coroutine, so the exception is raised when the download
      // is awaited rather than when the function is called.
      co_return std::string();
    };
    return run_async(import_classic_catalog(database_, routes_, std::move(options)));
  }

  // Ordering by source_id gives a stable order across calls, so index 0 of two separate reads
  // refers to the same ride.
  std::vector<db::Route> classic_routes() {
    auto session = database_.session();
    return db::select<db::Route>(session, "WHERE source = 'classic_gpx' ORDER BY source_id");
  }

  fs::path dir_;
  TempDatabaseFile file_;
  db::Database database_;
  FileStore files_;
  StravaService strava_;
  RideableRouteService routes_;
};

// --- The shipped sample -----------------------------------------------------------------

fs::path shipped_catalogue() {
  // An unset or empty variable yields an empty path, which the test below turns into a skip rather
  // than a failure.
  const char* backend = std::getenv("KORVANE_CLOUD_BACKEND_DIR");
  if (backend == nullptr || *backend == '\0') return {};
  return fs::path(backend) / "cloud" / "curated_routes";
}

TEST_F(ClassicTest, SampleCatalogueImportsPublishesAndSkipsUnchangedRides) {
  const auto shipped = shipped_catalogue();
  if (shipped.empty()) GTEST_SKIP() << "KORVANE_CLOUD_BACKEND_DIR is not set (ctest sets it)";
  const auto copy = dir_ / "curated";
  // The catalogue is copied so the test can rewrite one of its tracks without touching the shipped
  // files.
  fs::copy(shipped, copy, fs::copy_options::recursive);
  const auto top = copy / "classic.yaml";

  const auto first = import(top);
  // The exact text pins key order and the zero counts; catalog_pages is taken from the summary
  // itself because only its lower bound is checked below.
  EXPECT_EQ(json_text::http(first.as_dict()),
            R"({"imported":4,"updated":0,"skipped":0,"failed":0,"catalog_pages":)" +
                std::to_string(first.catalog_pages) + R"(,"catalog_rides":4,"errors":[]})");
  EXPECT_GE(first.catalog_pages, 3);
  const auto stored = classic_routes();
  ASSERT_EQ(stored.size(), 4u);
  for (const auto& route : stored) {
    EXPECT_FALSE(route.created_by.has_value());
    EXPECT_TRUE(fs::exists(classic_thumbnail_path(dir_ / "static", route.id))) << route.name;
    const auto& classic = route.detail_json->at("classic");
    // 64 characters is the length of a SHA-256 digest written in hex.
    EXPECT_EQ(classic.at("gpx_sha256").get<std::string>().size(), 64u);
    EXPECT_EQ(classic.at("title"), route.name);
  }

  // Again without flags: nothing is read, every ride is skipped, a lost thumbnail returns.
  fs::remove(classic_thumbnail_path(dir_ / "static", stored[0].id));
  // The thumbnail removed just above must be recreated even though every ride is skipped.
  const auto second = import(top);
  EXPECT_EQ(second.skipped, 4);
  EXPECT_EQ(second.imported + second.updated + second.failed, 0);
  EXPECT_TRUE(fs::exists(classic_thumbnail_path(dir_ / "static", stored[0].id)));
  EXPECT_EQ(classic_routes()[0].detail_json->at("classic").at("gpx_sha256"),
            stored[0].detail_json->at("classic").at("gpx_sha256"));  // a stored digest survives

  // Refresh re-reads every ride and re-imports only the changed track.
  const auto changed = copy / "gpx" / "lantern_pass.gpx";
  // Twelve points under the same title change the file's content, so only this ride's stored
  // digest stops matching.
  write_file(changed, gpx_track(46.1, 7.2, 12, "Lantern Pass"));
  const auto refreshed = import(top, false, true);
  EXPECT_EQ(refreshed.updated, 1);
  EXPECT_EQ(refreshed.skipped, 3);
  const auto after = classic_routes();
  // The changed ride is updated in place, so the count stays at four.
  EXPECT_EQ(after.size(), 4u);  // the changed ride keeps its route

  // With force set, every ride counts as updated even though its track is unchanged, and none is
  // skipped.
  const auto forced = import(top, true);
  EXPECT_EQ(forced.updated, 4);
  EXPECT_EQ(forced.skipped + forced.imported + forced.failed, 0);
}

// --- Address rides over HTTPS -------------------------------------------------------------

TEST_F(ClassicTest, DownloadsFollowRedirectsAndFailedRidesAreCountedAndReported) {
  const auto certificate = testing::make_certificate("IP:127.0.0.1");
  const std::string track = gpx_track(45.0, 6.0);
  // Alpe is served directly, /old redirects to moved.GPX, /huge.gpx is one byte over
  // MAX_GPX_BYTES, and /missing.gpx has no entry at all.
  std::map<std::string, testing::HttpsTestServer::Answer> answers = {
      {"/tracks/Alpe.GPX", {200, "", track}},
      {"/old", {302, "Location: /tracks/moved.GPX\r\n", ""}},
      {"/tracks/moved.GPX", {200, "", gpx_track(45.5, 6.5)}},
      {"/huge.gpx", {200, "", std::string(MAX_GPX_BYTES + 1, ' ')}},
  };
  testing::HttpsTestServer server(certificate, answers);
  // A plain HTTP address behind a redirect: the client must refuse to follow it.
  answers.clear();
  // The target uses the plain http scheme, so following the 301 from /down would leave HTTPS.
  const std::string http_target = "http://127.0.0.1:" + std::to_string(server.port()) + "/plain.gpx";
  testing::HttpsTestServer redirector(certificate, {{"/down", {301, "Location: " + http_target + "\r\n", ""}}});

  const auto top = dir_ / "catalog" / "classic.yaml";
  write_file(top, "title: Remote\nitems:\n"
                  "  - title: Alpe\n    gpx_url: " + server.url("/tracks/Alpe.GPX") + "\n"
                  "  - title: Moved\n    gpx_url: " + server.url("/old") + "\n"
                  "  - title: Missing\n    gpx_url: " + server.url("/missing.gpx") + "\n"
                  "  - title: Huge\n    gpx_url: " + server.url("/huge.gpx") + "\n"
                  "  - title: Downgraded\n    gpx_url: " + redirector.url("/down") + "\n");
  // Two rides succeed (Alpe, and Moved through its redirect). The three that fail each give one
  // error, in catalogue order and prefixed with the ride's title.
  const auto summary = import(top, false, false, https_gpx_downloader(10.0, certificate.certificate_pem));

  EXPECT_EQ(summary.imported, 2);
  EXPECT_EQ(summary.failed, 3);
  ASSERT_EQ(summary.errors.size(), 3u);
  EXPECT_TRUE(summary.errors[0].starts_with("Missing: ")) << summary.errors[0];
  EXPECT_NE(summary.errors[0].find("404"), std::string::npos) << summary.errors[0];
  EXPECT_TRUE(summary.errors[1].starts_with("Huge: ")) << summary.errors[1];
  EXPECT_TRUE(summary.errors[2].starts_with("Downgraded: ")) << summary.errors[2];
  EXPECT_NE(summary.errors[2].find("https to http"), std::string::npos) << summary.errors[2];
  // catalog_rides counts every ride in the catalogue, including the three that failed.
  EXPECT_EQ(summary.catalog_rides, 5);

  const auto stored = classic_routes();
  ASSERT_EQ(stored.size(), 2u);
  std::set<std::string> file_names;
  // Moved's own address ends in /old, which gives no file name, so it is stored as route.gpx and
  // not as moved.GPX; Alpe keeps the upper-case extension of its address.
  for (const auto& route : stored) file_names.insert(route.detail_json->at("file_name").get<std::string>());
  // The file name comes from the ride's own address, not from where it was redirected.
  EXPECT_EQ(file_names, (std::set<std::string>{"Alpe.GPX", "route.gpx"}));

  // The failed rides are published, unavailable.
  auto session = database_.session();
  // All five rides sit directly on the root page, so the three failed ones are the items whose
  // available flag is false.
  const auto page = get_classic_page_payload(session, "root");
  int unavailable = 0;
  for (const auto& item : page.at("items")) unavailable += item.at("available") == false ? 1 : 0;
  EXPECT_EQ(unavailable, 3);
}

TEST_F(ClassicTest, CatalogueThatCannotBePublishedStopsBeforeAnyRide) {
  const auto dir = dir_ / "catalog";
  write_file(dir / "gpx" / "a.gpx", gpx_track(45.0, 6.0));
  write_file(dir / "climbs.yaml", "items:\n  - title: A\n    gpx_file: gpx/a.gpx\n");
  // Including climbs.yaml twice gives two nodes with the identity climbs, which is rejected while
  // the catalogue is loaded.
  write_file(dir / "classic.yaml", "title: Top\nitems:\n  - include: climbs.yaml\n  - include: climbs.yaml\n");
  try {
    import(dir / "classic.yaml");
    // Reached only if no exception was thrown.
    ADD_FAILURE() << "the import ran";
  } catch (const ClassicCatalogError& error) {
    EXPECT_EQ(std::string(error.what()), "Classic Routes contains duplicate page or ride identity: climbs");
  }
  // Neither routes nor catalogue nodes were written, so a rejected catalogue leaves no partial
  // state behind.
  EXPECT_TRUE(classic_routes().empty());
  auto session = database_.session();
  EXPECT_EQ(session.scalar<std::int64_t>("SELECT COUNT(*) FROM classic_catalog_nodes"), 0);
}

TEST_F(ClassicTest, RidesThatFailKeepTheirErrorAndTheRestIsImported) {
  const auto dir = dir_ / "catalog";
  write_file(dir / "gpx" / "good.gpx", gpx_track(45.0, 6.0));
  // An empty file is readable but holds no GPX, so it fails with the parser's empty message;
  // gone.gpx below is never written, so it fails on reading instead.
  write_file(dir / "gpx" / "empty.gpx", "");
  write_file(dir / "classic.yaml", "title: Top\nitems:\n"
                                   "  - title: Good\n    gpx_file: gpx/good.gpx\n"
                                   "  - title: Empty\n    gpx_file: gpx/empty.gpx\n"
                                   "  - title: Gone\n    gpx_file: gpx/gone.gpx\n");
  // One bad ride does not stop the others: Good is imported while both failures are counted and
  // reported.
  const auto summary = import(dir / "classic.yaml");
  EXPECT_EQ(summary.imported, 1);
  EXPECT_EQ(summary.failed, 2);
  ASSERT_EQ(summary.errors.size(), 2u);
  EXPECT_EQ(summary.errors[0], "Empty: " + std::string(gpx_message::kEmpty));
  EXPECT_TRUE(summary.errors[1].starts_with("Gone: GPX file cannot be read: ")) << summary.errors[1];
}

// --- Publication and the read side --------------------------------------------------------

TEST_F(ClassicTest, PublishedTreeAndPagesKeepTheirIdsAcrossPublications) {
  const auto dir = dir_ / "catalog";
  write_file(dir / "gpx" / "a.gpx", gpx_track(45.0, 6.0));
  // Nine points give b.gpx a different track from a.gpx, so the two rides get different routes.
  write_file(dir / "gpx" / "b.gpx", gpx_track(46.0, 7.0, 9));
  // Inside Alps, B is listed before A. Not imported points at a file that does not exist, so it is
  // published without a route.
  write_file(dir / "classic.yaml",
             "title: Top\nsource_link: {url: 'https://example.test/top', text: About}\nitems:\n"
             "  - title: Alps\n    items:\n"
             "      - title: B ride\n        gpx_file: gpx/b.gpx\n        tags: [col]\n"
             "      - title: A ride\n        gpx_file: gpx/a.gpx\n        description: first\n"
             "  - title: Not imported\n    gpx_file: gpx/none.gpx\n");
  import(dir / "classic.yaml");
  auto session = database_.session();
  const Json tree = get_classic_catalog_payload(session);
  EXPECT_EQ(tree.at("type"), "category");
  EXPECT_EQ(tree.at("id"), "root");
  EXPECT_EQ(json_text::http(tree.at("source_link")), R"({"text":"About","url":"https://example.test/top"})");
  ASSERT_EQ(tree.at("items").size(), 2u);
  const Json& alps = tree.at("items")[0];
  EXPECT_EQ(alps.at("title"), "Alps");
  ASSERT_EQ(alps.at("items").size(), 2u);
  const Json& b = alps.at("items")[0];  // position order, not title order
  EXPECT_EQ(b.at("title"), "B ride");
  std::vector<std::string> keys;
  for (const auto& [key, value] : b.items()) keys.push_back(key);
  // A ride with a route adds route_id, distance_m, total_elevation_m and thumbnail_url after
  // available; the exact key order is part of what is checked.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "id", "source_id", "title", "name", "tags", "available",
                                            "route_id", "distance_m", "total_elevation_m", "thumbnail_url"}));
  EXPECT_EQ(b.at("thumbnail_url"), classic_thumbnail_url(b.at("route_id").get<std::string>()));
  const Json& missing = tree.at("items")[1];
  keys.clear();
  for (const auto& [key, value] : missing.items()) keys.push_back(key);
  // A ride whose import failed stops at available, with no route fields at all.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "id", "source_id", "title", "name", "tags", "available"}));

  // The page payload carries each ride's description, so the second item (A ride) shows first.
  const Json page = get_classic_page_payload(session, alps.at("id").get<std::string>());
  EXPECT_EQ(page.at("parent_id"), "root");
  EXPECT_EQ(page.at("items")[1].at("description"), "first");
  const Json root_page = get_classic_page_payload(session, "root");
  EXPECT_FALSE(root_page.contains("parent_id"));
  // A sub-category on a page is summarised by its id, its title and the number of its direct
  // children only.
  EXPECT_EQ(json_text::http(root_page.at("items")[0]),
            R"({"type":"category","id":)" + json_text::http(alps.at("id")) + R"(,"title":"Alps","child_count":2})");
  // A ride's id is not a page, so asking for it as a page is refused.
  EXPECT_THROW(get_classic_page_payload(session, b.at("id").get<std::string>()), ClassicPageNotFoundError);

  // Publishing the same catalogue again (with different letter case and spacing in a
  // title) keeps every id.
  write_file(dir / "classic.yaml", "title: top\nitems:\n"
                                   "  - title: '  ALPS '\n    items:\n"
                                   "      - title: B ride\n        gpx_file: gpx/b.gpx\n"
                                   "      - title: A ride\n        gpx_file: gpx/a.gpx\n"
                                   "  - title: Not imported\n    gpx_file: gpx/none.gpx\n");
  import(dir / "classic.yaml");
  const Json again = get_classic_catalog_payload(session);
  EXPECT_EQ(again.at("items")[0].at("id"), alps.at("id"));
  EXPECT_EQ(again.at("items")[0].at("items")[0].at("id"), b.at("id"));
}

TEST_F(ClassicTest, UnpublishedCatalogueAndBadSearches) {
  auto session = database_.session();
  // Before any publication, the tree read reports the catalogue as unpublished, while a search
  // reports its page as not found.
  EXPECT_THROW(get_classic_catalog_payload(session), ClassicCatalogNotPublishedError);
  EXPECT_THROW(search_classic_catalog(session, "root", "x", "name-asc"), ClassicPageNotFoundError);
  const auto dir = dir_ / "catalog";
  write_file(dir / "classic.yaml", "title: Top\nitems:\n  - title: R\n    gpx_file: gpx/none.gpx\n");
  import(dir / "classic.yaml");
  // A query of only blanks and tabs is refused once the catalogue exists.
  EXPECT_THROW(search_classic_catalog(session, "root", " \t ", "name-asc"), ClassicSearchQueryError);
  EXPECT_THROW(search_classic_catalog(session, "page:nope", "r", "name-asc"), ClassicPageNotFoundError);
  ClassicSearchIndex index;
  // The index refuses a blank page id as not found even when the query itself is usable.
  EXPECT_THROW(index.search(session, " \t ", "r", "name-asc"), ClassicPageNotFoundError);
  EXPECT_THROW(index.search(session, "root", " \t ", "name-asc"), ClassicSearchQueryError);
  EXPECT_THROW(index.search(session, "page:nope", "r", "name-asc"), ClassicPageNotFoundError);
}

TEST_F(ClassicTest, SearchIndexFollowsEveryPublicationAlsoByAnotherConnection) {
  const auto dir = dir_ / "catalog";
  write_file(dir / "gpx" / "a.gpx", gpx_track(45.0, 7.0));
  write_file(dir / "classic.yaml", "title: Top\nitems:\n  - title: Alpine one\n    gpx_file: gpx/a.gpx\n");
  import(dir / "classic.yaml");
  ClassicSearchIndex index;
  auto session = database_.session();
  EXPECT_EQ(index.search(session, "root", "alpine", "name-asc").at("total"), 1);

  // Published again through another connection (the maintenance command's process):
  // the same number of rows, other titles.
  write_file(dir / "classic.yaml", "title: Top\nitems:\n  - title: Coastal one\n    gpx_file: gpx/a.gpx\n");
  {
    // A second Database on the same file stands in for another process. Only the catalogue is
    // republished, with no ride import, and the connection is destroyed at the end of the block,
    // before the next search.
    db::Database other(file_.url());
    auto writer = other.session();
    run_async(publish_classic_catalog(writer, load_classic_catalog(dir / "classic.yaml")));
  }
  // Both publications hold two rows (root and one ride), so the index has to notice the new
  // publication without relying on a change in row count.
  EXPECT_EQ(index.search(session, "root", "alpine", "name-asc").at("total"), 0);
  const Json found = index.search(session, "root", "coastal", "name-asc");
  ASSERT_EQ(found.at("total"), 1);
  EXPECT_EQ(found.at("items")[0].at("title"), "Coastal one");
  EXPECT_EQ(found, search_classic_catalog(session, "root", "coastal", "name-asc"));
  EXPECT_EQ(session.scalar<std::int64_t>("SELECT COUNT(*) FROM classic_catalog_nodes"), 2);
}

// The index's pattern match against the database's own LIKE, over random texts and
// patterns of letters in both cases, non-ASCII letters and both wildcards.
TEST_F(ClassicTest, PatternMatchAgreesWithTheDatabase) {
  // "%" appears twice, so wildcards are drawn more often than any single letter; several entries
  // are multi-byte UTF-8, so one drawn entry can add several bytes.
  const std::vector<std::string> alphabet = {"a", "A", "b", "%", "_", "é", "É", "ü", "z", "%", "\xf0\x9f\x9a\xb2"};
  // A fixed seed makes every run draw the same texts, so a failing case can be reproduced.
  std::mt19937 random(20261214);
  const auto random_text = [&](int max_length) {
    std::string out;
    // The length is 0 to max_length entries inclusive: with max_length 8, the remainder modulo 9
    // gives 0 to 8.
    const int length = static_cast<int>(random() % static_cast<unsigned>(max_length + 1));
    for (int i = 0; i < length; ++i) out += alphabet[random() % alphabet.size()];
    return out;
  };
  auto session = database_.session();
  int matched = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = random_text(8);
    const std::string pattern = random_text(5);
    // value_or(-1) makes a NULL result count as no match.
    const bool expected = session.scalar<std::int64_t>("SELECT ? LIKE ?", text, pattern).value_or(-1) == 1;
    // ASSERT stops at the first disagreement and prints the text and pattern involved.
    ASSERT_EQ(sql_like(text, pattern), expected) << "'" << text << "' LIKE '" << pattern << "'";
    matched += expected ? 1 : 0;
  }
  // Out of 4000 draws, these bounds fail the test if nearly every pair matches or nearly none
  // does.
  EXPECT_GT(matched, 200);  // both outcomes are well represented
  EXPECT_LT(matched, 3600);
}

// Search rows are published directly: the read side needs only the table (and routes).
class ClassicSearchTest : public ClassicTest {
 protected:
  // All nodes are inserted in one write transaction, without going through the import.
  void publish(const std::vector<db::ClassicCatalogNode>& nodes) {
    auto session = database_.session();
    run_async(session.begin_write());
    for (auto node : nodes) db::insert(session, node);
    session.commit();
  }
  // The title is set to the id, so categories are easy to tell apart in results.
  static db::ClassicCatalogNode category(std::string id, std::optional<std::string> parent, std::int64_t position) {
    db::ClassicCatalogNode node;
    node.id = std::move(id);
    node.parent_id = std::move(parent);
    node.node_type = "category";
    node.position = position;
    node.title = node.id;
    return node;
  }
  // A route row is created only when a distance is given, with an elevation of one tenth of it
  // (13800 gives 1380), and is committed right away. Rides built without a distance have no
  // route_id, which the sort test relies on.
  db::ClassicCatalogNode ride(std::string id, std::string parent, std::string title,
                              std::optional<double> distance = std::nullopt, std::string description = "",
                              Json tags = Json::array()) {
    db::ClassicCatalogNode node;
    node.id = std::move(id);
    node.parent_id = std::move(parent);
    node.node_type = "ride";
    node.title = std::move(title);
    node.source_id = "src-" + node.id;
    if (!description.empty()) node.description = std::move(description);
    node.tags = std::move(tags);
    if (distance) {
      auto session = database_.session();
      run_async(session.begin_write());
      db::Route route{.name = node.title, .source = "classic_gpx", .source_id = node.source_id,
                      .total_distance_m = *distance, .total_elevation_m = *distance / 10};
      db::insert(session, route);
      session.commit();
      node.route_id = route.id;
    }
    return node;
  }
  std::vector<std::string> titles(const Json& result) {
    std::vector<std::string> out;
    for (const auto& item : result.at("items")) out.push_back(item.at("title").get<std::string>());
    return out;
  }
  // Every search runs through the table's queries and through the in-memory index, which
  // must answer the same.
  Json search(const std::string& page, const std::string& q, const std::string& sort = "name-asc") {
    auto session = database_.session();
    Json from_table = search_classic_catalog(session, page, q, sort);
    EXPECT_EQ(index_.search(session, page, q, sort), from_table) << page << " / " << q << " / " << sort;
    return from_table;
  }

  // One index serves every search of a test, so it has to stay consistent across calls.
  ClassicSearchIndex index_;
};

TEST_F(ClassicSearchTest, MatchesWithinThePageAndItsSubPagesWithAsciiFoldingAndWildcards) {
  // The tree is root, then alps, then deep, with other beside alps; r2 matches only through its
  // description and r3 only through its tag.
  publish({category("root", std::nullopt, 0), category("page:alps", "root", 0),
           category("page:deep", "page:alps", 0), category("page:other", "root", 1),
           ride("r1", "page:alps", "Alpe d'Huez", 13800), ride("r2", "page:deep", "Col", 5000, "via ALPine road"),
           ride("r3", "page:other", "Lake", std::nullopt, "", Json::array({"alpine"})),
           ride("r4", "page:alps", "Stelvio", 24000), ride("r5", "root", "ÉCLAIR 50%", 1000),
           ride("r6", "root", "Pass_x", 900)});

  // The query is trimmed and folded to lower case, so "  ALP " finds Alpe in a title, ALPine in a
  // description and alpine in a tag. Results come in name order, with a limit of 100.
  const Json result = search("root", "  ALP ");
  EXPECT_EQ(titles(result), (std::vector<std::string>{"Alpe d'Huez", "Col", "Lake"}));
  EXPECT_EQ(result.at("total"), 3);
  EXPECT_EQ(result.at("limit"), 100);
  EXPECT_EQ(result.at("truncated"), false);
  // Only the page and what lies below it.
  EXPECT_EQ(titles(search("page:alps", "alp")), (std::vector<std::string>{"Alpe d'Huez", "Col"}));
  EXPECT_EQ(titles(search("page:deep", "alp")), (std::vector<std::string>{"Col"}));
  // "%" and "_" act as wildcards.
  EXPECT_EQ(titles(search("root", "a_e")), (std::vector<std::string>{"Lake"}));
  // A lone "%" matches every ride below root: six.
  EXPECT_EQ(search("root", "%").at("total"), 6);
  // The database folds ASCII letters only: "É" in a title is not "é".
  EXPECT_EQ(search("root", "éclair").at("total"), 0);
  EXPECT_EQ(search("root", "CLAIR").at("total"), 1);
}

// b and a share a title that differs only in case, c has no route, d falls in the middle by
// distance (100, 300, none, 200).
TEST_F(ClassicSearchTest, SortKeysPutRidesWithoutRouteLastAndBreakTiesById) {
  publish({category("root", std::nullopt, 0), ride("b", "root", "Same", 100), ride("a", "root", "same", 300),
           ride("c", "root", "Zed"), ride("d", "root", "alpha", 200)});
  const auto ids = [&](const std::string& sort) {
    std::vector<std::string> out;
    const Json result = search("root", "%", sort);
    for (const auto& item : result.at("items")) out.push_back(item.at("id").get<std::string>());
    return out;
  };
  // With case folded, alpha sorts first; the two "same" titles tie and are ordered by id, a before
  // b; Zed comes last.
  EXPECT_EQ(ids("name-asc"), (std::vector<std::string>{"d", "a", "b", "c"}));
  EXPECT_EQ(ids("date-desc"), ids("name-asc"));
  // Ties are still broken by ascending id when the name order is reversed, so a stays ahead of b.
  EXPECT_EQ(ids("name-desc"), (std::vector<std::string>{"c", "a", "b", "d"}));
  // c has no route, so it comes last in both distance orders; elevations are one tenth of
  // distances and give the same order.
  EXPECT_EQ(ids("distance-desc"), (std::vector<std::string>{"a", "d", "b", "c"}));
  EXPECT_EQ(ids("distance-asc"), (std::vector<std::string>{"b", "d", "a", "c"}));
  EXPECT_EQ(ids("elevation-desc"), (std::vector<std::string>{"a", "d", "b", "c"}));
  EXPECT_EQ(ids("elevation-asc"), (std::vector<std::string>{"b", "d", "a", "c"}));
}

TEST_F(ClassicSearchTest, AtMostTheLimitIsAnsweredWithTheTotal) {
  std::vector<db::ClassicCatalogNode> nodes = {category("root", std::nullopt, 0)};
  // The %03d format gives r000 to r149, so name order matches number order, and eight bytes hold
  // four characters plus the terminator.
  for (int i = 0; i < 150; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "r%03d", i);
    nodes.push_back(ride(id, "root", std::string("Alp ") + id));
  }
  publish(nodes);
  const Json result = search("root", "alp");
  // Only the first 100 of the 150 matches are returned, with total still counting all of them; the
  // last one returned is therefore r099.
  EXPECT_EQ(result.at("items").size(), 100u);
  EXPECT_EQ(result.at("total"), 150);
  EXPECT_EQ(result.at("truncated"), true);
  EXPECT_EQ(result.at("items")[99].at("id"), "r099");
}

}  // namespace
}  // namespace korvane
