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



// What stops an action's adb calls and when the first of them must end. The
// command that runs an action makes one and hands it to every adb call and
// pause the action makes, on whichever thread it makes them, one call after
// another. It outlives those calls.
//
// Once `stop` is requested, every adb call made with this context is
// abandoned, its child killed, and its pauses end.
//
// With `first_call_by`, the first adb call made with this context ends by then
// at the latest (with adb_timeout, without a child once the moment has
// passed): a call that waited for a thread has spent that wait from its first
// adb call's limit. Later calls have the runtime's whole limit each.
class AdbContext {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Never stopped, and every call has the runtime's whole limit.
  AdbContext() = default;
  explicit AdbContext(std::stop_token stop, std::optional<TimePoint> first_call_by = std::nullopt);
  AdbContext(const AdbContext&) = delete;
  AdbContext& operator=(const AdbContext&) = delete;

  // What stops the calls, for waits of an action that are not adb calls.
  const std::stop_token& stop() const { return stop_; }

  // The first call's end, given once: to the first call that asks.
  std::optional<TimePoint> take_first_call_by();

 private:
  std::stop_token stop_;
  std::optional<TimePoint> first_call_by_;
};

// Blocks the calling worker thread until the child is done (or killed at the
// deadline, or when `ctx` is stopped). Returns adb's trimmed standard output.
Result<std::string> run_adb(const Runtime& rt, AdbContext& ctx, const ArgList& args,
                            const std::optional<std::string>& input = std::nullopt);

// run_adb with "-s", serial, "shell" ahead of args; the serial is checked first.
Result<std::string> run_shell(const Runtime& rt, AdbContext& ctx, std::string_view serial, const ArgList& args);

// A run that completed, before classification: for the few shell commands
// whose exit code is itself the answer (`pm path` exits 1 for a missing
// package). Faults of the run (start, deadline, limits) are errors as in run_adb.
struct AdbRun {
  std::uint32_t exit_code = 0;
  std::string out;
  std::string err;
};
Result<AdbRun> run_adb_unclassified(const Runtime& rt, AdbContext& ctx, const ArgList& args);

// The error of an adb call that reached its limit at `stage`.
AppError adb_timeout_error(std::string_view stage);

// A fixed pause between adb calls; ends early when `ctx` is stopped.
void adb_pause(const AdbContext& ctx, std::chrono::milliseconds duration);

}  // namespace zorv
