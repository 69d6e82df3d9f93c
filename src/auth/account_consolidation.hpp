// Account consolidation: an account (the source) merged into another (the target), after
// which the source no longer exists. Everything the source owns moves to the target; where
// the target already holds the same thing (a route or activity with the same source key, a
// rider profile, a sign-in provider, Strava tokens, a group-session membership) the
// target's copy wins and the source's is dropped.
//
// Two phases, so that a rollback leaves no trace:
//  - `consolidate_user_accounts` changes rows only, inside the caller's write transaction
//    (it begins one when none is open), and never commits or rolls back. It ends with an
//    invariant check: a source still referenced by any owning column or targeted startup
//    message aborts the merge (AccountConsolidationInvariantError), so the caller rolls
//    back instead of deleting a row that something still names. Its answer,
//    AccountConsolidationArtifacts, is the work left for after the commit.
//  - `execute_account_consolidation_cleanup` changes files only, after the commit:
//    feedback files of the source are rewritten to name the target (and the target's copy
//    of each dropped duplicate route), each through a temporary file and one rename; the
//    source's Strava sync metadata files and the files of dropped duplicates that no
//    remaining row names are deleted. It collects failures instead of stopping and is
//    idempotent: a second run changes nothing more.
//
// The caller guarantees that nothing else writes rows of the source meanwhile (the Strava
// sign-in fences both accounts off from live riding and drains the source's WebSocket
// work first).
#pragma once

#include "db/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane {

struct AccountConsolidationArtifacts {
  std::string source_user_id;
  std::string target_user_id;
  std::map<std::string, std::string> route_id_remap;  // dropped source route -> target route
  std::set<std::string> feedback_paths_to_rewrite;    // feedback files naming the source
  std::set<std::string> sync_meta_paths_to_delete;    // the source's two sync metadata files
  std::set<std::string> orphan_file_paths_to_delete;  // files of dropped duplicates no row names
  std::set<std::string> route_cache_ids_to_invalidate;

  // sync_meta_paths_to_delete and orphan_file_paths_to_delete together.
  std::set<std::string> file_paths_to_delete() const;
};

struct AccountConsolidationCleanupResult {
  std::set<std::string> rewritten_feedback_paths;
  std::set<std::string> deleted_file_paths;  // a file already gone counts as deleted
  std::map<std::string, std::string> failures;  // path -> error text
};

// "source and target users must be different".
class AccountConsolidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "{role} user does not exist: {user_id}", role "source" or "target".
class AccountConsolidationUserNotFound : public AccountConsolidationError {
 public:
  AccountConsolidationUserNotFound(std::string role, std::string user_id);
  const std::string& role() const { return role_; }
  const std::string& user_id() const { return user_id_; }

 private:
  std::string role_;
  std::string user_id_;
};

// "source user still has references ({source_user_id}): {details}", the details being the
// residual entries ("rides.user_id=2") joined by ", ".
class AccountConsolidationInvariantError : public AccountConsolidationError {
 public:
  AccountConsolidationInvariantError(std::string source_user_id, std::vector<std::string> references);
  const std::string& source_user_id() const { return source_user_id_; }
  const std::vector<std::string>& references() const { return references_; }

 private:
  std::string source_user_id_;
  std::vector<std::string> references_;
};

// The database phase. `storage_dir` holds the feedback directory, `strava_storage_dir`
// the sync metadata directory; both are only named: the source's feedback files come from
// the feedback index (whose rows move to the target here), no file is read.
boost::asio::awaitable<AccountConsolidationArtifacts> consolidate_user_accounts(
    db::Session& db, std::string source_user_id, std::string target_user_id, std::string storage_dir,
    std::string strava_storage_dir);

// The file phase; run it only after the commit.
AccountConsolidationCleanupResult execute_account_consolidation_cleanup(
    const AccountConsolidationArtifacts& artifacts);

// "<strava_storage_dir>/sync_meta/<user id>_routes.json" and "..._activities.json" (the
// files need not exist; nothing is created).
std::vector<std::string> sync_meta_paths(const std::string& strava_storage_dir, const std::string& user_id);

}  // namespace korvane
