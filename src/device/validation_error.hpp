// The error of a failed input or state check on the device side.
#pragma once

#include <string_view>

#include "base/app_error.hpp"

namespace zorv {

// Stage `validation`, never retryable, the code chosen from the wording of the
// message (the device side's messages are written to match these rules).
AppError validation_error(std::string_view message);

}  // namespace zorv
