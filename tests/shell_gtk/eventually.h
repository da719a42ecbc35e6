#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vandrel::shell::test {

// Polls `condition` until it holds or the deadline has passed. Worker thread.
inline bool eventually(const std::function<bool()>& condition, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vandrel::shell::test
