/*
 * Gives live riding a clock that either reads the machine's steady clock or stands still at a
 * value that only advance() moves, plus timers that wait on that clock. On the steady clock a
 * timer is a plain asio steady_timer wait. On a manual clock the wait is set never to expire, and
 * fire() ends it by cancelling. A manual timer with a deadline still ahead sits in its clock's
 * waiting_ set until advance() passes the deadline, cancel() runs or the timer is destroyed. Both
 * fire() and cancel() end the wait with the same cancellation error, so wait() reports fired_ to
 * tell them apart.
 */
#include "live/live_clock.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <vector>

namespace korvane::live {

namespace asio = boost::asio;

std::shared_ptr<LiveClock> LiveClock::steady() { return std::shared_ptr<LiveClock>(new LiveClock(false)); }

std::shared_ptr<LiveClock> LiveClock::manual() { return std::shared_ptr<LiveClock>(new LiveClock(true)); }

double LiveClock::now() const {
  if (manual_) return manual_now_;
  using namespace std::chrono;
  // Seconds since the steady clock's epoch, with the fraction kept as a double.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void LiveClock::advance(double seconds) {
  if (!manual_) return;
  manual_now_ += seconds;
  // The due timers are collected first because fire() erases from waiting_, which would break a
  // loop that is still iterating over that set.
  std::vector<LiveTimer*> due;
  for (LiveTimer* timer : waiting_) {
    if (timer->deadline_ <= manual_now_) due.push_back(timer);
  }
  for (LiveTimer* timer : due) timer->fire();
}

LiveTimer::LiveTimer(std::shared_ptr<LiveClock> clock, asio::any_io_executor executor)
    : clock_(std::move(clock)), timer_(std::move(executor)) {}

LiveTimer::~LiveTimer() { clock_->waiting_.erase(this); }

void LiveTimer::expires_after(double seconds) {
  // Clearing fired_ keeps a fire from an earlier deadline from ending this new wait.
  fired_ = false;
  deadline_ = clock_->now() + seconds;
  if (!clock_->manual_) {
    timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    return;
  }
  // A manual clock ends the wait itself (fire), by cancelling a wait that never expires.
  timer_.expires_at(asio::steady_timer::time_point::max());
  if (deadline_ <= clock_->now()) {
    fire();
  } else {
    clock_->waiting_.insert(this);
  }
}

void LiveTimer::fire() {
  clock_->waiting_.erase(this);
  fired_ = true;
  timer_.cancel();
}

asio::awaitable<bool> LiveTimer::wait() {
  // fire() may already have run inside expires_after() when the deadline was not ahead. Its cancel
  // found no pending wait, so an async_wait started now would wait until time_point::max().
  if (clock_->manual_ && fired_) co_return true;  // due before anyone waited
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // fire() and cancel() both end the wait as aborted, so only fired_ says whether the deadline
  // came.
  if (clock_->manual_) co_return fired_;
  co_return !ec;
}

void LiveTimer::cancel() {
  clock_->waiting_.erase(this);
  fired_ = false;
  timer_.cancel();
}

}  // namespace korvane::live
