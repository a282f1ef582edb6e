#pragma once
// Waiting in a test for a condition that another thread brings about: polled, within a bound that only
// catches a hang, so a slow machine never turns a pass into a failure.

#include <chrono>
#include <functional>
#include <thread>

namespace ostrel_test_support {

// Whether `condition` held within 10 s.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ostrel_test_support
