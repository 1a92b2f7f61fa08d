// What a command body gives back to the bridge: the reply, or the value the
// page's call is rejected with (an AppError object or a plain JSON string).
// Bodies in the program and in the libraries (feedback) give it back alike.
#pragma once

#include <expected>

#include <nlohmann/json.hpp>

namespace zorv {

using CommandReply = std::expected<nlohmann::json, nlohmann::json>;

}  // namespace zorv
