// Whether the phone is still there before what it printed is believed.
//
// When a phone goes away during a shell command (its Wi-Fi drops, its adb
// daemon dies), adb exits 0 with nothing on either stream; the next call finds
// the phone offline or gone. So an empty reading, or one that its reader does
// not recognise, may be no answer of the phone at all: before such a reading
// becomes a conclusion about the phone (the app not installed, a setting in an
// unknown state, a value), the device list must still show the phone online.
#pragma once

#include <string_view>

#include "device/adb_parsers.hpp"
#include "device/adb_runner.hpp"
#include "device/runtime.hpp"

namespace zorv {

// Passes when the device list shows `serial` online ("device"). Fails with
// `unauthorized` when it is listed so, otherwise (listed offline, without
// permissions, or not listed at all) with `offline`; both carry `stage`, the
// stage of the reading in question. A failing device list gives its own error.
Result<void> confirm_still_connected(const Runtime& rt, AdbContext& ctx, std::string_view serial, std::string_view stage);

// run_shell for a reading: an empty output comes back only once the phone is
// confirmed still connected.
Result<std::string> read_shell(const Runtime& rt, AdbContext& ctx, std::string_view serial, const ArgList& args);

// The stage of the shell command `args` on `serial`, as the runner gives it.
std::string_view shell_stage(std::string_view serial, const ArgList& args);

// `conclusion`, drawn from an empty or unrecognised reading of `serial` at
// `stage`, once the phone is confirmed still connected; otherwise the error
// that says it is gone.
template <typename T>
Result<T> unless_gone(const Runtime& rt, AdbContext& ctx, std::string_view serial, std::string_view stage, Result<T> conclusion) {
  if (auto here = confirm_still_connected(rt, ctx, serial, stage); !here) return fail(here.error());
  return conclusion;
}

}  // namespace zorv
