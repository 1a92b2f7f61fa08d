// Child processes that the program starts and waits for, and restarting the
// program itself.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace zorv::platform {

// Starts `program` (looked up on PATH when it holds no slash) with exactly
// `args`, the standard streams inherited, and waits for it. Gives its exit
// code (128 + the signal number when a signal ended it), or a description
// when it could not be started or waited for.
std::expected<int, std::string> run_and_wait(const std::string& program, const std::vector<std::string>& args);

// Replaces the running process by a fresh start of the executable at the
// running program's path (a replaced file there is what starts) with `argv`
// (argv[0] included). Returns only on failure, with its description.
std::string exec_self(const std::vector<std::string>& argv);

}  // namespace zorv::platform
