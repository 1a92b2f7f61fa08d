// The update endpoint: its template, and the check that an address is HTTPS.
#pragma once

#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "platform/target.hpp"

namespace zorv::updater {

// This build's platform words for the endpoint template.
inline constexpr std::string_view target_name = platform::os_name;
inline constexpr std::string_view arch_name = platform::arch_name;

// True for an absolute "https://host..." address (scheme in any letter case)
// with a host and without spaces or control characters.
bool is_https_url(std::string_view url);

// Fills {{target}}, {{arch}} and {{current_version}}; the result must be HTTPS.
Result<std::string> expand_endpoint(std::string_view endpoint_template, std::string_view current_version);

}  // namespace zorv::updater
