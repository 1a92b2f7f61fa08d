// The one entry point of the device operations, and the three adb operations
// the actions share: the device list, discovery and connecting an address.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/adb_parsers.hpp"
#include "device/request.hpp"
#include "device/runtime.hpp"

namespace zorv {

// `adb devices -l`, parsed.
Result<std::vector<Device>> list_devices(const Runtime& rt);
// `adb mdns services`, parsed, when `adb mdns check` says that adb has mDNS of
// its own; otherwise the desktop's mDNS service browsed for a short window.
Result<std::vector<MdnsService>> discover_services(const Runtime& rt);
// `adb connect` to the normalized address, then up to five list calls 300 ms
// apart until that serial is listed online.
Result<void> connect_address(const Runtime& rt, std::string_view address);

// Takes the operation permit first (busy otherwise), runs the action and
// gives its reply as a free-form JSON value. `connection_status` is answered
// by the command itself and never reaches here.
Result<nlohmann::json> execute_request(const Runtime& rt, Request request);

}  // namespace zorv
