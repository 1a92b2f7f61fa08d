/*
 * Checks an empty shell reading against the device list before it is passed on as an answer.
 * read_shell asks for that list only when the command succeeded with no output; errors and text go
 * back untouched.
 */
#include "device/presence.hpp"

#include "device/adb_runner.hpp"
#include "device/connection.hpp"

namespace zorv {

Result<void> confirm_still_connected(const Runtime& rt, AdbContext& ctx, std::string_view serial, std::string_view stage) {
  auto devices = list_devices(rt, ctx);
  if (!devices) return fail(devices.error());
  for (const auto& d : *devices) {
    if (d.serial != serial) continue;
    if (d.status == "device") return {};
    if (d.status == "unauthorized") return fail(unauthorized_error(stage));
  }
  // Reached when the serial is not listed, and also when it is listed with another status, such as
  // offline.
  return fail(offline_error(stage));
}

std::string_view shell_stage(std::string_view serial, const ArgList& args) {
  return adb_stage(shell_call(serial, args));
}

Result<std::string> read_shell(const Runtime& rt, AdbContext& ctx, std::string_view serial, const ArgList& args) {
  auto out = run_shell(rt, ctx, serial, args);
  if (!out || !out->empty()) return out;
  return unless_gone(rt, ctx, serial, shell_stage(serial, args), std::move(out));
}

}  // namespace zorv
