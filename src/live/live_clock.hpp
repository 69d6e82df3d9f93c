// The clock live riding runs on: monotonic seconds for ride timing (a ride's duration, the
// idle check, the snapshot rate) and the waits measured in them (reconnect grace periods,
// the idle-timeout task's checkpoints). The server runs on the machine's steady clock;
// tests hand a manual clock to the live service's settings and move time forward
// themselves, so that grace and idle behaviour is tested without waiting
// (docs/architecture.md#time).
//
// Everything here runs on the event loop thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <set>

namespace korvane::live {

class LiveTimer;

class LiveClock {
 public:
  // The machine's steady clock.
  static std::shared_ptr<LiveClock> steady();
  // A clock that stands still until advance() moves it.
  static std::shared_ptr<LiveClock> manual();

  double now() const;
  bool is_manual() const { return manual_; }
  // A manual clock moves `seconds` forward and ends the waits that are then due.
  void advance(double seconds);

 private:
  friend class LiveTimer;
  explicit LiveClock(bool manual) : manual_(manual) {}

  bool manual_;
  double manual_now_ = 1000.0;
  std::set<LiveTimer*> waiting_;  // timers of a manual clock with a deadline ahead
};

// One wait on a LiveClock at a time. The deadline is set without awaiting, so whoever sees
// the effect of setting it can advance a manual clock past it.
class LiveTimer {
 public:
  LiveTimer(std::shared_ptr<LiveClock> clock, boost::asio::any_io_executor executor);
  ~LiveTimer();
  LiveTimer(const LiveTimer&) = delete;
  LiveTimer& operator=(const LiveTimer&) = delete;

  void expires_after(double seconds);
  // True when the deadline came, false when the wait was cancelled.
  boost::asio::awaitable<bool> wait();
  void cancel();

 private:
  friend class LiveClock;
  void fire();

  std::shared_ptr<LiveClock> clock_;
  boost::asio::steady_timer timer_;
  double deadline_ = 0.0;
  bool fired_ = false;
};

}  // namespace korvane::live
