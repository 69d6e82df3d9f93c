#include "routes/classic_search_index.hpp"

#include "common/text.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvane {
namespace {

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// The length in bytes of the character starting at `text[i]`: a lead byte and the
// continuation bytes after it, as SQLite reads UTF-8.
std::size_t char_length(std::string_view text, std::size_t i) {
  std::size_t n = 1;
  if (static_cast<unsigned char>(text[i]) >= 0xC0) {
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
  }
  return n;
}

// One character of the pattern (not a wildcard) against the text at `t`; ASCII letters
// fold, everything else compares byte for byte.
bool char_matches(std::string_view text, std::size_t t, std::size_t t_len, std::string_view pattern, std::size_t p,
                  std::size_t p_len) {
  if (t_len != p_len) return false;
  for (std::size_t k = 0; k < t_len; ++k) {
    if (fold(static_cast<unsigned char>(text[t + k])) != fold(static_cast<unsigned char>(pattern[p + k]))) {
      return false;
    }
  }
  return true;
}

struct Ride {
  std::string id;
  std::string title;
  std::string title_folded;  // ASCII letters lower-cased: the order of lower(title)
  std::string description;   // empty when none
  std::string tags;          // the stored JSON text
  std::string description_folded;
  std::string tags_folded;
  std::optional<double> distance_m;
  std::optional<double> elevation_m;
};

enum class Order { kTitleAscending, kTitleDescending, kDistanceDescending, kDistanceAscending, kClimbDescending,
                   kClimbAscending };

Order order_of(std::string_view sort_key) {
  if (sort_key == "name-desc") return Order::kTitleDescending;
  if (sort_key == "distance-desc") return Order::kDistanceDescending;
  if (sort_key == "distance-asc") return Order::kDistanceAscending;
  if (sort_key == "elevation-desc") return Order::kClimbDescending;
  if (sort_key == "elevation-asc") return Order::kClimbAscending;
  return Order::kTitleAscending;
}

// Negative, zero or positive as `a` orders before, with or after `b`: values first (a ride
// without a route has none), then by value.
int compare_values(const std::optional<double>& a, const std::optional<double>& b, bool descending) {
  if (a.has_value() != b.has_value()) return a ? -1 : 1;
  if (!a || *a == *b) return 0;
  return (descending ? *a > *b : *a < *b) ? -1 : 1;
}

bool ordered_before(const Ride& a, const Ride& b, Order order) {
  int by = 0;
  switch (order) {
    case Order::kDistanceDescending: by = compare_values(a.distance_m, b.distance_m, true); break;
    case Order::kDistanceAscending: by = compare_values(a.distance_m, b.distance_m, false); break;
    case Order::kClimbDescending: by = compare_values(a.elevation_m, b.elevation_m, true); break;
    case Order::kClimbAscending: by = compare_values(a.elevation_m, b.elevation_m, false); break;
    case Order::kTitleAscending:
    case Order::kTitleDescending: break;
  }
  if (by != 0) return by < 0;
  const int titles = a.title_folded.compare(b.title_folded);
  if (titles != 0) return order == Order::kTitleDescending ? titles > 0 : titles < 0;
  return a.id < b.id;
}

std::int64_t publication_stamp(db::Session& db) {
  return db.scalar<std::int64_t>("SELECT coalesce(max(rowid), 0) FROM classic_catalog_nodes").value_or(0);
}

}  // namespace

bool sql_like(std::string_view text, std::string_view pattern) {
  // Two cursors with one remembered "%": on a mismatch the last "%" takes one more
  // character of the text. Linear in practice; at worst text × pattern.
  std::size_t t = 0, p = 0;
  std::optional<std::size_t> star_p;
  std::size_t star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p < pattern.size()) {
      const std::size_t t_len = char_length(text, t);
      const std::size_t p_len = char_length(pattern, p);
      if (pattern[p] == '_' || char_matches(text, t, t_len, pattern, p, p_len)) {
        t += t_len;
        p += pattern[p] == '_' ? 1 : p_len;
        continue;
      }
    }
    if (!star_p) return false;
    star_t += char_length(text, star_t);
    t = star_t;
    p = *star_p;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

struct ClassicSearchIndex::Corpus {
  std::int64_t stamp = 0;
  std::unordered_set<std::string> categories;
  std::unordered_map<std::string, std::vector<std::string>> child_categories;
  std::unordered_map<std::string, std::vector<std::size_t>> rides_by_parent;
  std::vector<Ride> rides;

  static std::shared_ptr<const Corpus> load(db::Session& db) {
    auto corpus = std::make_shared<Corpus>();
    // One statement: the rows and the stamp come from the same snapshot.
    for (const db::Row& row : db.query(
             "SELECT n.rowid, n.id, n.parent_id, n.node_type, n.title, coalesce(n.description, ''), n.tags,"
             " r.total_distance_m, r.total_elevation_m"
             " FROM classic_catalog_nodes n LEFT OUTER JOIN routes r ON r.id = n.route_id")) {
      corpus->stamp = std::max(corpus->stamp, row.get<std::int64_t>(0));
      auto id = row.get<std::string>(1);
      const auto parent = row.get<std::optional<std::string>>(2);
      const auto type = row.get<std::string>(3);
      if (type == "category") {
        corpus->categories.insert(id);
        if (parent) corpus->child_categories[*parent].push_back(std::move(id));
        continue;
      }
      if (type != "ride" || !parent) continue;
      Ride ride;
      ride.id = std::move(id);
      ride.title = row.get<std::string>(4);
      ride.title_folded = text::to_lower_ascii(ride.title);
      ride.description = row.get<std::string>(5);
      ride.tags = row.get<std::string>(6);
      ride.description_folded = text::to_lower_ascii(ride.description);
      ride.tags_folded = text::to_lower_ascii(ride.tags);
      ride.distance_m = row.get<std::optional<double>>(7);
      ride.elevation_m = row.get<std::optional<double>>(8);
      corpus->rides_by_parent[*parent].push_back(corpus->rides.size());
      corpus->rides.push_back(std::move(ride));
    }
    return corpus;
  }
};

ClassicSearchIndex::ClassicSearchIndex() = default;
ClassicSearchIndex::~ClassicSearchIndex() = default;

Json ClassicSearchIndex::search(db::Session& db, const std::string& page_id, std::string_view query,
                                std::string_view sort_key, std::int64_t limit) {
  if (!corpus_ || corpus_->stamp != publication_stamp(db)) corpus_ = Corpus::load(db);
  const Corpus& corpus = *corpus_;
  if (!corpus.categories.contains(page_id)) throw ClassicPageNotFoundError();
  const std::string folded = unicode::to_lower(text::strip(query));
  if (folded.empty()) throw ClassicSearchQueryError();
  const std::string pattern = "%" + folded + "%";
  // A query without wildcards is a plain substring of the ASCII-folded texts (a valid
  // UTF-8 needle only ever matches at character boundaries), found with a precomputed
  // skip table instead of the general pattern walk.
  const bool plain = folded.find_first_of("%_") == std::string::npos;
  const std::boyer_moore_horspool_searcher searcher(folded.begin(), folded.end());
  const auto contains = [&](const std::string& haystack) {
    return std::search(haystack.begin(), haystack.end(), searcher) != haystack.end();
  };
  const auto matches_ride = [&](const Ride& ride) {
    if (plain) return contains(ride.title_folded) || contains(ride.description_folded) || contains(ride.tags_folded);
    return sql_like(ride.title, pattern) || sql_like(ride.description, pattern) || sql_like(ride.tags, pattern);
  };

  // The page and every category below it; the rides whose parent is there.
  std::vector<const Ride*> matches;
  std::unordered_set<std::string_view> seen{page_id};
  std::vector<std::string_view> pending{page_id};
  while (!pending.empty()) {
    const std::string key(pending.back());
    pending.pop_back();
    if (const auto rides = corpus.rides_by_parent.find(key); rides != corpus.rides_by_parent.end()) {
      for (const std::size_t index : rides->second) {
        const Ride& ride = corpus.rides[index];
        if (matches_ride(ride)) matches.push_back(&ride);
      }
    }
    if (const auto children = corpus.child_categories.find(key); children != corpus.child_categories.end()) {
      for (const auto& child : children->second) {
        if (seen.insert(child).second) pending.push_back(child);
      }
    }
  }

  const auto total = static_cast<std::int64_t>(matches.size());
  const auto shown = static_cast<std::size_t>(limit < 0 ? total : std::min(limit, total));
  const Order order = order_of(sort_key);
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(shown), matches.end(),
                    [order](const Ride* a, const Ride* b) { return ordered_before(*a, *b, order); });
  std::vector<std::string> ids;
  ids.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) ids.push_back(matches[i]->id);

  Json out = Json::object();
  out["items"] = classic_ride_payloads(db, ids);
  out["total"] = total;
  out["limit"] = limit;
  out["truncated"] = total > limit;
  return out;
}

}  // namespace korvane
