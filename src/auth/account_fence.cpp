/*
 * Implements the fences and the drain. `take` revokes accounts one by one and records each fence
 * with the riders it removed. `release` restores every recorded fence and returns the ids whose
 * restore kept failing. `release_recovery_fences` logs those ids. `take` relies on it to undo a
 * partial take, so a failed take leaves no account revoked.
 */
#include "auth/account_fence.hpp"

#include "common/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace korvane {
namespace {

namespace asio = boost::asio;
const log::Logger kLog("cloud.auth.strava");

// Posts this coroutine back to its own executor, so work already queued there runs before it
// resumes.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

}  // namespace

asio::awaitable<void> RecoveryFences::take(std::vector<std::string> user_ids) {
  // Sorting gives the ascending order that two overlapping recoveries share. Deduplicating matters
  // because a repeated id would be revoked twice, and the second revoke would fail as already in
  // progress.
  std::sort(user_ids.begin(), user_ids.end());
  user_ids.erase(std::unique(user_ids.begin(), user_ids.end()), user_ids.end());
  std::exception_ptr failure;
  try {
    for (const std::string& user_id : user_ids) {
      auto riders = co_await live_.revoke_user(user_id);
      if (!riders) throw RecoveryInProgressError();
      const bool riding = !riders->empty();
      // The fence is recorded before the riding check, so the release that follows
      // RecoveryDuringRideError puts this account's riders back.
      fenced_.emplace_back(user_id, std::move(*riders));
      if (riding) throw RecoveryDuringRideError();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The release runs outside the handler because a coroutine cannot co_await inside a catch
    // block, which is why the exception is kept in `failure`.
    co_await release_recovery_fences(*this);
    std::rethrow_exception(failure);
  }
}

asio::awaitable<std::vector<std::string>> RecoveryFences::release() {
  // Moving out and clearing empties `fenced_`, so a second release finds nothing to restore.
  auto fenced = std::move(fenced_);
  fenced_.clear();
  std::vector<std::string> failed;
  for (auto& [user_id, riders] : fenced) {
    bool released = false;
    // Makes at most two attempts; before the second it yields once.
    for (int attempt = 0; attempt < 2 && !released; ++attempt) {
      if (attempt > 0) co_await yield_once();
      try {
        co_await live_.restore_user(user_id, riders);
        released = true;
      } catch (...) {
        kLog.exception("Failed to release recovery guard for user %s", user_id);
      }
    }
    if (!released) failed.push_back(user_id);
  }
  co_return failed;
}

asio::awaitable<void> release_recovery_fences(RecoveryFences& fences) {
  const auto failed = co_await fences.release();
  if (!failed.empty()) kLog.error("Failed to release recovery guards: %s", join_ids(failed));
}

asio::awaitable<std::vector<ClosedConnection>> drain_user_connections(LiveAccounts& live, std::string user_id) {
  auto closed = co_await live.close_user_connections(user_id);
  co_await live.wait_for_user_operations(user_id);
  // Catches connections that authenticated while the first close and the wait were running.
  auto late = co_await live.close_user_connections(user_id);
  closed.insert(closed.end(), std::make_move_iterator(late.begin()), std::make_move_iterator(late.end()));
  co_return closed;
}

}  // namespace korvane
