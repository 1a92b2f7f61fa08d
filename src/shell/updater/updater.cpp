/*
 * Finds, downloads and installs a newer release of the running program. A check asks the
 * configured endpoints in turn and turns an offer into an UpdateRecord, which carries the state
 * between calls. A download streams the file into memory and hands it to the record only once its
 * signature verifies; an installation verifies those bytes again and replaces the executable. So a
 * download has to succeed before an installation has anything to work on. The record's mutex
 * covers the downloaded release only; the other fields are filled in before the check returns the
 * record.
 */
#include "shell/updater/updater.hpp"

#include <algorithm>
#include <span>

#include "shell/updater/endpoint.hpp"
#include "shell/updater/install.hpp"

namespace zorv::updater {
namespace {

// Folds only A to Z and ignores the locale, which is how HTTP header names compare.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Accepts the characters HTTP allows in a header name. Spaces, colons and line breaks are outside
// the set, so a name cannot run into its value or into another header.
bool is_token(std::string_view name) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

// A line break in a value could end the header line early and begin another. An empty value
// passes.
bool is_field_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

AppError refusal(std::string message) { return AppError::new_("invalid_input", "validation", message, false); }

// Borrows the string's memory, so the string must outlive the span and stay unchanged meanwhile.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Result<void> positive(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return fail(refusal("时限必须大于 0"));
  return {};
}

}  // namespace

AppError transport_error(const net::Error& error) {
  switch (error.kind) {
    case net::ErrorKind::timeout:
      return AppError::new_("network_unreachable", "connect", "更新服务器未在时限内答复", true);
    case net::ErrorKind::tls:
      return AppError::new_("network_unreachable", "connect", "无法与更新服务器建立可信连接", true);
    case net::ErrorKind::invalid_request:
      return refusal("更新请求无效");
    case net::ErrorKind::setup:
      return AppError::new_("unexpected", "connect", "无法准备更新请求", false);
    // Kinds without a case of their own are reported as a failure to connect.
    default:
      return AppError::new_("network_unreachable", "connect", "无法连接更新服务器", true);
  }
}

// The keys "date" and "body" are present even when the offer had neither; they are then null.
nlohmann::json UpdateInfo::to_json(std::uint32_t rid) const {
  nlohmann::json out = nlohmann::json::object();
  out["rid"] = rid;
  out["current_version"] = current_version;
  out["version"] = version;
  out["date"] = date ? nlohmann::json(*date) : nlohmann::json(nullptr);
  out["body"] = notes ? nlohmann::json(*notes) : nlohmann::json(nullptr);
  out["raw_json"] = raw;
  return out;
}

nlohmann::json DownloadEvent::to_json() const {
  switch (kind) {
    case Kind::started:
      return {{"event", "started"},
              {"content_length", content_length ? nlohmann::json(*content_length) : nlohmann::json(nullptr)}};
    case Kind::progress:
      return {{"event", "progress"}, {"chunk_length", chunk_length}};
    case Kind::finished:
      // Leaves the switch for the shared return below, so every path through the function returns
      // a value.
      break;
  }
  return {{"event", "finished"}};
}

Result<std::shared_ptr<Updater>> Updater::make(Settings settings) {
  auto key = parse_public_key_base64(settings.pubkey);
  if (!key) return fail(key.error());
  const auto current = Version::parse(settings.current_version);
  if (!current) return fail(refusal("当前版本不是语义化版本"));
  auto client = net::HttpsClient::make(settings.client);
  if (!client) return fail(transport_error(client.error()));
  // The settings are moved only now, after the key, the version and the client options have been
  // read from them.
  return std::make_shared<Updater>(std::move(settings), *key, *current, std::move(*client));
}

Updater::Updater(Settings settings, PublicKey key, Version current, net::HttpsClient client)
    : settings_(std::move(settings)), key_(key), current_(std::move(current)), client_(std::move(client)) {}

Result<std::optional<ReleaseOffer>> Updater::check_one(const std::string& endpoint_template,
                                                       const std::vector<net::Header>& headers,
                                                       std::chrono::milliseconds timeout) const {
  auto url = expand_endpoint(endpoint_template, settings_.current_version);
  if (!url) return fail(url.error());

  std::string body;
  bool too_long = false;
  net::StreamHandlers handlers;
  // The body is read whatever the status, because parse_check_reply gets both and decides what
  // they mean.
  handlers.on_head = [](const net::ResponseHead&) { return net::StreamHandlers::Next::read_body; };
  handlers.on_chunk = [&](std::string_view chunk) {
    // Checked before appending, so the body never grows past the limit; a reply of exactly
    // max_reply_bytes still passes.
    if (body.size() + chunk.size() > settings_.max_reply_bytes) {
      too_long = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  const auto reply = client_.stream({.method = "GET", .url = *url, .headers = headers, .body = {}, .timeout = timeout},
                                    handlers);
  // Looked at before the stream's own result, so that the reason found here wins over whatever the
  // stopped stream returns.
  if (too_long) return fail(refusal("更新服务器的答复过长"));
  if (!reply) return fail(transport_error(reply.error()));
  return parse_check_reply(reply->status, body, current_);
}

bool UpdateRecord::downloaded() const {
  std::lock_guard lock(mutex_);
  return release_ != nullptr;
}

// Drops only the record's share of the data. An installation that has already copied the pointer
// keeps the bytes alive until it ends.
void UpdateRecord::free_release() {
  std::lock_guard lock(mutex_);
  release_.reset();
}

Result<std::shared_ptr<UpdateRecord>> Updater::check(const std::vector<net::Header>& given,
                                                     std::chrono::milliseconds timeout) const {
  if (auto ok = positive(timeout); !ok) return fail(ok.error());
  std::vector<net::Header> headers;
  for (const auto& header : given) {
    if (!is_token(header.name) || !is_field_value(header.value)) return fail(refusal("请求头无效：" + header.name));
    // The replacement goes to the end of the list: X-A: 1, B: 2, x-a: 3 leaves B: 2, x-a: 3.
    std::erase_if(headers, [&](const net::Header& h) { return same_name(h.name, header.name); });
    headers.push_back(header);
  }
  if (settings_.endpoints.empty()) return fail(refusal("未配置更新地址"));

  // Each endpoint in turn; the first that answers decides.
  Result<std::optional<ReleaseOffer>> found = std::optional<ReleaseOffer>{};
  for (const auto& endpoint : settings_.endpoints) {
    // Having no update is an answer too and ends the loop. Only an error moves on to the next
    // endpoint, and each failure overwrites the one before, so the caller sees the last endpoint's
    // error if all fail.
    found = check_one(endpoint, headers, timeout);
    if (found) break;
  }
  if (!found) return fail(found.error());
  if (!found->has_value()) return std::shared_ptr<UpdateRecord>{};

  auto record = std::make_shared<UpdateRecord>();
  record->offer_ = std::move(**found);
  record->headers_ = std::move(headers);
  record->info_.current_version = settings_.current_version;
  // Read from the record's offer, because the one in found has been moved from.
  record->info_.version = record->offer_.version;
  record->info_.date = record->offer_.pub_date;
  record->info_.notes = record->offer_.notes;
  record->info_.raw = record->offer_.raw;
  return record;
}

// The view points into the record's offer, so the record must outlive its use. With none, verify
// leaves out the version check.
std::optional<std::string_view> Updater::required_version(const UpdateRecord& record) const {
  if (!settings_.require_signed_version) return std::nullopt;
  return record.offer_.version;
}

Result<void> Updater::download(UpdateRecord& record, const ProgressListener& listener,
                               std::chrono::milliseconds timeout) const {
  // Checked before the release is freed, so a bad timeout leaves an earlier download in place. Any
  // later failure leaves the record with no release.
  if (auto ok = positive(timeout); !ok) return fail(ok.error());
  // A new download replaces whatever an earlier one kept.
  record.free_release();

  const auto report = [&](DownloadEvent event) {
    if (listener) listener(event);
  };
  auto data = std::make_shared<std::string>();
  std::optional<std::uint64_t> announced;
  bool started = false;
  // Set by the handlers when they stop the transfer themselves, to carry the reason out past the
  // stream call.
  std::optional<AppError> refused;
  net::StreamHandlers handlers;
  handlers.on_head = [&](const net::ResponseHead& head) {
    if (head.status != 200) {
      refused = AppError::new_("network_unreachable", "connect", "更新服务器答复了状态 " + std::to_string(head.status),
                               true);
      return net::StreamHandlers::Next::stop;
    }
    if (head.content_length && *head.content_length > settings_.max_release_bytes) {
      refused = refusal("更新文件过大");
      return net::StreamHandlers::Next::stop;
    }
    announced = head.content_length;
    // The announced length is within max_release_bytes here, so the server's number cannot reserve
    // more memory than the limit allows.
    if (announced) data->reserve(static_cast<std::size_t>(*announced));
    return net::StreamHandlers::Next::read_body;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    // Needed besides the check of the announced length, since a server may announce none.
    if (data->size() + chunk.size() > settings_.max_release_bytes) {
      refused = refusal("更新文件过大");
      return false;
    }
    if (!started) {
      started = true;
      report({DownloadEvent::Kind::started, announced, 0});
    }
    data->append(chunk);
    report({DownloadEvent::Kind::progress, std::nullopt, chunk.size()});
    return true;
  };
  const auto reply = client_.stream(
      {.method = "GET", .url = record.offer_.url, .headers = record.headers_, .body = {}, .timeout = timeout},
      handlers);
  // The handlers' own reason comes first; the stream's result after a stop would say less about
  // the cause.
  if (refused) return fail(*refused);
  if (!reply) return fail(transport_error(reply.error()));
  if (announced && data->size() != *announced) {
    return fail(AppError::new_("network_unreachable", "connect", "更新文件下载不完整", true));
  }
  // With an empty body no chunk arrived and nothing was reported yet; this keeps started ahead of
  // finished.
  if (!started) report({DownloadEvent::Kind::started, announced, 0});
  // Finished means that all bytes have arrived, not that they are accepted: the verification below
  // can still fail the call.
  report({DownloadEvent::Kind::finished, std::nullopt, 0});

  if (auto verified = verify(key_, record.offer_.signature, bytes(*data), required_version(record)); !verified) {
    return fail(verified.error());
  }
  // Locked only for the handover, so a long transfer or verification does not block downloaded()
  // or free_release().
  std::lock_guard lock(record.mutex_);
  record.release_ = std::move(data);
  return {};
}

Result<void> Updater::install(const UpdateRecord& record) const {
  std::shared_ptr<const std::string> data;
  {
    // Copies the pointer under the lock and works on the copy, so a release freed meanwhile
    // neither blocks nor pulls the bytes away.
    std::lock_guard lock(record.mutex_);
    data = record.release_;
  }
  if (!data) return fail(refusal("更新尚未下载"));
  if (auto verified = verify(key_, record.offer_.signature, bytes(*data), required_version(record)); !verified) {
    return fail(verified.error());
  }
  if (settings_.executable.empty()) return fail(AppError::new_("unexpected", "validation", "找不到正在运行的程序", false));
  return replace_executable(bytes(*data), settings_.executable);
}

}  // namespace zorv::updater
