// The update server's answer to a check.
//
//   204 No Content                      no update for this version
//   200 OK  {"version":"0.1.5","notes":"...","pub_date":"2026-12-01T08:00:00Z",
//            "url":"https://.../zorv-assistant","signature":"dW50cnVzdGVk..."}
//
// `version`, `url` (HTTPS) and `signature` (Base64 of a minisign signature
// file) are required; `notes` and `pub_date` (RFC 3339) may be absent or null.
// Other members are kept in the raw reply and otherwise ignored. Any other
// status, or a body that breaks these rules, is an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/semver.hpp"

namespace zorv::updater {

struct ReleaseOffer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  Signature signature;
  nlohmann::json raw;  // the reply object as the server sent it
};

// Updates only for a version newer than `current`; an offer of an older or
// equal version reads as no update.
Result<std::optional<ReleaseOffer>> parse_check_reply(long status, std::string_view body, const Version& current);

// RFC 3339 date-time such as 2026-12-01T08:00:00Z or 2026-12-01T16:00:00.5+08:00.
bool is_rfc3339(std::string_view text);

}  // namespace zorv::updater
