// Deleting an account with everything it owns, in two phases: the rows go inside one write
// transaction, which collects the account's files in a `DeletionArtifacts`; the files are
// removed only after the commit (`remove_files`), so a failed deletion leaves every row and
// every file as it was.
//
// The files of an account: each ride's sample log (and its `log_path` column when set), the
// non-empty `summary_file_path`, `detail_file_path` and `streams_file_path` of its
// activities and routes, its two Strava sync metadata files (listed whether or not they
// exist), and its feedback files (found through the feedback index, so no other account's
// file is read). After the commit, every file of the Strava document store made for one of
// its Strava ids that no row names any more goes too (what an earlier version left behind
// when it replaced files).
//
// `delete_account` is the whole deletion as the endpoint runs it: the account is fenced off
// from live riding first (revoked, its connections drained, pending ride clean-ups
// cancelled) so that no WebSocket work of it writes rows while they disappear; after the
// commit its files go, the deleted routes' cached payloads are dropped and `rider_left`
// is sent once per (route, ride, rider) it left. Its Strava sign-ins go with its rows. A
// failure before the commit rolls back and lifts the revocation, putting its riders back. After a
// successful deletion the account stays revoked for the rest of the process's life.
#pragma once

#include "auth/account_fence.hpp"
#include "db/database.hpp"
#include "rides/ride_deletion.hpp"
#include "storage/ride_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace korvane {

// "Account not found": the user row does not exist.
class AccountNotFoundError : public std::runtime_error {
 public:
  AccountNotFoundError() : std::runtime_error("Account not found") {}
};

// "Account deletion already in progress": the account is already revoked (its deletion or
// an account recovery of it is running).
class AccountDeletionInProgressError : public std::runtime_error {
 public:
  AccountDeletionInProgressError() : std::runtime_error("Account deletion already in progress") {}
};

// Deletes the account's rows and returns what it collected (ride ids, route ids, files);
// none when the account does not exist. Begins a write transaction when none is open and
// never commits. Other accounts' rides on the account's routes keep their route_id; group
// sessions hosted by the account or on one of its routes go with all their members.
boost::asio::awaitable<std::optional<DeletionArtifacts>> delete_account_records(
    db::Session& db, std::string user_id, const RideStore& ride_store, std::string storage_dir,
    std::string strava_storage_dir);

// Not an aggregate on purpose (see docs/architecture.md#coroutine-rules).
struct AccountStores {
  AccountStores(const RideStore& rides, std::string storage, std::string strava_storage)
      : ride_store(rides), storage_dir(std::move(storage)), strava_storage_dir(std::move(strava_storage)) {}
  const RideStore& ride_store;
  std::string storage_dir;
  std::string strava_storage_dir;
};

// DELETE /api/account: AccountNotFoundError, AccountDeletionInProgressError; any other
// failure before the commit propagates after the rollback and the restore.
boost::asio::awaitable<void> delete_account(db::Session& db, LiveAccounts& live, std::string user_id,
                                            AccountStores stores);

}  // namespace korvane
