/*
 * Lists phones, finds wireless-debugging services and connects an address, each through adb runs
 * made with the caller's context. The plain device list is the base: the distinct list filters it
 * by phone identity, and connecting polls it until the new address is online. Discovery asks adb
 * first and falls back to the desktop's own service when adb has no mDNS.
 */
#include "device/connection.hpp"

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "device/adb_runner.hpp"
#include "device/inspection.hpp"
#include "device/service_discovery.hpp"
#include "device/validation_error.hpp"

namespace zorv {

ArgList devices_command() { return {"devices", "-l"}; }
ArgList mdns_check_command() { return {"mdns", "check"}; }
ArgList connect_command(std::string_view address) { return {"connect", std::string(address)}; }

Result<std::vector<Device>> list_devices(const Runtime& rt, AdbContext& ctx) {
  auto out = run_adb(rt, ctx, devices_command());
  if (!out) return fail(out.error());
  return parse_devices(*out);
}

Result<std::vector<Device>> list_distinct_devices(const Runtime& rt, AdbContext& ctx) {
  auto devices = list_devices(rt, ctx);
  if (!devices) return fail(devices.error());
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<Device> kept;
  for (auto& d : *devices) {
    // Entries that are not online, and emulators, are kept without being asked for an identity.
    if (d.status == "device" && d.transport != "emulator") {
      auto identity = run_shell(rt, ctx, d.serial, {"getprop", "ro.serialno"});
      // Order matters here: a failed read or an unusable identity keeps the entry and is not
      // remembered, so two such phones never collapse into one. As the transport is part of the
      // pair, one phone on USB and on Wi-Fi keeps both entries.
      if (identity && is_usable_identity(*identity) && !seen.emplace(d.transport, *identity).second) continue;
    }
    kept.push_back(std::move(d));
  }
  return kept;
}

Result<std::vector<MdnsService>> discover_services(const Runtime& rt, AdbContext& ctx) {
  // The check's own answer may read "ERROR: ..." with exit code 0 when adb's
  // mDNS is down, which is no failure of adb: only a failed run is an error.
  const ArgList check_args = mdns_check_command();
  auto check = run_adb_unclassified(rt, ctx, check_args);
  if (!check) return fail(check.error());
  if (check->exit_code != 0) {
    // A run that exits non-zero is always classified as failed.
    return fail(classify_adb_output(check_args, check->exit_code, check->out, check->err).error());
  }
  if (!adb_has_mdns(check->out)) return discover_desktop_services(ctx.stop());
  auto out = run_adb(rt, ctx, {"mdns", "services"});
  if (!out) return fail(out.error());
  return parse_services(*out);
}

Result<void> connect_address(const Runtime& rt, AdbContext& ctx, std::string_view address) {
  auto normalized = parse_address(address);
  if (!normalized) return fail(normalized.error());
  auto out = run_adb(rt, ctx, connect_command(*normalized));
  if (!out) return fail(out.error());
  if (!reports_connected(*out)) {
    return fail(validation_error("尚未连接，请使用无线调试主页的连接端口"));
  }
  // Being connected is not yet being online, so the list is polled. Each miss is followed by a 300
  // ms pause, the last one too, so five misses ask for 1.5 s of pauses.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto devices = list_devices(rt, ctx);
    if (!devices) return fail(devices.error());
    for (const auto& d : *devices) {
      // The match uses the normalized address, the same text that was given to adb, not the
      // caller's spelling.
      if (d.serial == *normalized && d.status == "device") return {};
    }
    adb_pause(ctx, std::chrono::milliseconds(300));
  }
  return fail(AppError::new_("not_connected", "connect", "已发送连接请求，但设备尚未在线，请刷新或检查调试授权", true));
}

}  // namespace zorv
