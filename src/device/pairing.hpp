// Pairing with a phone through wireless debugging, then waiting a short while
// for the paired phone to become usable.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "device/runtime.hpp"

namespace zorv {

// Replies {candidates, connected, connection_error?, paired, serial?}. Fails
// only when nothing was paired.
Result<nlohmann::json> pair_phone(const Runtime& rt, std::string_view address, std::string_view code);

}  // namespace zorv
