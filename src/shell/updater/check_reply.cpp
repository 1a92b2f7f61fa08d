/*
 * Turns the update server's status and body into an offer, no offer or an error. parse_check_reply
 * settles the status, limits the nesting, parses with a check for repeated keys, reads the members
 * one by one and compares versions last. A malformed reply is therefore an error even when its
 * version is not newer.
 */
#include "shell/updater/check_reply.hpp"

#include <set>
#include <vector>

#include "base/json_read.hpp"
#include "shell/updater/endpoint.hpp"

namespace zorv::updater {
namespace {

AppError malformed(std::string_view detail) {
  return AppError::new_("invalid_input", "validation", "更新服务器的答复无效：" + std::string(detail), false);
}

// Parses JSON, refusing a key that repeats within one object.
std::optional<nlohmann::json> parse_unique_keys(std::string_view body) {
  // One set of names per object still open, the innermost at the back. {"a":{"b":1},"b":2} passes
  // because the inner set is gone before the second "b"; {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  auto value = nlohmann::json::parse(
      body,
      [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) {
          open_objects.emplace_back();
        } else if (event == E::object_end) {
          if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == E::key && !open_objects.empty()) {
          if (!open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
        }
        // Returning false would drop the value from the result, so a repeat is noted in the flag
        // instead.
        return true;
      },
      false);
  // With exceptions switched off, a syntax error comes back as a discarded value.
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

// Bounds are inclusive: on "2026-12", digits(s, 5, 2, 1, 12) reads 12 and passes. Text too short
// for the field gives false.
bool digits(std::string_view s, std::size_t at, std::size_t count, int low, int high) {
  if (at + count > s.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return value >= low && value <= high;
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& reply, const char* key) {
  const auto it = reply.find(key);
  // Absent and null both read as no text, whereas required_text refuses null because it is not a
  // string.
  if (it == reply.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(malformed(std::string(key) + " 不是文本"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> required_text(const nlohmann::json& reply, const char* key) {
  const auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return fail(malformed(std::string("缺少文本 ") + key));
  return it->get<std::string>();
}

}  // namespace

// The length test stands before the first direct index, so positions up to 19 exist. Seconds run
// to 60 to admit a leap second.
bool is_rfc3339(std::string_view s) {
  // 2026-12-01T08:00:00[.frac](Z|+hh:mm|-hh:mm)
  if (!(digits(s, 0, 4, 0, 9999) && s.size() > 19 && s[4] == '-' && digits(s, 5, 2, 1, 12) && s[7] == '-' &&
        digits(s, 8, 2, 1, 31) && (s[10] == 'T' || s[10] == 't') && digits(s, 11, 2, 0, 23) && s[13] == ':' &&
        digits(s, 14, 2, 0, 59) && s[16] == ':' && digits(s, 17, 2, 0, 60))) {
    return false;
  }
  std::size_t at = 19;
  if (s[at] == '.') {
    const auto start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  // For "2026-12-01T16:00:00.5+08:00", `at` has moved from 19 to 21 and the zone is "+08:00". If
  // the text ends here the zone is empty and fails both tests below.
  const auto zone = s.substr(at);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2, 0, 23) && zone[3] == ':' &&
         digits(zone, 4, 2, 0, 59);
}

Result<std::optional<ReleaseOffer>> parse_check_reply(long status, std::string_view body, const Version& current) {
  if (status == 204) return std::optional<ReleaseOffer>{};
  if (status != 200) {
    return fail(AppError::new_("network_unreachable", "connect", "更新服务器答复了状态 " + std::to_string(status), true));
  }
  // A reply nested deeper than any real one is refused before a value is
  // built: the offer's value is copied and written out again later.
  if (json_nests_deeper_than(body)) {
    return fail(malformed("嵌套超过 " + std::to_string(max_json_depth) + " 层"));
  }
  auto reply = parse_unique_keys(body);
  if (!reply || !reply->is_object()) return fail(malformed("不是 JSON 对象"));

  ReleaseOffer offer;
  auto version = required_text(*reply, "version");
  if (!version) return fail(version.error());
  const auto parsed_version = Version::parse(*version);
  if (!parsed_version) return fail(malformed("version 不是语义化版本"));
  offer.version = std::move(*version);

  auto url = required_text(*reply, "url");
  if (!url) return fail(url.error());
  if (!is_https_url(*url)) return fail(malformed("url 必须使用 HTTPS"));
  offer.url = std::move(*url);

  auto signature_text = required_text(*reply, "signature");
  if (!signature_text) return fail(signature_text.error());
  // Decoding here makes a malformed signature fail at the check; verifying it needs the release
  // data and is not done here.
  auto signature = parse_signature_base64(*signature_text);
  if (!signature) return fail(malformed("signature 不是 minisign 签名"));
  offer.signature = std::move(*signature);

  auto notes = optional_text(*reply, "notes");
  if (!notes) return fail(notes.error());
  offer.notes = std::move(*notes);

  auto pub_date = optional_text(*reply, "pub_date");
  if (!pub_date) return fail(pub_date.error());
  if (*pub_date && !is_rfc3339(**pub_date)) return fail(malformed("pub_date 不是 RFC 3339 时间"));
  offer.pub_date = std::move(*pub_date);

  if (compare(*parsed_version, current) != std::strong_ordering::greater) return std::optional<ReleaseOffer>{};
  // Moved out last, since the members above are read from it.
  offer.raw = std::move(*reply);
  return std::optional<ReleaseOffer>(std::move(offer));
}

}  // namespace zorv::updater
