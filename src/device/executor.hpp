// The one entry point of the device operations: it hands each request to the
// action that owns it.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "device/adb_parsers.hpp"
#include "device/adb_runner.hpp"
#include "device/request.hpp"
#include "device/runtime.hpp"

namespace zorv {

// Takes the operation permit first (busy otherwise), runs the action with
// `ctx` for its adb calls and gives its reply as a free-form JSON value.
// `connection_status` lists the devices without the permit, beside any
// running operation.
Result<nlohmann::json> execute_request(const Runtime& rt, AdbContext& ctx, Request request);

// An action's reply with, for a pairing, the error that stopped the
// connection after it paired.
struct ActionReply {
  nlohmann::json value;
  std::optional<AppError> connection_error;
};
// execute_request with that error beside the reply, for the journal.
Result<ActionReply> run_request(const Runtime& rt, AdbContext& ctx, Request request);

}  // namespace zorv
