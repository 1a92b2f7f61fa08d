// Waiting in tests for something that another process or thread brings about.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>
#include <type_traits>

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

// What a peer records on a thread or in a process of its own (a pairing peer's
// reports, an HTTPS peer's requests, the fake phone's calls) lags behind what
// the program saw of it. Reads it through `read` until `expected` holds of the
// reading or `timeout` has passed, and returns the last reading: the test
// compares that with what it expects, so a peer that is late shows what it had.
template <class Read, class Expected>
  requires std::is_invocable_r_v<bool, Expected&, const std::invoke_result_t<Read&>&>
std::invoke_result_t<Read&> wait_for_reports(Read read, Expected expected,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto reading = read();
  while (!expected(reading) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reading = read();
  }
  return reading;
}

// The same, until the reading holds at least `count` entries.
template <class Read>
std::invoke_result_t<Read&> wait_for_reports(Read read, std::size_t count,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return wait_for_reports(
      read, [count](const auto& reading) { return reading.size() >= count; }, timeout);
}

}  // namespace zorv::test
