// The device_action command (its body beside the dispatcher, dispatch.cpp),
// and the pieces of it that tests reach directly.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "device/request.hpp"
#include "base/command_reply.hpp"

namespace zorv {

class Runtime;

// device_action: `args` is the call's whole argument object (holding
// `request`). Once `stop` is requested (the call is dropped), the action's adb
// children are killed, its pauses end and it unwinds at once; a dropped call
// writes no journal entry. Without a token the call cannot be dropped.
CommandReply device_action(const std::shared_ptr<Runtime>& rt, const nlohmann::json& args,
                           std::stop_token stop = {});

// The journal operation word of an action: the action word, except a
// change_setting with restore true, which is restore_setting.
std::string_view journal_operation(const Request& request);

// The monotonic clock the command times actions with; tests replace it.
using DeviceActionClock = std::chrono::steady_clock::time_point (*)();
void set_device_action_clock_for_test(DeviceActionClock clock);

}  // namespace zorv
