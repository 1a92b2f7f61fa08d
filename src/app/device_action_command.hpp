// The device_action command (its body beside the dispatcher, dispatch.cpp),
// and the pieces of it that tests reach directly.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "device/request.hpp"
#include "shell/call.hpp"

namespace zorv {

class Runtime;

// device_action: `args` is the call's whole argument object (holding
// `request`). Once `stop` is requested (the call is dropped), the action's adb
// children are killed, its pauses end and it unwinds at once; a dropped call
// writes no journal entry. Without a token the call cannot be dropped.
// With `first_call_by`, the action's first adb call ends by then (see
// AdbContext): the call's limit counts from when the page made it. The
// journal entry's duration is timed with the Runtime's action clock.
shell::CommandReply device_action(const std::shared_ptr<Runtime>& rt, const nlohmann::json& args,
                           std::stop_token stop = {},
                           std::optional<std::chrono::steady_clock::time_point> first_call_by = std::nullopt);

// The answer of a device_action call that waited for a thread until its
// limit passed: the adb_timeout error its first adb call would have given
// (journalled as that call's action would be), or the rejection of a
// malformed request. `waited` is the time it waited.
shell::CommandReply device_action_expired(const std::shared_ptr<Runtime>& rt, const nlohmann::json& args,
                                   std::chrono::milliseconds waited, const std::stop_token& stop = {});

// The journal operation word of an action: the action word, except a
// change_setting with restore true, which is restore_setting.
std::string_view journal_operation(const Request& request);

}  // namespace zorv
