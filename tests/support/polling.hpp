// Waiting in tests for something that another process or thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace zorv::test {

// Polls `f` every 50 ms until it holds; false once `timeout` has passed.
template <class F>
bool eventually(F f, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace zorv::test
