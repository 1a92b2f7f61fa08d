// One child process with three pipes, run to its end under one deadline.
// The child gets a process group of its own; on every failure (deadline,
// cancellation, an input or read fault) the whole group is killed and the
// child reaped before the call returns, so nothing is left running.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zorv::platform {

struct ChildSpec {
  std::filesystem::path executable;
  std::vector<std::string> args;      // argv[1..]; argv[0] is the executable's path
  std::optional<std::string> input;   // written as given, then standard input is closed
  std::chrono::milliseconds timeout{20000};  // counted from the moment the child started
  std::size_t stdout_limit = 2097152;
  std::size_t stderr_limit = 65536;
  std::size_t chunk = 8192;
  std::stop_token stop;               // a stop request abandons the call and kills the child
};

struct ChildOutput {
  std::uint32_t exit_code = 0;  // 128 + signal number when the child was killed by a signal
  std::string out;
  std::string err;
};

enum class ChildFault {
  spawn_failed,   // the pipes or the child could not be created
  timed_out,      // the deadline passed first
  cancelled,      // the stop token was triggered
  input_failed,   // the input could not be written completely
  output_limit,   // a stream delivered more than its limit
  read_failed,    // reading a stream failed
  wait_failed,    // waiting for the exit failed
};

// Blocks the calling thread until the child is done or the call has failed.
// The input is written completely before the outputs are read; the deadline
// covers the input, both outputs and the exit.
std::expected<ChildOutput, ChildFault> run_child(const ChildSpec& job);

}  // namespace zorv::platform
