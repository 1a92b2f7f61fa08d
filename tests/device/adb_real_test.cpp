// Debian's adb in platform-tools/, with its own server on a free port.
#include <gtest/gtest.h>

#include <cstdlib>

#include "device/adb_parsers.hpp"
#include "device/adb_runner.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr const char* debian_adb = "/usr/lib/android-sdk/platform-tools/adb";

class RealAdb : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(debian_adb)) GTEST_SKIP() << "Debian's adb is not installed";
    std::filesystem::create_directories(dir_ / "platform-tools");
    std::filesystem::copy_file(debian_adb, dir_ / "platform-tools" / "adb");
    std::filesystem::create_directories(dir_ / "home");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(test::free_loopback_port()).c_str(), 1);
    rt_ = Runtime::new_for_test(dir_ / "platform-tools" / "adb", dir_ / "data", std::chrono::seconds(20));
  }
  void TearDown() override {
    if (rt_) (void)run_adb(*rt_, {"kill-server"});
  }

  test::TempDir dir_;
  std::shared_ptr<Runtime> rt_;
};

TEST_F(RealAdb, DeviceListWithNoPhoneIsEmptyDespiteServerNotices) {
  auto out = run_adb(*rt_, {"devices", "-l"});
  ASSERT_TRUE(out.has_value()) << out.error().code << " " << out.error().message;
  EXPECT_TRUE(parse_devices(*out).empty()) << *out;
}

TEST_F(RealAdb, ConnectToAClosedPortIsNetworkUnreachable) {
  const std::string address = "127.0.0.1:" + std::to_string(test::free_loopback_port());
  auto r = run_adb(*rt_, {"connect", address});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AppError::new_("network_unreachable", "connect", "无法连接，请检查网络以及连接端口", true));
}

}  // namespace
}  // namespace zorv
