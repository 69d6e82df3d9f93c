#include "auth/account_deletion.hpp"

#include "auth/account_consolidation.hpp"
#include "auth/sign_in_entries.hpp"
#include "auth/targeted_messages.hpp"
#include "common/log.hpp"
#include "db/records.hpp"
#include "db/schema.hpp"
#include "strava/document_files.hpp"
#include "client/feedback_index.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

namespace korvane {
namespace {

namespace asio = boost::asio;
const log::Logger kLog("cloud.services.data_deletion");

using db::text_list;

std::vector<std::string> ids(db::Session& db, const std::string& sql, const std::string& user_id) {
  std::vector<std::string> out;
  for (const db::Row& row : db.query(sql, user_id)) out.push_back(row.get<std::string>(0));
  return out;
}

// The non-empty file paths of the account's activities or routes, and the Strava ids
// (decimal source ids) they were made from.
void collect_document_files(db::Session& db, std::string_view table, std::string_view owner_column,
                            const std::string& user_id, DeletionArtifacts& artifacts) {
  const std::string sql = "SELECT summary_file_path, detail_file_path, streams_file_path, source_id FROM " +
                          std::string(table) + " WHERE " + std::string(owner_column) + " = ?";
  for (const db::Row& row : db.query(sql, user_id)) {
    for (int column = 0; column < 3; ++column) {
      const auto path = row.get<std::optional<std::string>>(column);
      if (path && !path->empty()) artifacts.file_paths.insert(*path);
    }
    const auto source_id = row.get<std::optional<std::string>>(3);
    if (source_id && !source_id->empty() &&
        std::all_of(source_id->begin(), source_id->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      artifacts.strava_source_ids.insert(*source_id);
    }
  }
}

// The Strava documents made for the deleted account's Strava ids that no row names any
// more (files an earlier version left when it replaced them), found while this unit of
// work holds the write lock and removed after it lets go.
asio::awaitable<void> remove_unnamed_strava_documents(db::Session& db, std::string strava_storage_dir,
                                                      std::set<std::string> source_ids) {
  if (source_ids.empty()) co_return;
  std::set<std::string> unnamed;
  co_await db.begin_write();
  try {
    unnamed = unnamed_source_documents(db, strava_storage_dir, source_ids);
  } catch (...) {
    kLog.exception("Failed to look for the Strava files of a deleted account");
  }
  db.rollback();
  std::set<std::filesystem::path> files(unnamed.begin(), unnamed.end());
  remove_files(files);
}

// Deletes rows of `table` that belong to the account, or whose ride_id / session_id is one
// of the given (conditions on an empty set are left out).
void delete_by_owner(db::Session& db, std::string_view table, const std::string& user_id,
                     const std::set<std::string>& ride_ids, const std::vector<std::string>& session_ids) {
  std::string sql = "DELETE FROM " + std::string(table) + " WHERE user_id = ?";
  std::vector<db::Value> params{db::Value(user_id)};
  if (!ride_ids.empty()) {
    sql += " OR ride_id" + db::kInTextList;
    params.push_back(text_list(ride_ids));
  }
  if (!session_ids.empty()) {
    sql += " OR session_id" + db::kInTextList;
    params.push_back(text_list(session_ids));
  }
  db.execute(sql, std::span<const db::Value>(params));
}

void rollback_after_failure(db::Session& db) noexcept {
  try {
    db.rollback();
  } catch (...) {
    kLog.exception("Rollback after a failed account deletion failed");
  }
}

}  // namespace

asio::awaitable<std::optional<DeletionArtifacts>> delete_account_records(db::Session& db, std::string user_id,
                                                                         const RideStore& ride_store,
                                                                         std::string storage_dir,
                                                                         std::string strava_storage_dir) {
  co_await db.begin_write();
  if (!db::find<db::User>(db, user_id)) co_return std::nullopt;

  DeletionArtifacts artifacts;
  const auto rides = db::select<db::Ride>(db, "WHERE user_id = ?", user_id);
  for (const db::Ride& ride : rides) {
    artifacts.ride_ids.insert(ride.id);
    artifacts.file_paths.merge(ride_file_paths(ride, ride_store));
  }
  const auto route_ids = ids(db, "SELECT id FROM routes WHERE created_by = ?", user_id);
  artifacts.route_ids.insert(route_ids.begin(), route_ids.end());
  const auto session_ids = ids(db, "SELECT session_id FROM client_sessions WHERE user_id = ?", user_id);
  collect_document_files(db, "activities", "user_id", user_id, artifacts);
  collect_document_files(db, "routes", "created_by", user_id, artifacts);
  for (const auto& path : sync_meta_paths(strava_storage_dir, user_id)) artifacts.file_paths.insert(path);
  // Found by the index, not by reading the feedback directory: the time this takes does not
  // grow with other accounts' feedback.
  for (const auto& path : feedback_index::user_file_paths(db, storage_dir, user_id)) artifacts.file_paths.insert(path);

  // Group sessions hosted by the account or on one of its routes.
  std::vector<std::string> group_sessions;
  {
    std::string sql = "SELECT id FROM ride_sessions WHERE host_user_id = ?";
    std::vector<db::Value> params{db::Value(user_id)};
    if (!route_ids.empty()) {
      sql += " OR route_id" + db::kInTextList;
      params.push_back(text_list(route_ids));
    }
    for (const db::Row& row : db.query(sql, std::span<const db::Value>(params))) {
      group_sessions.push_back(row.get<std::string>(0));
    }
  }

  delete_by_owner(db, "analytics_events", user_id, artifacts.ride_ids, session_ids);
  delete_by_owner(db, "ride_environments", user_id, artifacts.ride_ids, session_ids);
  if (!artifacts.ride_ids.empty()) {
    db.execute("DELETE FROM ride_summary WHERE ride_id" + db::kInTextList, text_list(artifacts.ride_ids));
  }
  db.execute("DELETE FROM session_riders WHERE user_id = ?", user_id);
  if (!group_sessions.empty()) {
    db.execute("DELETE FROM session_riders WHERE session_id" + db::kInTextList, text_list(group_sessions));
    db.execute("DELETE FROM ride_sessions WHERE id" + db::kInTextList, text_list(group_sessions));
  }
  retarget_startup_messages(db, user_id, std::nullopt);
  feedback_index::remove_user(db, user_id);
  for (const std::string_view table : {"client_message_deliveries", "dialog_dismissals", "client_sessions", "rides",
                                       "activities"}) {
    db.execute("DELETE FROM " + std::string(table) + " WHERE user_id = ?", user_id);
  }
  if (!route_ids.empty()) db::delete_legacy_route_points(db, route_ids);
  db.execute("DELETE FROM routes WHERE created_by = ?", user_id);
  for (const std::string_view table : {"rider_profiles", "strava_tokens", "user_auth_providers",
                                       "device_installations"}) {
    db.execute("DELETE FROM " + std::string(table) + " WHERE user_id = ?", user_id);
  }
  delete_sign_ins_of(db, user_id);
  db::erase<db::User>(db, user_id);
  co_return artifacts;
}

asio::awaitable<void> delete_account(db::Session& db, LiveAccounts& live, std::string user_id,
                                     AccountStores stores) {
  if (!db::find<db::User>(db, user_id)) throw AccountNotFoundError();

  const auto revoked = co_await live.revoke_user(user_id);
  if (!revoked) throw AccountDeletionInProgressError();
  const std::vector<RevokedRider> riders = *revoked;

  std::vector<ClosedConnection> closed;
  std::optional<DeletionArtifacts> artifacts;
  std::exception_ptr failure;
  try {
    closed = co_await drain_user_connections(live, user_id);
    // No grace-period finalization may run later for a ride that is about to disappear.
    std::set<std::string> ride_ids;
    for (const auto& rider : riders) ride_ids.insert(rider.ride_id);
    for (const auto& connection : closed) {
      if (connection.ride_id) ride_ids.insert(*connection.ride_id);
    }
    for (const auto& ride_id : ride_ids) live.cancel_ride_cleanup(ride_id);
    artifacts = co_await delete_account_records(db, user_id, stores.ride_store, stores.storage_dir,
                                                stores.strava_storage_dir);
    if (!artifacts) throw AccountNotFoundError();
    db.commit();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    rollback_after_failure(db);
    // The riders return to their routes; the account may sign in and ride again. The
    // deletion's own failure is the one reported.
    try {
      co_await live.restore_user(user_id, riders);
    } catch (...) {
      kLog.exception("Failed to restore user %s after a failed account deletion", user_id);
    }
    std::rethrow_exception(failure);
  }

  remove_files(artifacts->file_paths);
  try {
    co_await remove_unnamed_strava_documents(db, stores.strava_storage_dir, artifacts->strava_source_ids);
  } catch (...) {
    kLog.exception("Failed to remove the leftover Strava files of a deleted account");
  }
  for (const auto& route_id : artifacts->route_ids) live.invalidate_route_payload(route_id);

  // One rider_left per (route, ride, rider), whether the rider was removed from its route
  // or its connection was closed while it rode.
  std::set<std::tuple<std::string, std::string, std::string>> left;
  for (const auto& rider : riders) left.emplace(rider.route_id, rider.ride_id, rider.rider_id);
  for (const auto& connection : closed) {
    if (connection.route_id && connection.ride_id) {
      left.emplace(*connection.route_id, *connection.ride_id, connection.user_id);
    }
  }
  for (const auto& [route_id, ride_id, rider_id] : left) live.announce_rider_left(route_id, ride_id, rider_id);
}

}  // namespace korvane
