// Pieces of the device_action command that tests reach directly.
#pragma once

#include <chrono>
#include <string_view>

#include "device/request.hpp"

namespace zorv {

// The journal operation word of an action: the action word, except a
// change_setting with restore true, which is restore_setting.
std::string_view journal_operation(const Request& request);

// The monotonic clock the command times actions with; tests replace it.
using DeviceActionClock = std::chrono::steady_clock::time_point (*)();
void set_device_action_clock_for_test(DeviceActionClock clock);

}  // namespace zorv
