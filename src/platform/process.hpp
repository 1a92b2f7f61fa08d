// Restarting the program itself, in the same process. (Child processes that
// the program starts and waits for are platform/child_process.hpp.)
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace zorv::platform {

// Replaces the running process by a fresh start of the executable at the
// running program's path (a replaced file there is what starts) with `argv`
// (argv[0] included). Returns only on failure, with its description.
std::string exec_self(const std::vector<std::string>& argv);

}  // namespace zorv::platform
