// The adb connection operations every wireless and USB action builds on: the
// device list, discovery of the wireless-debugging services and connecting an
// address with its wait until the phone is online.
#pragma once

#include <string_view>
#include <vector>

#include "device/adb_parsers.hpp"
#include "device/adb_runner.hpp"
#include "device/runtime.hpp"

namespace zorv {

// The argument lists of the calls below that open an action.
ArgList devices_command();                           // devices -l
ArgList mdns_check_command();                        // mdns check
ArgList connect_command(std::string_view address);  // connect ADDRESS

// `adb devices -l`, parsed.
Result<std::vector<Device>> list_devices(const Runtime& rt, AdbContext& ctx);
// The device list with every online phone read once (`getprop ro.serialno`):
// a (transport, identity) pair seen before is left out, so two wireless
// entries of one phone collapse to the first.
Result<std::vector<Device>> list_distinct_devices(const Runtime& rt, AdbContext& ctx);
// `adb mdns services`, parsed, when `adb mdns check` says that adb has mDNS of
// its own; otherwise the desktop's mDNS service browsed for a short window.
Result<std::vector<MdnsService>> discover_services(const Runtime& rt, AdbContext& ctx);
// `adb connect` to the normalized address, then up to five list calls 300 ms
// apart until that serial is listed online.
Result<void> connect_address(const Runtime& rt, AdbContext& ctx, std::string_view address);

}  // namespace zorv
