// Pairing with a phone through wireless debugging, then waiting a short while
// for the paired phone to become usable.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "device/adb_parsers.hpp"
#include "device/adb_runner.hpp"
#include "device/runtime.hpp"

namespace zorv {

// A pairing that paired: the reply, and the error that stopped the connection
// after it (also in the reply), for the journal.
struct PairReply {
  nlohmann::json reply;  // {candidates, connected, connection_error?, paired, serial?}
  std::optional<AppError> connection_error;
};

// pair ADDRESS, the call a pairing opens with (the code goes on standard input).
ArgList pair_command(std::string_view address);

// Fails only when nothing was paired.
Result<PairReply> pair_phone(const Runtime& rt, AdbContext& ctx, std::string_view address, std::string_view code);

}  // namespace zorv
