// The read side of the published classic catalogue, served from `classic_catalog_nodes`
// (and the shared routes its rides name) alone: the whole tree, one page, and a search
// within a page and its sub-pages. Children are ordered by position, then title. Every
// object leaves out members whose value is null.
//
// Search: the query is trimmed and lower-cased; a ride matches when it occurs in its
// title, description or tags as the database folds them (ASCII letters only), through
// SQL LIKE with the query as a bound parameter between two "%", so "%" and "_" in a query
// act as wildcards. At most `limit` rides are answered, with the total and whether it was
// cut.
#pragma once

#include "common/json_text.hpp"
#include "db/database.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// "Classic Routes catalog has not been published" (answered 503).
class ClassicCatalogNotPublishedError : public std::runtime_error {
 public:
  ClassicCatalogNotPublishedError() : std::runtime_error("Classic Routes catalog has not been published") {}
};
// "Classic Routes page not found" (answered 404).
class ClassicPageNotFoundError : public std::runtime_error {
 public:
  ClassicPageNotFoundError() : std::runtime_error("Classic Routes page not found") {}
};
// "Classic Routes search query cannot be empty" (answered 400).
class ClassicSearchQueryError : public std::runtime_error {
 public:
  ClassicSearchQueryError() : std::runtime_error("Classic Routes search query cannot be empty") {}
};

inline constexpr std::int64_t CLASSIC_SEARCH_LIMIT = 100;

// The sort keys of the search. Any other text orders like "name-asc".
inline constexpr std::string_view kClassicSortKeys[] = {"date-desc",     "date-asc",     "name-asc",
                                                        "name-desc",     "distance-desc", "distance-asc",
                                                        "elevation-desc", "elevation-asc"};

// The tree from the root: {type "category", id, title, source_link?, items: [...]}.
Json get_classic_catalog_payload(db::Session& db);
// {id, parent_id? (absent for the root), title, source_link?, items}: category summaries
// {type, id, title, child_count, source_link?} and ride payloads.
Json get_classic_page_payload(db::Session& db, const std::string& page_id);
// The ride payloads of the given ride nodes, in the order given; an id that names no ride
// (published again meanwhile) is left out.
Json classic_ride_payloads(db::Session& db, const std::vector<std::string>& node_ids);
// {items (ride payloads), total, limit, truncated}. Two queries over the table; the server
// answers searches from ClassicSearchIndex, which gives the same answers.
Json search_classic_catalog(db::Session& db, const std::string& page_id, std::string_view query,
                            std::string_view sort_key, std::int64_t limit = CLASSIC_SEARCH_LIMIT);

}  // namespace korvane
