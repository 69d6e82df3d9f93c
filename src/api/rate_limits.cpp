/*
 * Turns a keyed token bucket's refusal into a thrown 429 answer with a Retry-After header.
 */
#include "api/rate_limits.hpp"

#include "http/message.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace korvane {

void refuse_for(double wait_s, std::string_view detail) {
  // The wait is rounded up and never goes below 1: a wait of 0.2 s gives 1, and 2.3 s gives 3.
  const auto seconds = static_cast<long long>(std::max(1.0, std::ceil(wait_s)));
  throw http::HttpError(429, std::string(detail), {{"Retry-After", std::to_string(seconds)}});
}

void take_or_refuse(KeyedBuckets& buckets, std::string_view key, std::string_view detail) {
  if (const auto wait = buckets.take(key, monotonic_seconds())) refuse_for(*wait, detail);
}

}  // namespace korvane
