// Command bodies with a file of their own beside the dispatcher (dispatch.cpp).
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "base/command_reply.hpp"

namespace zorv {

class Runtime;

// device_action: `args` is the call's whole argument object (holding `request`).
CommandReply device_action(const std::shared_ptr<Runtime>& rt, const nlohmann::json& args);

}  // namespace zorv
