/*
 * Turns journal records into JSON events and posts them over HTTPS from a detached thread.
 * Analytics::start prepares the endpoint, installation id and client, then hands them to
 * send_loop; track builds events on the recording thread and puts them in the EventQueue without
 * waiting for room. The two sides share only that queue and the DailyActive mark, each with its
 * own mutex. The mark is set when the daily event is queued and cleared again if sending fails, so
 * a later record can retry. Destroying Analytics closes the queue, which ends the loop once it is
 * drained.
 */
#include "analytics/analytics.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "build_settings.hpp"
#include "base/text.hpp"
#include "net/url.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/target.hpp"

namespace zorv {

namespace {

constexpr std::string_view daily_active_name = "assistant_daily_active";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each pair of digits makes one byte, so "4f" gives 4 * 16 + 15 = 79. A character outside the hex
// digits comes back as -1 and rejects the whole text.
std::optional<Uuid> parse_digits(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  Uuid out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Rejects both a missing hyphen at the four places and a stray one elsewhere, which leaves
    // exactly 32 characters for parse_digits.
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) digits.push_back(text[i]);
  }
  return parse_digits(digits);
}

void write_stderr_line(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  // A line that cannot be written is skipped.
  static_cast<void>(std::fwrite(out.data(), 1, out.size(), stderr));
  static_cast<void>(std::fflush(stderr));
}

std::int64_t system_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Reads analytics-id, or writes a new one when it cannot be read.
std::optional<Uuid> installation_id(const std::filesystem::path& data_dir, const platform::FolderSynced& synced) {
  const auto path = data_dir / "analytics-id";
  auto content = platform::read_whole_file(path);
  // Content that is not valid UTF-8 counts as unreadable and is replaced below; valid text, even
  // when empty, is final and goes to parse_uuid.
  if (content && text::is_valid_utf8(*content)) {
    // A file that is there but holds no UUID keeps reporting off until mended.
    return parse_uuid(text::trim(*content));
  }
  if (!platform::create_private_folders(data_dir)) return std::nullopt;
  std::string digits;
  try {
    digits = platform::random_hex(16);
  } catch (...) {
    return std::nullopt;
  }
  // Bytes are needed because the next steps overwrite single bits: a byte 6 of 0xA7 becomes 0x47,
  // and a byte 8 of 0xC5 becomes 0x85.
  auto bytes = parse_digits(digits);
  if (!bytes) return std::nullopt;
  (*bytes)[6] = static_cast<std::uint8_t>(((*bytes)[6] & 0x0F) | 0x40);  // version 4
  (*bytes)[8] = static_cast<std::uint8_t>(((*bytes)[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string written = format_uuid(*bytes);
  // Written beside it and renamed over it, so that a crash or a full disk
  // leaves the old file or none, never an empty one (which would keep
  // reporting off for good).
  auto pending = path;
  pending += ".pending";
  auto file = platform::WritableFile::open(pending, platform::WritableFile::Mode::create_fresh);
  if (!file) return std::nullopt;
  // Synced before the rename, so the final name does not come to stand for data still unwritten.
  // The file is closed on success and failure alike, before it is renamed or removed.
  const bool stored = file->write_all(written) && file->sync();
  file->close();
  if (!stored || !platform::rename_and_sync_folder(pending, path, synced)) {
    std::error_code ec;
    std::filesystem::remove(pending, ec);
    return std::nullopt;
  }
  return parse_uuid(written);
}

}  // namespace

// ---- queue

bool EventQueue::try_send(UsageEvent event) {
  {
    std::lock_guard lock(mutex_);
    // With 64 events waiting, the 65th is refused rather than blocking the recording thread.
    if (closed_ || receiver_gone_ || events_.size() >= capacity) return false;
    events_.push_back(std::move(event));
  }
  // Notified after the lock is released, so the woken receiver does not run straight into a held
  // mutex.
  ready_.notify_one();
  return true;
}

std::optional<UsageEvent> EventQueue::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !events_.empty() || closed_; });
  // Emptiness decides, not closed_: events queued before close() still come out, and none is
  // returned only when closed and drained.
  if (events_.empty()) return std::nullopt;
  UsageEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::optional<UsageEvent> EventQueue::try_receive() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  UsageEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void EventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Wakes a receiver waiting on an empty queue; without it send_loop would never see the close.
  ready_.notify_all();
}

void EventQueue::detach_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  events_.clear();
}

// ---- identifiers

std::optional<Uuid> parse_uuid(std::string_view text) {
  // The length selects the form: 32 bare, 36 hyphenated, 38 with braces, 45 with the
  // nine-character prefix. Empty text fits none of them.
  if (text.size() == 32) return parse_digits(text);
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36));
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == urn.size() + 36 && text::equal_ignoring_ascii_case(text.substr(0, urn.size()), urn)) {
    return parse_hyphenated(text.substr(urn.size()));
  }
  return std::nullopt;
}

std::string format_uuid(const Uuid& uuid) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[uuid[i] >> 4]);
    out.push_back(digits[uuid[i] & 15]);
  }
  return out;
}

std::string format_client_id(const Uuid& uuid) {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // The first byte ends up most significant. If bytes 7 and 15 are 1 and 2 and the rest are
    // zero, the result is "1.2".
    high = (high << 8) | uuid[i];
    low = (low << 8) | uuid[8 + i];
  }
  return std::to_string(high) + "." + std::to_string(low);
}

// ---- events

std::uint64_t utc8_day(std::uint64_t time) {
  // Unsigned arithmetic: wraps for times within 8 hours of the largest value.
  return (time + 28800) / 86400;
}

UsageEvent build_event(const Record& entry, std::string_view name) {
  constexpr std::uint64_t million = 1'000'000;
  // Saturates instead of wrapping: times above 18446744073709 seconds give the largest value,
  // while 1700000000 gives 1700000000000000.
  const std::uint64_t micros = entry.time > std::numeric_limits<std::uint64_t>::max() / million
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : entry.time * million;
  UsageEvent event = nlohmann::json::object();
  event["name"] = std::string(name);
  event["operation"] = entry.operation;
  event["result"] = entry.result;
  event["code"] = entry.code;
  event["stage"] = entry.stage;
  event["duration_ms"] = entry.duration_ms;
  event["timestamp_micros"] = micros;
  return event;
}

std::string build_body(std::string_view client_id, std::uint64_t session_id, const UsageEvent& event) {
  // A missing key becomes null, so the body keeps the same set of keys for every event.
  const auto member = [&](const char* key) -> nlohmann::json {
    auto it = event.find(key);
    return it == event.end() ? nlohmann::json(nullptr) : *it;
  };
  nlohmann::json params = nlohmann::json::object();
  params["app_id"] = "zorv-assistant";
  params["app_version"] = build::version;
  params["arch"] = std::string(platform::arch_name);
  params["duration_ms"] = member("duration_ms");
  params["engagement_time_msec"] = 1;
  params["error_code"] = member("code");
  params["operation"] = member("operation");
  params["os"] = std::string(platform::os_name);
  params["result"] = member("result");
  params["session_id"] = session_id;
  params["stage"] = member("stage");
  nlohmann::json body = nlohmann::json::object();
  body["client_id"] = std::string(client_id);
  body["events"] = nlohmann::json::array({nlohmann::json{{"name", member("name")}, {"params", std::move(params)}}});
  body["timestamp_micros"] = member("timestamp_micros");
  // std::map keeps the keys in byte order; dump() is compact.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void release_daily_mark(DailyActive& daily, const UsageEvent& event, bool succeeded) {
  if (succeeded) return;
  const auto name = event.find("name");
  if (name == event.end() || !name->is_string() || name->get_ref<const std::string&>() != daily_active_name) return;
  const auto stamp = event.find("timestamp_micros");
  if (stamp == event.end() || !stamp->is_number_unsigned()) return;
  // Recomputes the day from the event itself: 1700000000000000 is second 1700000000, and
  // (1700000000 + 28800) / 86400 is day 19676.
  const std::uint64_t day = utc8_day(stamp->get<std::uint64_t>() / 1'000'000);
  std::lock_guard lock(daily.mutex);
  if (daily.poisoned) return;
  // If track has meanwhile marked a newer day, say 19677, a late failure for 19676 leaves that
  // mark alone.
  if (daily.day == day) daily.day.reset();
}

// ---- sender

void send_loop(AnalyticsWorker worker) {
  const auto write = worker.write_line ? worker.write_line : write_stderr_line;
  while (auto event = worker.queue->receive()) {
    // Stays false when anything below throws before a status is judged, so the daily mark is
    // released then too.
    bool succeeded = false;
    try {
      net::Request request;
      request.method = "POST";
      request.url = worker.endpoint;
      request.headers = {{"Content-Type", "application/json"}};
      request.body = build_body(worker.client_id, worker.session_id, *event);
      request.timeout = worker.timeout;
      // Only the status is read; the body stays unread.
      net::StreamHandlers handlers;
      handlers.on_head = [](const net::ResponseHead&) { return net::StreamHandlers::Next::stop; };
      auto reply = worker.client.stream(request, handlers);
      std::optional<long> status;
      if (reply) {
        status = reply->status;
      } else if (reply.error().head) {
        // An exchange can end in an error after the head has arrived; its status still counts as
        // the outcome.
        status = reply.error().head->status;
      }
      const auto name_it = event->find("name");
      const std::string name = (name_it == event->end() ? nlohmann::json(nullptr) : *name_it)
                                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      if (status) {
        // Set before the log line is written, so a throwing write_line after a 2xx status does not
        // release the daily mark.
        succeeded = *status >= 200 && *status <= 299;
        write("analytics event=" + name + " status=" + std::to_string(*status));
      } else {
        write("analytics event=" + name + " send_failed");
      }
    } catch (...) {
      // A failure to build or log one event loses that event only.
    }
    release_daily_mark(*worker.daily, *event, succeeded);
  }
  // From here on try_send returns false, so track cannot mark a day for an event nobody will send.
  worker.queue->detach_receiver();
}

// ---- handle

AnalyticsConfig AnalyticsConfig::from_build_settings() {
  AnalyticsConfig config;
  config.host = build::analytics_host;
  config.measurement_id = build::analytics_measurement_id;
  config.api_secret = build::analytics_api_secret;
  config.extra_ca_bundle = build::tls_ca_bundle;
  return config;
}

std::shared_ptr<Analytics> Analytics::start(const std::filesystem::path& data_dir) {
  return start(data_dir, AnalyticsConfig::from_build_settings());
}

std::shared_ptr<Analytics> Analytics::start(const std::filesystem::path& data_dir, AnalyticsConfig config) {
  try {
    // Being defined is enough, even with an empty value. Tested first, so that a run with
    // reporting off creates no analytics-id file.
    if (std::getenv("ANALYTICS_OFF") != nullptr) return nullptr;

    auto url = net::Url::parse("https://" + config.host + "/mp/collect");
    if (!url || !url->append_query("measurement_id", config.measurement_id) ||
        !url->append_query("api_secret", config.api_secret)) {
      return nullptr;
    }

    // Comes after the URL is built, so a host that does not parse leaves no id file behind.
    const auto uuid = installation_id(data_dir, config.folder_synced);
    if (!uuid) return nullptr;

    const std::int64_t now = config.clock ? config.clock() : system_seconds();
    // The start time becomes the unsigned session id below; a negative one would wrap to a huge
    // number.
    if (now < 0) return nullptr;

    auto client = net::HttpsClient::make(net::ClientOptions{config.extra_ca_bundle});
    if (!client) return nullptr;

    auto queue = std::make_shared<EventQueue>();
    auto daily = std::make_shared<DailyActive>();
    AnalyticsWorker worker{url->text(),
                           format_client_id(*uuid),
                           queue,
                           std::move(*client),
                           daily,
                           static_cast<std::uint64_t>(now),
                           config.timeout,
                           std::move(config.write_line)};
    // The thread owns shares of the queue and the mark, so it can outlive the Analytics object.
    // send_loop takes the worker by value, which destroys the HTTPS client before end() is called.
    std::thread([worker = std::move(worker), end = std::move(config.on_sender_end)]() mutable {
      send_loop(std::move(worker));
      if (end) end();
    }).detach();
    return std::make_shared<Analytics>(std::move(queue), std::move(daily));
  } catch (...) {
    return nullptr;
  }
}

// Does not wait for the sender; events still queued are sent only while the process lives.
Analytics::~Analytics() { queue_->close(); }

void Analytics::track(const Record& entry) {
  try {
    if (!entry.is_known()) return;
    if (entry.operation == "app_active") {
      // Held across the test, the send and the marking: two threads cannot both queue the same
      // day, and a sender that fails quickly cannot release the mark before it is set.
      std::lock_guard lock(daily_->mutex);
      if (daily_->poisoned) return;
      try {
        const std::uint64_t day = utc8_day(entry.time);
        if (daily_->day == day) return;
        // Marked only when queued; after a full queue the next app_active record of that day tries
        // again.
        if (queue_->try_send(build_event(entry, daily_active_name))) daily_->day = day;
      } catch (...) {
        // Turns off daily events for the rest of the run, since track and release_daily_mark both
        // return early on it; other events continue.
        daily_->poisoned = true;
        throw;
      }
      return;
    }
    // An operation "pair" is sent as "assistant_pair". The result is ignored, so a full queue
    // drops the event silently.
    queue_->try_send(build_event(entry, "assistant_" + entry.operation));
  } catch (...) {
    // Usage reporting never fails its caller; the event is lost.
  }
}

}  // namespace zorv
