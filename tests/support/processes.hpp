// What the tests see of other processes through /proc.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

namespace zorv::test {

// True while a process of the group `pgid` is running (zombies aside).
bool process_group_alive(int pgid);

// The value of `name` in the environment of process `pid` (empty when unset
// or unreadable).
std::string environment_value(pid_t pid, const std::string& name);

// Every running process one of whose command-line arguments contains `text`.
std::vector<pid_t> processes_with_argument_containing(const std::string& text);

}  // namespace zorv::test
