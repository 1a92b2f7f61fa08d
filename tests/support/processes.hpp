// What the tests see of other processes through /proc.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace zorv::test {

// Every process in /proc, as its id.
std::vector<pid_t> running_processes();

// The state letter of process `pid` ('R', 'S', 'Z', ...); 0 when it is gone
// or unreadable.
char process_state(pid_t pid);

// True while a process of the group `pgid` is running (zombies aside).
bool process_group_alive(int pgid);

// The program that process `pid` runs; empty when it is gone or unreadable.
std::filesystem::path executable(pid_t pid);

// The value of `name` in the environment of process `pid` (empty when unset
// or unreadable).
std::string environment_value(pid_t pid, const std::string& name);

// Every running process one of whose command-line arguments contains `text`.
std::vector<pid_t> processes_with_argument_containing(const std::string& text);

// The descriptors of process `pid` that hold an established TCP connection
// to loopback port `port`, each as whether it is close-on-exec.
std::vector<bool> loopback_connections(pid_t pid, int port);

// Starts `program` (looked up on PATH when it holds no slash) with exactly
// `args`, the standard streams inherited, and waits for it. Gives its exit
// code (128 + the signal number when a signal ended it), or a description
// when it could not be started or waited for.
std::expected<int, std::string> run_and_wait(const std::string& program, const std::vector<std::string>& args);

// Runs `command` with sh under the user and group id `uid` (no account is
// needed; it takes root, through setpriv) and gives its exit code, -1 when it
// could not be run.
int run_as(uid_t uid, const std::string& command);

// Runs `body` in a forked child (which may change its ids, its mount table or
// its environment without touching the test's process) and gives what it
// said, or a description when the child could not say it all or did not end
// with 0.
std::expected<std::string, std::string> said_in_child(const std::function<std::string()>& body);

}  // namespace zorv::test
