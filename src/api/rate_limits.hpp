// The answer past a rate limit: 429 with `detail` and a Retry-After header (whole seconds,
// at least 1) saying when the next attempt can pass.
#pragma once

#include "common/token_bucket.hpp"

#include <string_view>

namespace korvane {

// Takes a token of `key` (an account, a client address), or throws the 429 answer.
void take_or_refuse(KeyedBuckets& buckets, std::string_view key, std::string_view detail);

// The 429 answer for a wait of `wait_s` seconds.
[[noreturn]] void refuse_for(double wait_s, std::string_view detail);

inline constexpr std::string_view kTooManyDevices = "Too many new devices from this address; try again later";
inline constexpr std::string_view kTooManyImports = "Too many route imports; try again later";
inline constexpr std::string_view kTooManyFeedback = "Too much feedback; try again later";

}  // namespace korvane
