#include "device/inspection.hpp"

#include "device/decimal.hpp"
#include "base/text.hpp"

namespace zorv {

PhantomStrategy strategy_for_sdk(std::uint32_t sdk) {
  if (sdk == 31) {
    return {"limit", {"device_config", "get", "activity_manager", "max_phantom_processes"}, "2147483647"};
  }
  if (sdk >= 32 && sdk <= 36) {
    return {"monitor", {"settings", "get", "global", "settings_enable_monitor_phantom_procs"}, "false"};
  }
  return {"unsupported", {}, ""};
}

bool is_usable_identity(std::string_view identity) {
  return !identity.empty() && identity.size() <= 64 && identity != "unknown";
}

std::optional<std::uint32_t> find_framework_limit(std::string_view probe_output) {
  static constexpr std::string_view key = "max_phantom_processes=";
  for (const auto raw : text::split_lines(probe_output)) {
    const auto line = text::trim(raw);
    if (!line.starts_with(key)) continue;
    if (auto limit = parse_u32_decimal(text::trim(line.substr(key.size())))) return limit;
  }
  return std::nullopt;
}

}  // namespace zorv
