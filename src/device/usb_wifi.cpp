/*
 * Moves a phone from USB debugging to adb over Wi-Fi and proves it is the same phone by comparing
 * `ro.serialno` before and after. Everything that can be checked over the cable is checked before
 * the `tcpip` command, so a failure up to there returns at once and leaves the phone's mode alone.
 * Later failures are gathered in `switched` and lead to one attempt to go back to USB.
 */
#include "device/usb_wifi.hpp"

#include "device/adb_parsers.hpp"
#include "device/adb_runner.hpp"
#include "device/connection.hpp"
#include "device/inspection.hpp"
#include "device/presence.hpp"
#include "device/validation_error.hpp"

namespace zorv {

Result<std::string> switch_usb_to_wifi(const Runtime& rt, AdbContext& ctx, std::string_view serial, std::string_view address) {
  if (auto ok = validate_serial(serial); !ok) return fail(ok.error());
  auto normalized = parse_address(address);
  if (!normalized) return fail(normalized.error());
  auto socket = parse_socket_address(*normalized);
  // The port must be 5555 because the `tcpip` command below makes the phone listen there.
  if (!socket || socket->port != 5555 || socket->is_loopback()) {
    return fail(validation_error("请填写手机 Wi-Fi 地址，端口固定为 5555"));
  }
  auto devices = list_devices(rt, ctx);
  if (!devices) return fail(devices.error());
  bool on_usb = false;
  for (const auto& d : *devices) on_usb = on_usb || (d.serial == serial && d.transport == "usb" && d.status == "device");
  if (!on_usb) return fail(validation_error("请先通过 USB 连接手机并允许调试授权"));
  auto usb_identity = read_shell(rt, ctx, serial, {"getprop", "ro.serialno"});
  if (!usb_identity) return fail(usb_identity.error());
  // The comparison after the switch proves something only if this value identifies one phone, so
  // it is tested before the mode changes.
  if (!is_usable_identity(*usb_identity)) return fail(validation_error("无法确认手机身份，停止切换连接方式"));

  // From here on the phone may have changed mode; every failure falls back.
  auto switched = [&]() -> Result<void> {
    if (auto r = run_adb(rt, ctx, {"-s", std::string(serial), "tcpip", "5555"}); !r) return fail(r.error());
    // `tcpip` restarts the adb daemon on the phone, which needs a moment before it accepts a
    // connection.
    adb_pause(ctx, std::chrono::seconds(1));
    if (auto r = connect_address(rt, ctx, *normalized); !r) return fail(r.error());
    auto wifi_identity = read_shell(rt, ctx, *normalized, {"getprop", "ro.serialno"});
    if (!wifi_identity) return fail(wifi_identity.error());
    if (*wifi_identity != *usb_identity) return fail(validation_error("无线地址对应另一台设备，已停止切换"));
    return {};
  }();
  if (switched) return *normalized;

  constexpr std::string_view restored =
      "无线连接未通过同机校验，已请求恢复 USB 模式。请检查 Wi-Fi 地址、同一网络和系统支持情况后重试。";
  constexpr std::string_view unconfirmed =
      "无线连接未完成，且未能确认恢复 USB 模式。请保留数据线，关闭再开启手机 USB 调试后重试。";
  // Starts from the pessimistic text; it changes only if the same phone answers under the old
  // serial and the `usb` command succeeds.
  std::string_view message = unconfirmed;
  auto again = run_shell(rt, ctx, serial, {"getprop", "ro.serialno"});
  if (again && *again == *usb_identity) {
    if (run_adb(rt, ctx, {"-s", std::string(serial), "usb"})) message = restored;
  }
  // Of the original failure only `retryable` survives; its code and text are replaced.
  return fail(AppError::new_("not_connected", "connect", message, switched.error().retryable));
}

}  // namespace zorv
