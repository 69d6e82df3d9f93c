#include "common/token_bucket.hpp"

#include <algorithm>
#include <chrono>

namespace korvane {

double TokenBucket::level(const BucketLimit& limit, double now) const {
  const double burst = std::max(1.0, limit.burst);
  const double elapsed = std::max(0.0, now - stamp_);
  return std::min(burst, burst - spent_ + elapsed * limit.rate_per_s);
}

bool TokenBucket::try_take(const BucketLimit& limit, double now) {
  if (limit.unlimited()) return true;
  const double tokens = level(limit, now);
  if (tokens < 1.0) return false;
  spent_ = std::max(1.0, limit.burst) - (tokens - 1.0);
  stamp_ = now;
  return true;
}

void TokenBucket::refund(const BucketLimit& limit) {
  if (limit.unlimited()) return;
  spent_ = std::max(0.0, spent_ - 1.0);
}

double TokenBucket::wait_s(const BucketLimit& limit, double now) const {
  if (limit.unlimited()) return 0.0;
  const double tokens = level(limit, now);
  return tokens >= 1.0 ? 0.0 : (1.0 - tokens) / limit.rate_per_s;
}

bool TokenBucket::full(const BucketLimit& limit, double now) const {
  return limit.unlimited() || level(limit, now) >= std::max(1.0, limit.burst);
}

std::optional<double> KeyedBuckets::take(std::string_view key, double now) {
  if (limit_.unlimited()) return std::nullopt;
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) {
    make_room(now);
    it = buckets_.emplace(std::string(key), Entry{}).first;
    it->second.bucket = TokenBucket();
  }
  Entry& entry = it->second;
  if (!entry.bucket.try_take(limit_, now)) {
    ++refused_;
    return entry.bucket.wait_s(limit_, now);
  }
  entry.used = now;
  return std::nullopt;
}

bool KeyedBuckets::available(std::string_view key, double now) const {
  if (limit_.unlimited()) return true;
  const auto it = buckets_.find(std::string(key));
  return it == buckets_.end() || it->second.bucket.wait_s(limit_, now) == 0.0;
}

void KeyedBuckets::refund(std::string_view key) {
  const auto it = buckets_.find(std::string(key));
  if (it != buckets_.end()) it->second.bucket.refund(limit_);
}

void KeyedBuckets::make_room(double now) {
  if (buckets_.size() < max_keys_) return;
  std::erase_if(buckets_, [&](const auto& item) { return item.second.bucket.full(limit_, now); });
  while (buckets_.size() >= max_keys_) {
    const auto idle = std::min_element(buckets_.begin(), buckets_.end(),
                                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    buckets_.erase(idle);
  }
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace korvane
