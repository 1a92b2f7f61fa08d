/*
 * Sends the `usb_wifi` action through `execute_request` to simulated phones and checks both its
 * answer and the adb calls it made. Malformed input is refused before adb runs; then come phones
 * without an authorised USB link or a usable identity. Only after that may `tcpip 5555` be sent,
 * followed by a connection to the address and a reading of the serial number there. When a later
 * step fails, the action tries to bring USB mode back, and its message tells whether that was
 * confirmed.
 */
#include "device/usb_wifi.hpp"

#include <gtest/gtest.h>

#include "device/executor.hpp"
#include "support/fake_phone.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

using nlohmann::json;
using test::FakePhone;

// Expected when the fallback sent its `usb` command and the command succeeded.
constexpr std::string_view restored =
    "无线连接未通过同机校验，已请求恢复 USB 模式。请检查 Wi-Fi 地址、同一网络和系统支持情况后重试。";
// Expected when the fallback could not confirm the phone over USB, and so sent no `usb`, or when
// the `usb` command itself failed.
constexpr std::string_view unconfirmed =
    "无线连接未完成，且未能确认恢复 USB 模式。请保留数据线，关闭再开启手机 USB 调试后重试。";

Result<json> usb_wifi(const Runtime& rt, const std::string& serial, const std::string& address) {
  AdbContext ctx;
  // The request is dereferenced at once, so even a bad serial or address has to parse as a
  // request. Its refusal then comes from `execute_request`.
  return execute_request(rt, ctx, *Request::from_json({{"action", "usb_wifi"}, {"serial", serial}, {"address", address}}));
}

bool called(const std::vector<test::AdbCall>& calls, const std::string& word) {
  for (const auto& c : calls) {
    // Compares whole arguments, so looking for `usb` does not match a longer word that merely
    // contains it.
    if (std::find(c.args.begin(), c.args.end(), word) != c.args.end()) return true;
  }
  return false;
}

TEST(UsbWifi, ChecksBeforeTheSwitch) {
  json unauthorized = test::usb_phone("UNAUTH1");
  unauthorized["status"] = "unauthorized";
  json wireless_only = test::usb_phone("WIFI1");
  // This phone is reachable only by its network address, so it is listed and online but still has
  // no USB link to switch from.
  wireless_only["usb_serial"] = nullptr;
  wireless_only["connections"] = {"192.168.1.50:5555"};
  json unknown_id = test::usb_phone("UNKNOWN1");
  unknown_id["props"]["ro.serialno"] = "unknown";
  json empty_id = test::usb_phone("EMPTY1");
  empty_id["props"]["ro.serialno"] = "";
  FakePhone phone(json{{"phones", {test::usb_phone("R5CT10ABC"), unauthorized, wireless_only, unknown_id, empty_id}}});
  auto rt = phone.runtime();

  const auto port = validation_error("请填写手机 Wi-Fi 地址，端口固定为 5555");
  const auto not_usb = validation_error("请先通过 USB 连接手机并允许调试授权");
  const auto no_identity = validation_error("无法确认手机身份，停止切换连接方式");
  struct Case {
    std::string serial, address;
    AppError error;
    bool adb_ran;
  };
  const std::vector<Case> cases{
      {"R5 CT", "192.168.1.20:5555", validation_error("设备标识无效，请重新选择设备"), false},
      {"R5CT10ABC", "192.168.1.20", validation_error("请输入有效的 IP:端口；IPv6 使用 [地址]:端口"), false},
      {"R5CT10ABC", "192.168.1.20:5556", port, false},
      {"R5CT10ABC", "127.0.0.1:5555", port, false},
      {"R5CT10ABC", "127.8.9.10:5555", port, false},
      {"R5CT10ABC", "[::1]:5555", port, false},
      {"UNAUTH1", "192.168.1.20:5555", not_usb, true},
      {"192.168.1.50:5555", "192.168.1.50:5555", not_usb, true},
      {"NOBODY", "192.168.1.20:5555", not_usb, true},
      {"UNKNOWN1", "192.168.1.20:5555", no_identity, true},
      {"EMPTY1", "192.168.1.20:5555", no_identity, true},
  };
  for (const auto& c : cases) {
    phone.clear_calls();
    auto r = usb_wifi(*rt, c.serial, c.address);
    ASSERT_FALSE(r.has_value()) << c.serial << " " << c.address;
    EXPECT_EQ(r.error(), c.error) << c.serial << " " << c.address;
    auto calls = phone.calls();
    EXPECT_EQ(!calls.empty(), c.adb_ran) << c.serial << " " << c.address;
    // Whatever the reason for refusing, the phone must not have been switched.
    EXPECT_FALSE(called(calls, "tcpip")) << c.serial;
  }
}

TEST(UsbWifi, SuccessReturnsTheNormalizedAddress) {
  FakePhone phone;
  auto r = usb_wifi(*phone.runtime(), "R5CT10ABC", "192.168.1.020:05555");
  ASSERT_FALSE(r.has_value());  // a leading zero in a part is not an address
  // The port is read as a number, so `05555` becomes `5555` in the result and in the `connect`
  // call.
  r = usb_wifi(*phone.runtime(), "R5CT10ABC", "192.168.1.20:05555");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, json("192.168.1.20:5555"));
  auto calls = phone.calls();
  std::size_t tcpip = 0, connect = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].args == std::vector<std::string>{"-s", "R5CT10ABC", "tcpip", "5555"}) tcpip = i;
    if (calls[i].args == std::vector<std::string>{"connect", "192.168.1.20:5555"}) connect = i;
  }
  // Both positions start at 0, so a `connect` that was not sent fails here too.
  ASSERT_GT(connect, tcpip);
  // The phone's adb daemon restarts to change its mode, so `connect` must come at least a second
  // after `tcpip`.
  EXPECT_GE(calls[connect].t_ms - calls[tcpip].t_ms, 1000.0);
  EXPECT_EQ(calls.back().args, (std::vector<std::string>{"-s", "192.168.1.20:5555", "shell", "getprop", "ro.serialno"}));
}

TEST(UsbWifi, FailuresAfterTheSwitchFallBack) {
  struct Case {
    const char* name;
    json faults;
    bool other_phone_at_address;
    std::string_view message;
    bool retryable;
    bool usb_sent;
  };
  // Only the other phone's answer is not retryable, as trying again would reach the same wrong
  // phone. In the refused row `getprop` has skip 1: the identity read before the switch succeeds
  // and the one in the fallback fails, so `usb` is not sent to a phone that could not be
  // confirmed.
  const std::vector<Case> cases{
      {"another phone behind the address", json::array(), true, restored, false, true},
      {"tcpip times out", {{{"when", {"tcpip"}}, {"hang", true}}}, false, restored, true, true},
      {"connect refused, fallback identity read fails",
       {{{"when", {"connect"}}, {"stdout", "failed to connect to '192.168.1.20:5555': Connection refused"}},
        {{"when", {"getprop"}}, {"serial", "R5CT10ABC"}, {"skip", 1}, {"stderr", "error: device 'R5CT10ABC' not found"}, {"exit_code", 1}}},
       false, unconfirmed, true, false},
      {"usb command fails", {{{"when", {"connect"}}, {"stdout", "connected to nowhere"}, {"exit_code", 0}},
                             {{"when", {"usb"}}, {"stderr", "error: closed"}, {"exit_code", 1}}},
       false, unconfirmed, true, true},
  };
  for (const auto& c : cases) {
    json phones = {test::usb_phone("R5CT10ABC")};
    if (c.other_phone_at_address) {
      // `OTHER99` has no cable but listens on port 5555, so the connection succeeds and only the
      // serial number shows that it is the wrong phone.
      json other = test::usb_phone("OTHER99");
      other["usb_serial"] = nullptr;
      other["tcpip_port"] = 5555;
      phones.insert(phones.begin(), other);
    }
    FakePhone phone(json{{"phones", phones}, {"faults", c.faults}});
    // Only the hanging tcpip call needs a short limit; the others keep a generous one.
    const bool hangs = c.faults.dump().find("hang") != std::string::npos;
    auto r = usb_wifi(*phone.runtime(std::chrono::milliseconds(hangs ? 4000 : 20000)), "R5CT10ABC", "192.168.1.20:5555");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), AppError::new_("not_connected", "connect", c.message, c.retryable)) << c.name;
    auto calls = phone.calls();
    EXPECT_TRUE(called(calls, "tcpip")) << c.name;
    EXPECT_EQ(called(calls, "usb"), c.usb_sent) << c.name;
  }
}

}  // namespace
}  // namespace zorv
