// The adb that the build puts beside the program (platform-tools/adb), with its
// own server on a free port and a fresh HOME for its keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "device/adb_parsers.hpp"
#include "device/adb_runner.hpp"
#include "device/executor.hpp"
#include "device/service_discovery.hpp"
#include "device/pairing.hpp"
#include "support/pairing_peer.hpp"
#include "support/polling.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

class RealAdb : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(test::built_adb_path())) << "no " << test::built_adb_path();
    rt_ = Runtime::new_(test::own_adb_copy(dir_.path()), dir_ / "data", {.adb_timeout = std::chrono::seconds(20)});
  }
  void TearDown() override {
    AdbContext ctx;
    if (rt_) (void)run_adb(*rt_, ctx, {"kill-server"});
  }
  std::string closed_address() const { return "127.0.0.1:" + std::to_string(test::free_loopback_port()); }

  test::TempDir dir_;
  std::shared_ptr<Runtime> rt_;
};

TEST_F(RealAdb, IsOneThatCanPair) {
  AdbContext ctx;
  auto out = run_adb(*rt_, ctx, {"version"});
  ASSERT_TRUE(out.has_value()) << out.error().code;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*out, m, std::regex(R"(\nVersion (\d+)\.)"))) << *out;
  EXPECT_GE(std::stoi(m[1]), 34) << *out;
}

TEST_F(RealAdb, DeviceListWithNoPhoneIsEmptyDespiteServerNotices) {
  AdbContext ctx;
  auto out = run_adb(*rt_, ctx, {"devices", "-l"});
  ASSERT_TRUE(out.has_value()) << out.error().code << " " << out.error().message;
  EXPECT_TRUE(parse_devices(*out).empty()) << *out;
}

// Debian's adb has no mDNS of its own: its check says so, so discovery goes to the
// desktop's service, and its own list is only the header.
TEST_F(RealAdb, HasNoMdnsOfItsOwn) {
  AdbContext ctx;
  auto check = run_adb(*rt_, ctx, {"mdns", "check"});
  ASSERT_TRUE(check.has_value()) << check.error().code;
  EXPECT_FALSE(adb_has_mdns(*check)) << *check;
  auto list = run_adb(*rt_, ctx, {"mdns", "services"});
  ASSERT_TRUE(list.has_value()) << list.error().code;
  EXPECT_TRUE(parse_services(*list).empty()) << *list;
}

// adb 34 writes "adb: …" where older ones wrote "error: …"; the exit code still
// marks the failure, and a serial adb does not know reads as a phone gone offline.
TEST_F(RealAdb, ClientErrorsClassify) {
  AdbContext ctx;
  struct Case {
    ArgList args;
    std::optional<std::string> input;
    AppError error;
  };
  const std::string closed = closed_address();
  const std::vector<Case> cases{
      {{"connect", closed}, {}, AppError::new_("network_unreachable", "connect", "无法连接，请检查网络以及连接端口", true)},
      {{"-s", "nosuch", "shell", "true"}, {},  // adb: device 'nosuch' not found
       AppError::new_("offline", "configuration_read", "设备离线，请重新连接", true)},
      {{"-s", "nosuch", "shell", "getprop", "ro.serialno"}, {},
       AppError::new_("offline", "identity", "设备离线，请重新连接", true)},
      {{"shell", "true"}, {},  // adb: no devices/emulators found
       AppError::new_("adb_failed", "configuration_read", "ADB 操作失败，请重新连接并导出诊断日志", true)},
      {{"pair", closed}, "123456",  // error: protocol fault (couldn't read status message): Success
       AppError::new_("pair_failed", "pair", "配对失败，请重新打开手机配对页面并输入新配对码", true)},
      {{"pair", closed}, {},  // adb: No pairing code provided
       AppError::new_("pair_failed", "pair", "配对失败，请重新打开手机配对页面并输入新配对码", true)},
  };
  for (const auto& c : cases) {
    auto r = run_adb(*rt_, ctx, c.args, c.input);
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(c.args) << " gave " << *r;
    EXPECT_EQ(r.error(), c.error) << testing::PrintToString(c.args);
  }
}

// The code goes on standard input; adb prompts for it and reports the peer's guid.
TEST_F(RealAdb, PairingReportsThePeersGuid) {
  AdbContext ctx;
  test::PairingPeer peer("123456", "adb-ZORV0001-AbCdEf");
  auto out = run_adb(*rt_, ctx, {"pair", peer.address()}, "123456");
  ASSERT_TRUE(out.has_value()) << out.error().code;
  EXPECT_EQ(*out, "Enter pairing code: Successfully paired to " + peer.address() + " [guid=adb-ZORV0001-AbCdEf]");
  EXPECT_EQ(pairing_guid(*out), "adb-ZORV0001-AbCdEf");
  EXPECT_EQ(test::wait_for_reports([&] { return peer.reports(); }, 1), std::vector<std::string>{"paired code=123456"});
}

}  // namespace
}  // namespace zorv
