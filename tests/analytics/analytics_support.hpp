// Shared pieces of the usage-reporting tests: a line sink and a peer-bound config.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/analytics.hpp"
#include "support/https_peer.hpp"

namespace zorv::test {

// Collects the sender's outcome lines with the moment each was written.
struct Lines {
  // Guards the lines and both counts, which sender callbacks may change while a test waits.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> lines;
  // Senders started with this sink, and those that have ended.
  std::size_t senders = 0;
  std::size_t senders_ended = 0;

  // True once the ended senders have caught up with the started ones, at once if none was started;
  // false on timeout.
  bool wait_for_senders(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return senders_ended >= senders; });
  }

  // Waits for at least n lines in total, counting those already there, so a second wait needs the
  // running total and not the increase.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return lines.size() >= n; });
  }
  // Returns a copy, so a test can inspect the texts while senders go on writing.
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [text, when] : lines) out.push_back(text);
    return out;
  }
};

inline AnalyticsConfig config_for(const HttpsPeer& peer, std::shared_ptr<Lines> lines,
                                  std::int64_t now = 1765432100) {
  AnalyticsConfig config;
  config.host = peer.authority();
  config.measurement_id = "G-QJ4TW8KP2M";
  config.api_secret = "Kq7mPzL2vXw9-bNc4RtYhE";
  config.extra_ca_bundle = TestCa::shared().ca_cert.string();
  // The callbacks share ownership of the sink, so it stays alive as long as a sender holds the
  // config.
  config.write_line = [lines](std::string_view line) {
    {
      std::lock_guard lock(lines->mutex);
      lines->lines.emplace_back(std::string(line), std::chrono::steady_clock::now());
    }
    lines->changed.notify_all();
  };
  config.clock = [now] { return now; };
  {
    // Counted here, before a sender can run, so wait_for_senders cannot succeed early on 0 of 0.
    // Each config therefore stands for one sender; one whose end callback never runs leaves the
    // wait to time out.
    std::lock_guard lock(lines->mutex);
    ++lines->senders;
  }
  config.on_sender_end = [lines] {
    {
      std::lock_guard lock(lines->mutex);
      ++lines->senders_ended;
    }
    lines->changed.notify_all();
  };
  return config;
}

inline Record entry(std::uint64_t time, std::string operation, std::string result = "success",
                    std::string code = "ok", std::string stage = "complete", std::uint64_t duration = 0) {
  return Record{time, std::move(operation), std::move(result), std::move(code), std::move(stage), duration};
}

}  // namespace zorv::test
