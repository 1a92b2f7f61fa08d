// Usage reporting: journal entries become anonymous usage events, queued
// without waiting and sent one by one to the analytics measurement endpoint.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/journal.hpp"
#include "diagnostics/record.hpp"
#include "net/https_client.hpp"
#include "platform/files.hpp"

namespace zorv {

// One queued event: name, operation, result, code, stage, duration_ms, timestamp_micros.
using UsageEvent = nlohmann::json;

using Uuid = std::array<std::uint8_t, 16>;

// The day for which the daily-active event was queued in this run.
struct DailyActive {
  std::mutex mutex;
  std::optional<std::uint64_t> day;  // guarded by mutex
  bool poisoned = false;             // guarded by mutex; set when a holder failed inside
};

// The bounded channel between the recording threads and the sender.
class EventQueue {
 public:
  static constexpr std::size_t capacity = 64;

  // Never waits: false when the queue is full or closed (the event is dropped).
  bool try_send(UsageEvent event);
  // Waits for the next event; none once the queue is closed and empty.
  std::optional<UsageEvent> receive();
  // The next event if one is waiting; never waits.
  std::optional<UsageEvent> try_receive();
  // The sending end is gone.
  void close();
  // The receiving end is gone: later sends fail.
  void detach_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<UsageEvent> events_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// Where and how events go. Production takes everything from the build settings;
// tests point it at a local peer.
struct AnalyticsConfig {
  std::string host;  // host name, optionally with ":port"
  std::string measurement_id;
  std::string api_secret;
  std::string extra_ca_bundle;
  std::chrono::milliseconds timeout{5000};
  // Receives each outcome line, without its line feed (default: standard error).
  std::function<void(std::string_view line)> write_line;
  // Seconds since 1970, may be negative (default: the system clock).
  std::function<std::int64_t()> clock;
  // Called as the sender's very last step, once its HTTPS client is gone
  // (tests wait for it so that no sender outlives them).
  std::function<void()> on_sender_end;
  // Called with the folder once a new installation id's name is synced there.
  platform::FolderSynced folder_synced;

  static AnalyticsConfig from_build_settings();
};

class Analytics final : public UsageReporter {
 public:
  // Starts usage reporting for this run, or gives nullptr when it is off
  // (ANALYTICS_OFF defined, no installation id, clock before 1970, no client).
  static std::shared_ptr<Analytics> start(const std::filesystem::path& data_dir);
  static std::shared_ptr<Analytics> start(const std::filesystem::path& data_dir, AnalyticsConfig config);

  // Queues the entry's usage event; never waits, never fails.
  void track(const Record& entry) override;

  // Closes the sending end; the sender finishes the queued events and ends.
  ~Analytics() override;

  Analytics(std::shared_ptr<EventQueue> queue, std::shared_ptr<DailyActive> daily)
      : queue_(std::move(queue)), daily_(std::move(daily)) {}
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

 private:
  std::shared_ptr<EventQueue> queue_;
  std::shared_ptr<DailyActive> daily_;
};

// (time + 28800) / 86400: days since 1970-01-01 in UTC+8.
std::uint64_t utc8_day(std::uint64_t time);
UsageEvent build_event(const Record& entry, std::string_view name);

// The four text forms: 32 digits, hyphenated, braced, and after "urn:uuid:".
std::optional<Uuid> parse_uuid(std::string_view text);
std::string format_uuid(const Uuid& uuid);  // hyphenated, lower case
// The two big-endian 64-bit halves in decimal, joined by ".".
std::string format_client_id(const Uuid& uuid);

// The request body of one event: compact JSON with keys in byte order.
std::string build_body(std::string_view client_id, std::uint64_t session_id, const UsageEvent& event);

// The sender task's state. `endpoint` carries the API secret in its query: it
// is never printed.
struct AnalyticsWorker {
  std::string endpoint;
  std::string client_id;
  std::shared_ptr<EventQueue> queue;
  net::HttpsClient client;
  std::shared_ptr<DailyActive> daily;
  std::uint64_t session_id = 0;
  std::chrono::milliseconds timeout{5000};
  std::function<void(std::string_view line)> write_line;
};

// Sends the queued events one at a time until the queue is closed and empty.
void send_loop(AnalyticsWorker worker);

// After a failed daily-active event, clears the mark if it still holds that event's day.
void release_daily_mark(DailyActive& daily, const UsageEvent& event, bool succeeded);

}  // namespace zorv
