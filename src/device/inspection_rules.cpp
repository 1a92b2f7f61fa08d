/*
 * Picks the setting to read and the value to write from the SDK number: 31 gives limit, 32 to 36
 * monitor, others unsupported with an empty command.
 */
#include "device/inspection.hpp"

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

}  // namespace zorv
