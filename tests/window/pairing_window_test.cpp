// Pairing through the real window with the adb the build puts beside the
// program (build/platform-tools/adb) and the phone's side of pairing
// (tests/pairing-peer), in one session.
#include <gtest/gtest.h>

#include "support/pairing_peer.hpp"
#include "support/polling.hpp"
#include "support/ports.hpp"
#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

using nlohmann::json;
using test::PairingPeer;

TEST(PairingWindow, RealAdbPairsWithTheRightCodeAndFailsOtherwise) {
  ASSERT_TRUE(std::filesystem::exists(test::built_adb_path())) << "no " << test::built_adb_path();
  RunDirs dirs;
  std::filesystem::create_directories(dirs.root / "home");
  LaunchOptions options;
  options.env["ANALYTICS_OFF"] = "";
  options.env["HOME"] = (dirs.root / "home").string();  // adb keeps its keys there
  // No desktop mDNS service: after pairing, the phone's connect service cannot be looked for.
  options.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dirs.root / "no-bus").string();
  PairingPeer peer("271828", "adb-ZORV0001-AbCdEf");
  PairingPeer dropping("271828", "adb-ZORV0001-AbCdEf", PairingPeer::Mode::drop);
  auto launched = Session::launch(dirs, options);
  ASSERT_TRUE(launched) << launched.error();
  auto& session = *launched;
  auto pair = [&](const std::string& address, const std::string& code) {
    return session->invoke("device_action", {{"request", {{"action", "pair"}, {"address", address}, {"code", code}}}});
  };

  // Paired; the connect service could not be looked for, which the reply says.
  Reply paired = pair(peer.address(), "271828");
  ASSERT_TRUE(paired.ok) << paired.value.dump();
  EXPECT_EQ(paired.value, json::parse(R"({"candidates":[],"connected":false,"connection_error":)"
                                      R"({"code":"unsupported","message":"未能通过电脑的 mDNS 服务（Avahi）查找手机，请确认它已安装并在运行，或手动输入配对地址","retryable":true,"stage":"discovery"})"
                                      R"(,"paired":true})"));

  const json pair_failed = json::parse(
      R"({"code":"pair_failed","message":"配对失败，请重新打开手机配对页面并输入新配对码","retryable":true,"stage":"pair"})");
  const std::string closed = "127.0.0.1:" + std::to_string(test::free_loopback_port());
  for (const auto& [name, address, code] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"wrong code", peer.address(), "271829"}, {"closed port", closed, "271828"},
           {"dropped", dropping.address(), "271828"}}) {
    Reply failed = pair(address, code);
    EXPECT_FALSE(failed.ok) << name;
    EXPECT_EQ(failed.value, pair_failed) << name;
  }

  session->close_window();
  ASSERT_TRUE(session->wait_for_exit());
  // Each peer writes its report after adb has had its answer (the dropping one
  // after adb has already failed): wait for them.
  EXPECT_EQ(test::wait_for_reports([&] { return peer.reports(); }, 2),
            (std::vector<std::string>{"paired code=271828", "wrong code"}));
  EXPECT_EQ(test::wait_for_reports([&] { return dropping.reports(); }, 1), std::vector<std::string>{"dropped"});
  std::vector<std::string> operations;
  for (const auto& e : dirs.journal()) {
    const std::string op = e.value("operation", "");
    if (!op.starts_with("app_")) operations.push_back(op + "/" + e.value("result", "") + "/" + e.value("code", ""));
    for (const auto& [key, value] : e.items()) {
      if (value.is_string()) {
        EXPECT_EQ(value.get<std::string>().find("27182"), std::string::npos) << e.dump();
      }
    }
  }
  EXPECT_EQ(operations, (std::vector<std::string>{"pair/success/ok", "connect/error/unsupported", "pair/error/pair_failed", "pair/error/pair_failed",
                                                  "pair/error/pair_failed"}));
}

}  // namespace
}  // namespace zorv::window_test
