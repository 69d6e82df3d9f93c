// The classic catalogue as loaded from its YAML files: one tree of categories and rides,
// validated as a whole, with the stable source id of every ride and the ids under which
// pages and rides are published.
//
// Loading reads the top file and every file it includes (paths relative to the including
// file, symbolic links resolved), refusing include cycles. The first problem anywhere ends
// the load with a ClassicCatalogError; nothing is returned half-built. An entry is an
// include when it has a non-empty `include`, else an inline category when its `items` is
// not null, else a ride.
//
// Choices made here:
//  - YAML goes through the safe reader of routes/catalog_yaml (mappings, lists, scalars;
//    standard tags only; aliases shared, never copied). Every scalar is used as the text
//    written in the file, trimmed: `title: yes` is the title "yes", `title: 1.50` is "1.50",
//    a date stays as written. Null-like plain scalars (`~`, `null`, nothing) are absent.
//  - A list or mapping where text is expected (`title: [a]`) fails with
//    "{key} in {path} must be a text value"; a null element of `tags` is dropped like an
//    empty one, and a list or mapping element fails with "tags in {path} must hold only
//    text values".
//  - YAML syntax errors read "Catalog file is not valid YAML (line L, column C: reason):
//    {path}"; unreadable files "Catalog file cannot be read: {path}: reason".
//  - Bounds (ClassicCatalogLimits): each file at most 1 MiB and all files together at most
//    16 MiB (a file included several times is read and parsed once), categories (files
//    and inline categories) nested at most 32 deep, at most 10000 entries in the whole
//    tree (an entry included twice counts twice).
//  - GPX addresses and link URLs holding white space or control characters are refused as
//    not absolute, so no such text reaches a request line or a client.
//  - The top file's default (`classic_catalog_file` of the settings) is the caller's to
//    pass: this module knows no settings.
#pragma once

#include "common/json_text.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane {

// Every load and validation failure, carrying the message to show.
class ClassicCatalogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ClassicCatalogLimits {
  std::size_t max_file_bytes = 1024 * 1024;
  std::size_t max_total_bytes = 16 * 1024 * 1024;
  std::size_t max_depth = 32;
  std::size_t max_entries = 10000;
};

struct ClassicSourceLink {
  std::string text;
  std::string url;
  bool operator==(const ClassicSourceLink&) const = default;
};

struct ClassicCatalogNode;

struct ClassicCategory {
  std::string id;  // "root", else the parent's id, "/" and the 0-based position
  std::string title;
  std::vector<ClassicCatalogNode> items;
  std::optional<ClassicSourceLink> source_link;
};

struct ClassicRide {
  std::string id;
  std::string title;
  std::string source_id;
  std::string catalog_path;  // enclosing category titles and the ride's title, joined by " / "
  std::vector<std::string> tags;
  std::optional<std::string> gpx_url;        // address rides: the trimmed address
  std::optional<std::string> gpx_file;       // file rides: trimmed, backslashes made "/"
  std::optional<std::string> gpx_file_path;  // file rides: absolute, symbolic links resolved
  std::optional<ClassicSourceLink> source_link;
  std::optional<std::string> description;
};

struct ClassicCatalogNode {
  std::variant<ClassicCategory, ClassicRide> value;

  const ClassicCategory* category() const { return std::get_if<ClassicCategory>(&value); }
  const ClassicRide* ride() const { return std::get_if<ClassicRide>(&value); }
};

// Loads the catalogue whose top file is `catalog_path` (made absolute, symbolic links
// resolved). Returns the top category, id "root". Throws ClassicCatalogError.
ClassicCategory load_classic_catalog(const std::filesystem::path& catalog_path,
                                     const ClassicCatalogLimits& limits = {});

// The rides of the tree, depth first in entry order (a sub-category's rides at its place).
std::vector<ClassicRide> walk_classic_rides(const ClassicCategory& root);

// The address trimmed, when it is an absolute HTTPS URL with a host and no user name or
// password; otherwise throws ClassicCatalogError ("Classic GPX URLs must be absolute HTTPS
// URLs", "Classic GPX URLs cannot include credentials").
std::string checked_classic_gpx_url(std::string_view address);

// "classic-gpx:" + SHA-256 hex of the checked address (throws as checked_classic_gpx_url).
std::string source_id_for_gpx_url(std::string_view address);
// "classic-gpx-file:" + SHA-256 hex of the path as written, trimmed, backslashes made "/";
// throws ClassicCatalogError "Classic GPX file paths cannot be empty".
std::string source_id_for_gpx_file(std::string_view gpx_file);

// Published ids. A title path is the titles from the top category down to a category.
// Each title is case-folded (full Unicode folding), its white-space runs made one space
// and trimmed; the titles are joined by U+001F. The page id is "page:" + the first 32 hex
// digits of that text's SHA-256 digest.
std::string normalize_classic_title(std::string_view title);
std::string classic_page_id(std::span<const std::string> title_path);
// "ride:" + the first 32 hex digits of SHA-256(parent id, U+001F, source id).
std::string classic_ride_node_id(std::string_view parent_id, std::string_view source_id);

// The loaded tree's JSON form: categories {type, id, title, items, source_link?}, rides
// {type, id, title, source_id, catalog_path, tags, gpx_url | gpx_file + gpx_file_path,
// source_link?, description?}, links {text, url}.
Json to_json(const ClassicSourceLink& link);
Json to_json(const ClassicCategory& category);
Json to_json(const ClassicRide& ride);

}  // namespace korvane
