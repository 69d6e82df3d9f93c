// Token buckets: the bound on how often one caller may do something. A bucket holds up to
// `burst` tokens and gains `rate_per_s` tokens a second; each action takes one. So a caller
// may act `burst` times at once (a client catching up after a network stall), and then
// at the rate. A rate of 0 means no limit.
//
// Times are seconds on a monotonic clock, passed in by the caller (tests drive them).
// Not thread-safe: each bucket and each KeyedBuckets belongs to the event-loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvane {

struct BucketLimit {
  double rate_per_s = 0.0;  // 0: no limit
  double burst = 1.0;       // at least one token is always allowed to accumulate

  bool unlimited() const { return rate_per_s <= 0.0; }
  // `count` actions per `period_s` seconds, all of them at once at most.
  static BucketLimit per_period(double count, double period_s) {
    return count <= 0.0 ? BucketLimit{} : BucketLimit{count / period_s, count};
  }
};

// One bucket; the limit is passed to each call so that a bucket stays two numbers (live
// riders carry one each).
class TokenBucket {
 public:
  TokenBucket() = default;

  // Takes a token when one is there (always true without a limit).
  bool try_take(const BucketLimit& limit, double now);
  // Gives back a token taken for an action that did not happen.
  void refund(const BucketLimit& limit);
  // Seconds until the next token, 0 when one is there now.
  double wait_s(const BucketLimit& limit, double now) const;
  // Whether the bucket has refilled completely (it is then the same as a new one).
  bool full(const BucketLimit& limit, double now) const;

 private:
  double level(const BucketLimit& limit, double now) const;

  double spent_ = 0.0;  // tokens missing at `stamp_`; a new bucket is full
  double stamp_ = 0.0;
};

// Buckets by key (an account, a client address), at most `max_keys` of them: full buckets
// are dropped first, then the longest idle ones, so the map cannot grow with the number of
// callers.
class KeyedBuckets {
 public:
  explicit KeyedBuckets(BucketLimit limit, std::size_t max_keys = 65536) : limit_(limit), max_keys_(max_keys) {}

  const BucketLimit& limit() const { return limit_; }
  // No value when a token was taken; otherwise the seconds to wait for one.
  std::optional<double> take(std::string_view key, double now);
  // Whether `key` would get a token now, without taking it.
  bool available(std::string_view key, double now) const;
  void refund(std::string_view key);
  std::size_t size() const { return buckets_.size(); }
  // Takes refused since construction (for the metrics).
  std::uint64_t refused() const { return refused_; }

 private:
  struct Entry {
    TokenBucket bucket;
    double used = 0.0;  // last take
  };
  void make_room(double now);

  BucketLimit limit_;
  std::size_t max_keys_;
  std::unordered_map<std::string, Entry> buckets_;
  std::uint64_t refused_ = 0;
};

// Seconds since an arbitrary start on the monotonic clock.
double monotonic_seconds();

}  // namespace korvane
