// Polling for tests that watch another process or thread reach a state.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace scree_testing {

// Polls `done` every 20 ms until it holds (true) or `timeout` has passed (false).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace scree_testing
