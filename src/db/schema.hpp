// The tables of the server's database and the in-place upgrades run at every start.
//
// `init_db` creates every missing table with its indexes and constraints (existing tables
// are left as they are) and then brings older databases to the current columns
// (`ensure_schema_updates`), all in one write transaction: a failure leaves the file as it
// was and propagates, so the server does not start. References between tables are
// declared but never enforced; deletions remove or re-point dependent rows themselves.
#pragma once

#include "db/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace korvane::db {

struct IndexSchema {
  std::string_view name;
  std::string_view columns;  // "parent_id, position"
};

struct TableSchema {
  std::string_view name;
  std::string_view create_sql;  // CREATE TABLE statement
  std::vector<IndexSchema> indexes;
};

// The 20 tables in creation order.
const std::vector<TableSchema>& tables();

// The columns that hold the path of a file in the storage directory, as text the server
// wrote (ride logs follow from the ride id and are named by no column).
struct FilePathColumn {
  std::string_view table;
  std::string_view column;
};
const std::vector<FilePathColumn>& file_path_columns();

// Creates the missing tables and upgrades older databases; commits when all succeeded.
// Awaits only the writer gate (free at start-up).
asio::awaitable<void> init_db(Database& database);

// The upgrade steps, run inside the session's write transaction (std::logic_error
// outside one). Every table exists by then.
void ensure_schema_updates(Session& session);

// Databases of earlier versions may hold a `route_points` table keyed by route id; deleting
// routes deletes their points there too. A no-op without that table or without ids.
// Returns the number of rows deleted. Needs a write transaction.
std::int64_t delete_legacy_route_points(Session& session, std::vector<std::string> route_ids);

}  // namespace korvane::db
