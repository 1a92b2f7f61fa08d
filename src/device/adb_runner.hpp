// Every conversation with a phone: one adb child per call, under the runtime's
// deadline, with bounded output, classified into text or one AppError.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "device/adb_parsers.hpp"
#include "device/runtime.hpp"
#include "base/app_error.hpp"

namespace zorv {


// Blocks the calling worker thread until the child is done (or killed at the
// deadline). Returns adb's trimmed standard output.
Result<std::string> run_adb(const Runtime& rt, const ArgList& args, const std::optional<std::string>& input = std::nullopt);

// run_adb with "-s", serial, "shell" ahead of args; the serial is checked first.
Result<std::string> run_shell(const Runtime& rt, std::string_view serial, const ArgList& args);

// A run that completed, before classification: for the few shell commands
// whose exit code is itself the answer (`pm path` exits 1 for a missing
// package). Faults of the run (start, deadline, limits) are errors as in run_adb.
struct AdbRun {
  std::uint32_t exit_code = 0;
  std::string out;
  std::string err;
};
Result<AdbRun> run_adb_unclassified(const Runtime& rt, const ArgList& args);

// While one of these lives on a thread, every adb call made on that thread
// is abandoned, its child killed, as soon as `token` is stopped. Scopes nest;
// the innermost one counts.
//
// With `first_call_by`, the first adb call made in the scope ends by then at
// the latest (with adb_timeout, without a child once the moment has passed):
// a call that waited for a thread has spent that wait from its first adb
// call's limit. Later calls have the runtime's whole limit each.
class AdbCancelScope {
 public:
  explicit AdbCancelScope(std::stop_token token,
                          std::optional<std::chrono::steady_clock::time_point> first_call_by = std::nullopt);
  ~AdbCancelScope();
  AdbCancelScope(const AdbCancelScope&) = delete;
  AdbCancelScope& operator=(const AdbCancelScope&) = delete;

 private:
  std::stop_token previous_;
  std::optional<std::chrono::steady_clock::time_point> previous_first_call_by_;
};

// The error of an adb call that reached its limit at `stage`.
AppError adb_timeout_error(std::string_view stage);

// The stop of the innermost cancel scope on this thread (none outside one),
// for waits of an action that are not adb calls.
std::stop_token adb_cancel_token();

// A fixed pause between adb calls; ends early when the thread's cancel scope
// is stopped.
void adb_pause(std::chrono::milliseconds duration);

}  // namespace zorv
