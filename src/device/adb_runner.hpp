// Every conversation with a phone: one adb child per call, under the runtime's
// deadline, with bounded output, classified into text or one AppError.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/runtime.hpp"
#include "main/app_error.hpp"

namespace zorv {

using ArgList = std::vector<std::string>;

// Blocks the calling worker thread until the child is done (or killed at the
// deadline). Returns adb's trimmed standard output.
Result<std::string> run_adb(const Runtime& rt, const ArgList& args, const std::optional<std::string>& input = std::nullopt);

// run_adb with "-s", serial, "shell" ahead of args; the serial is checked first.
Result<std::string> run_shell(const Runtime& rt, std::string_view serial, const ArgList& args);

}  // namespace zorv
