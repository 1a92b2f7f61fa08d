// Moving a USB-attached phone over to adb on Wi-Fi, checked to be the same
// phone, with a fall back to USB mode when anything after the switch fails.
#pragma once

#include <string>
#include <string_view>

#include "device/adb_runner.hpp"
#include "device/runtime.hpp"

namespace zorv {

// The normalized Wi-Fi address (the phone's new serial) on success.
Result<std::string> switch_usb_to_wifi(const Runtime& rt, AdbContext& ctx, std::string_view serial, std::string_view address);

}  // namespace zorv
