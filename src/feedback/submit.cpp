/*
 * Sends one feedback report to the endpoint and returns its receipt, or a message for the user as
 * the error. submit_feedback reads and validates the request, checks the DSN and builds the
 * envelope before it makes a client, so rejected input causes no network traffic. The request key
 * becomes the event id, which travels in the envelope and must come back in the reply. During the
 * stream on_head may note a refusal and on_chunk gathers the body; the code after it reads both.
 */
#include "feedback/submit.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include "build_settings.hpp"
#include "feedback/envelope.hpp"
#include "feedback/request.hpp"
#include "base/text.hpp"
#include "net/https_client.hpp"
#include "net/url.hpp"

namespace zorv::feedback {

namespace {

constexpr std::string_view invalid_request = "反馈内容或日志格式不正确";
constexpr std::string_view bad_configuration = "反馈服务配置无效";
constexpr std::string_view no_client = "无法连接反馈服务";
constexpr std::string_view not_confirmed = "提交未确认，内容已保留。请检查网络后重试（会复用原提交编号）";
constexpr std::string_view too_frequent = "提交过于频繁，请稍后重试";
constexpr std::string_view unavailable = "反馈服务暂时无法接收，内容已保留，请稍后重试";
constexpr std::string_view unreadable_receipt = "接收结果无法确认，内容已保留，请重试";
constexpr std::string_view id_mismatch = "反馈编号不匹配，内容已保留，请重试";

// Copies the text, so a message put together in a temporary string may be passed.
std::unexpected<std::string> reject(std::string_view message) {
  return std::unexpected(std::string(message));
}

// Moves `i` past a run of digits and tells whether there was one; without any, `i` stays put.
bool digits(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

// The usual decimal grammar of a 64-bit float: [+-] (digits [. [digits]] | . digits)
// [(e|E) [+-] digits], or inf, infinity, nan in any case. No white space.
std::optional<double> read_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // from_chars accepts no leading plus, so the sign is taken off here and applied at the end. A
  // second sign, as in "+-5", then fails for want of a digit.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (text::equal_ignoring_ascii_case(body, "inf") || text::equal_ignoring_ascii_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (text::equal_ignoring_ascii_case(body, "nan")) return std::nan("");
  std::size_t i = 0;
  const bool whole = digits(body, i);
  bool fraction = false;
  if (i < body.size() && body[i] == '.') {
    ++i;
    fraction = digits(body, i);
  }
  // One side of the point needs a digit: "5." and ".5" pass, "." and an empty text don't.
  if (!whole && !fraction) return std::nullopt;
  bool exponent_negative = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exponent_negative = body[i] == '-';
      ++i;
    }
    if (!digits(body, i)) return std::nullopt;
  }
  // Anything left over makes the text no number, such as the second point in "1.2.3".
  if (i != body.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = exponent_negative ? 0.0 : HUGE_VAL;  // beyond the range: rounds to zero or infinity
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

bool visible_ascii_or_tab(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 32 && b <= 126))) return false;
  }
  return true;
}

constexpr std::size_t max_reply_body = 65536;

// Redirects are outside this range and so count as refusals in on_head.
bool is_2xx(long status) { return status >= 200 && status <= 299; }

}  // namespace

FeedbackConfig FeedbackConfig::from_build_settings() {
  FeedbackConfig config;
  config.dsn = build::feedback_dsn;
  config.extra_ca_bundle = build::tls_ca_bundle;
  config.endpoint_port = static_cast<std::uint16_t>(build::feedback_port);
  return config;
}

// Tells whether a rate-limit header covers feedback. Entries are separated by commas, and within
// one the colon ends the seconds and then the category list, itself split at semicolons. For
// "0:feedback, 60:error;feedback:org" the first entry is passed over for its 0 seconds; the second
// gives 60 and the categories "error;feedback", whose second item matches, so the result is true.
bool is_rate_limited(std::string_view value) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view raw =
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string_view entry = text::trim(raw);
    const std::size_t first = entry.find(':');
    const auto seconds = read_number(entry.substr(0, first));
    // An unreadable number, zero, a negative value and NaN (which compares false) all leave the
    // entry without effect; infinity counts as a limit.
    if (seconds && *seconds > 0) {
      std::string_view categories;
      if (first != std::string_view::npos) {
        const std::string_view after = entry.substr(first + 1);
        categories = after.substr(0, after.find(':'));
      }
      // No category named means that all are limited, as in "60" or "60::org".
      if (categories.empty()) return true;
      std::size_t item_start = 0;
      for (;;) {
        const std::size_t semi = categories.find(';', item_start);
        const std::string_view item =
            categories.substr(item_start, semi == std::string_view::npos ? std::string_view::npos : semi - item_start);
        if (item == "feedback") return true;
        if (semi == std::string_view::npos) break;
        item_start = semi + 1;
      }
    }
    // Only after the last entry is the answer no; an empty header ends here too.
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// The same text submit_feedback gives when no response head arrives.
Submission unconfirmed() { return reject(not_confirmed); }

Submission submit_feedback(const nlohmann::json& args) {
  return submit_feedback(args, FeedbackConfig::from_build_settings());
}

Submission submit_feedback(const nlohmann::json& args, const FeedbackConfig& config) {
  // The call carries one `request`.
  const auto arg = args.is_object() ? args.find("request") : args.end();
  if (!args.is_object() || arg == args.end()) {
    return reject("command submit_feedback missing required key request");
  }
  // Settles shape and types only, with the reader's reason in the message; the content limits wait
  // for is_valid, whose failures share one fixed text.
  auto read = FeedbackRequest::from_json(*arg);
  if (!read) return reject("invalid args `request` for command `submit_feedback`: " + read.error());
  const FeedbackRequest& request = *read;

  // The key, the texts and the logs must pass the content checks.
  if (!request.is_valid()) return reject(invalid_request);

  // The DSN. Its text (and the key inside it) goes only into the envelope.
  if (!text::is_valid_utf8(config.dsn)) return reject(bad_configuration);
  auto dsn = net::Url::parse(text::trim(config.dsn));
  if (!dsn) return reject(bad_configuration);

  // The event id is the request key in lower case without its dashes; the envelope carries it.
  const std::string event_id = event_id_of(request.request_key);
  // Built from the same `event_id` that is compared with the receipt at the end, so sending the
  // same request key again repeats the same id.
  auto envelope = build_envelope(request, dsn->text(), event_id);
  if (!envelope) return reject(envelope.error());

  // The endpoint takes the DSN's host alone.
  const std::string host = dsn->host();
  if (host.empty()) return reject(bad_configuration);
  std::string endpoint = "https://" + host;
  // Port 0 stands for none given, which leaves the default port of https.
  if (config.endpoint_port != 0) endpoint += ":" + std::to_string(config.endpoint_port);
  endpoint += "/api/6/envelope/";

  // A client of its own for this call.
  auto client = net::HttpsClient::make(net::ClientOptions{config.extra_ca_bundle});
  if (!client) return reject(no_client);

  // One POST; the head decides whether the body is read.
  net::Request post;
  post.method = "POST";
  post.url = endpoint;
  post.headers = {{"Content-Type", "application/x-sentry-envelope"}};
  post.body = std::move(*envelope);
  post.timeout = config.timeout;

  // Set by on_head only. It views one of the constants above, so it stays valid after the handler
  // returns.
  std::optional<std::string_view> refusal;
  std::string body;
  net::StreamHandlers handlers;
  handlers.on_head = [&](const net::ResponseHead& head) {
    if (!is_2xx(head.status)) {
      refusal = head.status == 429 ? too_frequent : unavailable;
      return net::StreamHandlers::Next::stop;
    }
    // Even a 2xx reply counts as refused if this header limits feedback. A value with bytes
    // outside visible ASCII and tab is treated as if the header were absent.
    const auto limits = head.headers.first("x-sentry-rate-limits");
    if (limits && visible_ascii_or_tab(*limits) && is_rate_limited(*limits)) {
      refusal = too_frequent;
      return net::StreamHandlers::Next::stop;
    }
    return net::StreamHandlers::Next::read_body;
  };
  // A receipt is a few dozen bytes; a longer body stops the read and counts
  // as an unreadable reply.
  handlers.on_chunk = [&](std::string_view chunk) {
    // Tested before appending, so `body` never grows past 65536 bytes; exactly that many are still
    // accepted.
    if (body.size() + chunk.size() > max_reply_body) return false;
    body.append(chunk);
    return true;
  };
  auto reply = client->stream(post, handlers);
  if (!reply) {
    // Without a head nothing is known about the report's fate, hence the unconfirmed message. With
    // one, a refusal noted by on_head says more than the broken read and goes first; what remains
    // is a reply whose body didn't arrive usably.
    if (!reply.error().head_received) return reject(not_confirmed);
    if (refusal) return reject(*refusal);
    return reject(unreadable_receipt);
  }
  // Tested here as well, so a refusal is reported even when the stopped stream counts as a
  // success.
  if (refusal) return reject(*refusal);

  // An empty body isn't JSON and ends here as unreadable, although the status was 2xx.
  auto receipt = Receipt::from_body(body);
  if (!receipt) return reject(unreadable_receipt);

  // The endpoint must confirm this very report.
  if (receipt->id != event_id) return reject(id_mismatch);

  // The page gets the receipt.
  try {
    return receipt->to_json();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace zorv::feedback
