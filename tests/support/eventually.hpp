// Waiting on a condition instead of waiting for time to pass.
#pragma once

#include <chrono>
#include <thread>

namespace korvane::testing {

// Polls `condition` until it holds or the deadline passes; whether it held.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace korvane::testing
