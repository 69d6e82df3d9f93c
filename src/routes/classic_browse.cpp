#include "routes/classic_browse.hpp"

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "db/records.hpp"
#include "routes/thumbnails.hpp"

#include <functional>
#include <map>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace korvane {
namespace {

// A published node with the columns of its route (absent when none is stored).
struct NodeRow {
  db::ClassicCatalogNode node;
  std::optional<std::string> route_id;  // the route's own id: the route exists
  std::optional<std::string> route_name;
  std::optional<double> distance_m;
  std::optional<double> elevation_m;
};

const std::string& node_columns() {
  static const std::string columns = db::select_list<db::ClassicCatalogNode>("n") +
                                     ", r.id, r.name, r.total_distance_m, r.total_elevation_m"
                                     " FROM classic_catalog_nodes n LEFT OUTER JOIN routes r ON r.id = n.route_id";
  return columns;
}
constexpr const char* kChildOrder = " ORDER BY n.position, n.title";

NodeRow read_node(const db::Row& row) {
  constexpr int kRouteColumn = static_cast<int>(std::tuple_size_v<decltype(db::ClassicCatalogNode::columns())>);
  return NodeRow{db::read_record<db::ClassicCatalogNode>(row), row.get<std::optional<std::string>>(kRouteColumn),
                 row.get<std::optional<std::string>>(kRouteColumn + 1),
                 row.get<std::optional<double>>(kRouteColumn + 2), row.get<std::optional<double>>(kRouteColumn + 3)};
}

template <class... Args>
std::vector<NodeRow> read_nodes(db::Session& db, const std::string& clause, const Args&... args) {
  std::vector<NodeRow> rows;
  for (const db::Row& row : db.query("SELECT " + node_columns() + clause, args...)) rows.push_back(read_node(row));
  return rows;
}

void put_if(Json& object, const char* key, const std::optional<Json>& value) {
  if (value && !value->is_null()) object[key] = *value;
}

Json ride_payload(const NodeRow& row) {
  const auto& node = row.node;
  const bool available = row.route_id.has_value();
  Json out = Json::object();
  out["type"] = "ride";
  out["id"] = node.id;
  if (node.source_id) out["source_id"] = *node.source_id;
  out["title"] = node.title;
  out["name"] = row.route_name.value_or(node.title);
  if (node.description) out["description"] = *node.description;
  out["tags"] = node.tags.is_array() ? node.tags : Json::array();
  out["available"] = available;
  if (available) out["route_id"] = *row.route_id;
  if (row.distance_m) out["distance_m"] = *row.distance_m;
  if (row.elevation_m) out["total_elevation_m"] = *row.elevation_m;
  if (available) out["thumbnail_url"] = classic_thumbnail_url(*row.route_id);
  put_if(out, "source_link", node.source_link);
  return out;
}

Json category_summary(const db::ClassicCatalogNode& node) {
  Json out = Json::object();
  out["type"] = "category";
  out["id"] = node.id;
  out["title"] = node.title;
  out["child_count"] = node.child_count;
  put_if(out, "source_link", node.source_link);
  return out;
}

std::optional<db::ClassicCatalogNode> category(db::Session& db, const std::string& page_id) {
  return db::select_one<db::ClassicCatalogNode>(db, "WHERE id = ? AND node_type = 'category'", page_id);
}

std::string search_order(std::string_view sort_key) {
  // NOCASE folds ASCII letters only, exactly as lower() does, without building the text.
  constexpr const char* kByTitle = "n.title COLLATE NOCASE, n.id";
  if (sort_key == "name-desc") return "n.title COLLATE NOCASE DESC, n.id";
  if (sort_key == "distance-desc") return std::string("r.total_distance_m IS NULL, r.total_distance_m DESC, ") + kByTitle;
  if (sort_key == "distance-asc") return std::string("r.total_distance_m IS NULL, r.total_distance_m, ") + kByTitle;
  if (sort_key == "elevation-desc") {
    return std::string("r.total_elevation_m IS NULL, r.total_elevation_m DESC, ") + kByTitle;
  }
  if (sort_key == "elevation-asc") return std::string("r.total_elevation_m IS NULL, r.total_elevation_m, ") + kByTitle;
  return kByTitle;
}

}  // namespace

Json get_classic_catalog_payload(db::Session& db) {
  const auto rows = read_nodes(db, kChildOrder);
  std::map<std::string, std::vector<const NodeRow*>> children;
  const NodeRow* root = nullptr;
  for (const auto& row : rows) {
    if (row.node.id == "root") root = &row;
    if (row.node.parent_id) children[*row.node.parent_id].push_back(&row);
  }
  if (root == nullptr) throw ClassicCatalogNotPublishedError();

  // Depth is bounded by the catalogue's own nesting limit.
  std::function<Json(const NodeRow&)> build = [&](const NodeRow& row) -> Json {
    if (row.node.node_type != "category") return ride_payload(row);
    Json out = Json::object();
    out["type"] = "category";
    out["id"] = row.node.id;
    out["title"] = row.node.title;
    put_if(out, "source_link", row.node.source_link);
    Json items = Json::array();
    if (const auto it = children.find(row.node.id); it != children.end()) {
      for (const NodeRow* child : it->second) items.push_back(build(*child));
    }
    out["items"] = std::move(items);
    return out;
  };
  return build(*root);
}

Json get_classic_page_payload(db::Session& db, const std::string& page_id) {
  const auto page = category(db, page_id);
  if (!page) throw ClassicPageNotFoundError();
  Json out = Json::object();
  out["id"] = page->id;
  if (page->parent_id) out["parent_id"] = *page->parent_id;
  out["title"] = page->title;
  put_if(out, "source_link", page->source_link);
  Json items = Json::array();
  for (const auto& row : read_nodes(db, std::string(" WHERE n.parent_id = ?") + kChildOrder, page_id)) {
    items.push_back(row.node.node_type == "category" ? category_summary(row.node) : ride_payload(row));
  }
  out["items"] = std::move(items);
  return out;
}

Json classic_ride_payloads(db::Session& db, const std::vector<std::string>& node_ids) {
  Json items = Json::array();
  if (node_ids.empty()) return items;
  std::string clause = " WHERE n.node_type = 'ride' AND n.id IN (";
  std::vector<db::Value> ids;
  ids.reserve(node_ids.size());
  for (const auto& id : node_ids) {
    clause += ids.empty() ? "?" : ", ?";
    ids.emplace_back(id);
  }
  clause += ")";
  std::unordered_map<std::string, NodeRow> rows;
  for (const db::Row& row : db.query("SELECT " + node_columns() + clause, std::span<const db::Value>(ids))) {
    auto node = read_node(row);
    rows.emplace(node.node.id, std::move(node));
  }
  for (const auto& id : node_ids) {
    if (const auto it = rows.find(id); it != rows.end()) items.push_back(ride_payload(it->second));
  }
  return items;
}

Json search_classic_catalog(db::Session& db, const std::string& page_id, std::string_view query,
                            std::string_view sort_key, std::int64_t limit) {
  if (!category(db, page_id)) throw ClassicPageNotFoundError();
  const std::string folded = unicode::to_lower(text::strip(query));
  if (folded.empty()) throw ClassicSearchQueryError();
  const std::string pattern = "%" + folded + "%";

  // The page and every category below it; candidates are the rides whose parent is there.
  // Every ride is below the root, whose search skips the walk. LIKE already folds ASCII
  // letters (and only those), so the columns are matched as stored: the same matches as
  // lower-casing them first, at a third of the cost.
  static constexpr const char* kScope =
      "WITH RECURSIVE scope(id) AS ("
      " SELECT id FROM classic_catalog_nodes WHERE id = ? AND node_type = 'category'"
      " UNION SELECT c.id FROM classic_catalog_nodes c JOIN scope s ON c.parent_id = s.id"
      " WHERE c.node_type = 'category') ";
  static constexpr const char* kInScope = " AND n.parent_id IN (SELECT id FROM scope)";
  static constexpr const char* kWholeTree = " AND ? = 'root'";  // binds the page id like the walk does
  const bool whole_tree = page_id == "root";
  const std::string scope = whole_tree ? "" : kScope;
  const std::string match = std::string(" WHERE n.node_type = 'ride'") + (whole_tree ? kWholeTree : kInScope) +
                            " AND (n.title LIKE ? OR coalesce(n.description, '') LIKE ? OR n.tags LIKE ?)";

  const auto total =
      db.scalar<std::int64_t>(scope + "SELECT COUNT(*) FROM classic_catalog_nodes n" + match, page_id,
                              pattern, pattern, pattern)
          .value_or(0);
  Json items = Json::array();
  for (const db::Row& row :
       db.query(scope + "SELECT " + node_columns() + match + " ORDER BY " + search_order(sort_key) +
                    " LIMIT ?",
                page_id, pattern, pattern, pattern, limit)) {
    items.push_back(ride_payload(read_node(row)));
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  out["total"] = total;
  out["limit"] = limit;
  out["truncated"] = total > limit;
  return out;
}

}  // namespace korvane
