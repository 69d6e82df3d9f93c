#include "auth/account_consolidation.hpp"

#include "auth/targeted_messages.hpp"
#include "client/feedback_index.hpp"
#include "common/paths.hpp"
#include "db/records.hpp"
#include "db/schema.hpp"
#include "storage/feedback_files.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace korvane {
namespace {

namespace asio = boost::asio;

using db::kInTextList;
using db::text_list;

// A route or activity of the source with what the merge needs of it.
struct OwnedRow {
  std::string id;
  std::string source;
  std::optional<std::string> source_id;
  std::vector<std::string> files;  // its non-empty file paths
};

using SourceKey = std::pair<std::string, std::string>;

std::vector<OwnedRow> owned_rows(db::Session& db, std::string_view table, std::string_view owner_column,
                                 const std::string& user_id) {
  const std::string sql = "SELECT id, source, source_id, summary_file_path, detail_file_path, streams_file_path FROM " +
                          std::string(table) + " WHERE " + std::string(owner_column) + " = ? ORDER BY id";
  std::vector<OwnedRow> rows;
  for (const db::Row& row : db.query(sql, user_id)) {
    OwnedRow owned{row.get<std::string>(0), row.get<std::string>(1), row.get<std::optional<std::string>>(2), {}};
    for (int column = 3; column < 6; ++column) {
      auto path = row.get<std::optional<std::string>>(column);
      if (path && !path->empty()) owned.files.push_back(std::move(*path));
    }
    rows.push_back(std::move(owned));
  }
  return rows;
}

// The target's rows with a source id, by (source, source_id); of rows sharing a key the
// first in id order stands for it.
std::map<SourceKey, std::string> keyed_rows(db::Session& db, std::string_view table, std::string_view owner_column,
                                            const std::string& user_id) {
  const std::string sql = "SELECT id, source, source_id FROM " + std::string(table) + " WHERE " +
                          std::string(owner_column) + " = ? AND source_id IS NOT NULL ORDER BY id";
  std::map<SourceKey, std::string> keyed;
  for (const db::Row& row : db.query(sql, user_id)) {
    keyed.try_emplace({row.get<std::string>(1), row.get<std::string>(2)}, row.get<std::string>(0));
  }
  return keyed;
}

void repoint(db::Session& db, std::string_view table, std::string_view column, const std::string& from,
             const std::string& to) {
  db::update(db, table, db::Changes().set(column, to), std::string(column) + " = ?", from);
}

// A row the source holds at most once per key: dropped when the target has one, else
// handed over.
void merge_single_row(db::Session& db, std::string_view table, const std::string& source, const std::string& target) {
  const std::string exists = "SELECT COUNT(*) FROM " + std::string(table) + " WHERE user_id = ?";
  if (db.scalar<std::int64_t>(exists, source).value_or(0) == 0) return;
  if (db.scalar<std::int64_t>(exists, target).value_or(0) > 0) {
    db.execute("DELETE FROM " + std::string(table) + " WHERE user_id = ?", source);
  } else {
    repoint(db, table, "user_id", source, target);
  }
}

void merge_routes(db::Session& db, const std::string& source, const std::string& target,
                  AccountConsolidationArtifacts& artifacts, std::set<std::string>& orphan_candidates) {
  const auto source_routes = owned_rows(db, "routes", "created_by", source);
  const auto target_routes = keyed_rows(db, "routes", "created_by", target);
  std::vector<std::string> duplicates;
  for (const OwnedRow& route : source_routes) {
    artifacts.route_cache_ids_to_invalidate.insert(route.id);
    if (!route.source_id) continue;
    const auto match = target_routes.find({route.source, *route.source_id});
    if (match == target_routes.end()) continue;
    artifacts.route_id_remap[route.id] = match->second;
    artifacts.route_cache_ids_to_invalidate.insert(match->second);
    orphan_candidates.insert(route.files.begin(), route.files.end());
    duplicates.push_back(route.id);
  }
  for (const auto& [dropped, kept] : artifacts.route_id_remap) {
    for (const std::string_view table : {"rides", "ride_sessions", "analytics_events", "ride_environments"}) {
      repoint(db, table, "route_id", dropped, kept);
    }
  }
  if (!duplicates.empty()) {
    db::delete_legacy_route_points(db, duplicates);
    db.execute("DELETE FROM routes WHERE id" + kInTextList, text_list(duplicates));
  }
  repoint(db, "routes", "created_by", source, target);
}

void merge_activities(db::Session& db, const std::string& source, const std::string& target,
                      std::set<std::string>& orphan_candidates) {
  const auto target_keys = keyed_rows(db, "activities", "user_id", target);
  std::vector<std::string> duplicates;
  for (const OwnedRow& activity : owned_rows(db, "activities", "user_id", source)) {
    if (!activity.source_id || !target_keys.contains({activity.source, *activity.source_id})) continue;
    orphan_candidates.insert(activity.files.begin(), activity.files.end());
    duplicates.push_back(activity.id);
  }
  if (!duplicates.empty()) {
    db.execute("DELETE FROM activities WHERE id" + kInTextList, text_list(duplicates));
  }
  repoint(db, "activities", "user_id", source, target);
}

// Candidates that no activities or routes row names in any of its file-path columns.
std::set<std::string> orphan_files(db::Session& db, std::set<std::string> candidates) {
  if (candidates.empty()) return candidates;
  for (const std::string_view table : {"activities", "routes"}) {
    const std::string& in = kInTextList;
    const std::string sql = "SELECT summary_file_path, detail_file_path, streams_file_path FROM " + std::string(table) +
                            " WHERE summary_file_path" + in + " OR detail_file_path" + in + " OR streams_file_path" + in;
    const db::Value list = text_list(candidates);
    const db::Value params[] = {list, list, list};
    for (const db::Row& row : db.query(sql, std::span<const db::Value>(params))) {
      for (int column = 0; column < 3; ++column) {
        if (const auto path = row.get<std::optional<std::string>>(column)) candidates.erase(*path);
      }
    }
  }
  return candidates;
}

// The owning columns, in the order the invariant check reports them.
constexpr std::pair<std::string_view, std::string_view> kOwningColumns[] = {
    {"activities", "user_id"},        {"routes", "created_by"},
    {"rides", "user_id"},             {"rider_profiles", "user_id"},
    {"ride_sessions", "host_user_id"}, {"session_riders", "user_id"},
    {"client_sessions", "user_id"},   {"analytics_events", "user_id"},
    {"ride_environments", "user_id"}, {"client_message_deliveries", "user_id"},
    {"dialog_dismissals", "user_id"}, {"user_auth_providers", "user_id"},
    {"strava_tokens", "user_id"},     {"device_installations", "user_id"},
    {"feedback_files", "user_id"},
};

void check_no_references(db::Session& db, const std::string& source) {
  std::vector<std::string> references;
  for (const auto& [table, column] : kOwningColumns) {
    const auto count = db.scalar<std::int64_t>(
        "SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + std::string(column) + " = ?", source);
    if (count.value_or(0) != 0) {
      references.push_back(std::string(table) + "." + std::string(column) + "=" + std::to_string(*count));
    }
  }
  if (const auto messages = count_messages_targeting(db, source); messages != 0) {
    references.push_back("client_messages.user_ids_json=" + std::to_string(messages));
  }
  if (!references.empty()) throw AccountConsolidationInvariantError(source, std::move(references));
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

std::set<std::string> AccountConsolidationArtifacts::file_paths_to_delete() const {
  std::set<std::string> paths = sync_meta_paths_to_delete;
  paths.insert(orphan_file_paths_to_delete.begin(), orphan_file_paths_to_delete.end());
  return paths;
}

AccountConsolidationUserNotFound::AccountConsolidationUserNotFound(std::string role, std::string user_id)
    : AccountConsolidationError(role + " user does not exist: " + user_id),
      role_(std::move(role)),
      user_id_(std::move(user_id)) {}

AccountConsolidationInvariantError::AccountConsolidationInvariantError(std::string source_user_id,
                                                                       std::vector<std::string> references)
    : AccountConsolidationError("source user still has references (" + source_user_id + "): " + join(references, ", ")),
      source_user_id_(std::move(source_user_id)),
      references_(std::move(references)) {}

std::vector<std::string> sync_meta_paths(const std::string& strava_storage_dir, const std::string& user_id) {
  const std::string dir = paths::join(strava_storage_dir, "sync_meta");
  return {paths::join(dir, user_id + "_routes.json"), paths::join(dir, user_id + "_activities.json")};
}

asio::awaitable<AccountConsolidationArtifacts> consolidate_user_accounts(db::Session& db, std::string source,
                                                                         std::string target, std::string storage_dir,
                                                                         std::string strava_storage_dir) {
  if (source == target) throw AccountConsolidationError("source and target users must be different");
  // The write transaction holds SQLite's write lock from here on: the two rows cannot
  // change under the merge.
  co_await db.begin_write();
  std::set<std::string> found;
  for (const db::Row& row : db.query("SELECT id FROM users WHERE id IN (?, ?)", source, target)) {
    found.insert(row.get<std::string>(0));
  }
  if (!found.contains(source)) throw AccountConsolidationUserNotFound("source", source);
  if (!found.contains(target)) throw AccountConsolidationUserNotFound("target", target);

  AccountConsolidationArtifacts artifacts;
  artifacts.source_user_id = source;
  artifacts.target_user_id = target;
  for (auto& path : feedback_index::user_file_paths(db, storage_dir, source)) {
    artifacts.feedback_paths_to_rewrite.insert(std::move(path));
  }
  feedback_index::move_user(db, source, target);
  for (auto& path : sync_meta_paths(strava_storage_dir, source)) artifacts.sync_meta_paths_to_delete.insert(path);

  std::set<std::string> orphan_candidates;
  merge_routes(db, source, target, artifacts, orphan_candidates);
  merge_activities(db, source, target, orphan_candidates);

  db.execute(
      "DELETE FROM session_riders WHERE user_id = ? AND session_id IN "
      "(SELECT session_id FROM session_riders WHERE user_id = ?)",
      source, target);
  repoint(db, "session_riders", "user_id", source, target);
  merge_single_row(db, "rider_profiles", source, target);
  db.execute(
      "DELETE FROM user_auth_providers WHERE user_id = ? AND provider IN "
      "(SELECT provider FROM user_auth_providers WHERE user_id = ?)",
      source, target);
  repoint(db, "user_auth_providers", "user_id", source, target);
  merge_single_row(db, "strava_tokens", source, target);

  repoint(db, "rides", "user_id", source, target);
  repoint(db, "ride_sessions", "host_user_id", source, target);
  repoint(db, "client_sessions", "user_id", source, target);
  repoint(db, "analytics_events", "user_id", source, target);
  repoint(db, "ride_environments", "user_id", source, target);
  repoint(db, "client_message_deliveries", "user_id", source, target);
  repoint(db, "dialog_dismissals", "user_id", source, target);
  repoint(db, "device_installations", "user_id", source, target);
  if (db.scalar<std::int64_t>("SELECT COUNT(*) FROM device_installations WHERE user_id = ?", target).value_or(0) > 0) {
    db::update(db, "users", db::Changes().set("device_identity_initialized", true), "id = ?", target);
  }
  retarget_startup_messages(db, source, target);

  // Every statement above has run in the transaction, so the checks below see its changes.
  artifacts.orphan_file_paths_to_delete = orphan_files(db, std::move(orphan_candidates));
  check_no_references(db, source);
  db::erase<db::User>(db, source);
  co_return artifacts;
}

AccountConsolidationCleanupResult execute_account_consolidation_cleanup(
    const AccountConsolidationArtifacts& artifacts) {
  AccountConsolidationCleanupResult result;
  for (const std::string& path : artifacts.feedback_paths_to_rewrite) {
    try {
      if (feedback_files::rewrite_feedback_file(path, artifacts.source_user_id, artifacts.target_user_id,
                                                artifacts.route_id_remap)) {
        result.rewritten_feedback_paths.insert(path);
      }
    } catch (const std::exception& error) {
      result.failures[path] = error.what();
    }
  }
  for (const std::string& path : artifacts.file_paths_to_delete()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) {
      result.failures[path] = ec.message();
    } else {
      result.deleted_file_paths.insert(path);
    }
  }
  return result;
}

}  // namespace korvane
