// eventually(condition): waits, polling every few milliseconds, until a
// condition that another thread makes true holds; whether it did within the
// time. For tests whose outcome arrives on library threads; the time is a
// generous upper bound, never a measurement.
#pragma once

#include <chrono>
#include <thread>

namespace tesslet_test {

template <typename Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tesslet_test
