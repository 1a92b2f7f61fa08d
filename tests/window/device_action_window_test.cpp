// device_action through the real window, with the simulated phone as the
// program's adb (build/sample-phone/).
#include <gtest/gtest.h>

#include <fstream>

#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so each one gets its own folders and its own copy
// of the simulated phone's state.
class DeviceActionWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto program = build_dir() / "sample-phone" / "zorv-assistant";
    // The skip returns from SetUp here, before the state file is copied, and GoogleTest then
    // leaves the test body out.
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "no " << program;
    dirs_.program = program;
    std::filesystem::copy_file(std::filesystem::path(ZORV_SOURCE_DIR) / "tests/fakeadb/sample-phone.json", state_path());
  }
  std::filesystem::path state_path() const { return dirs_.root / "phone.json"; }

  // Throws where a test would use ASSERT_TRUE, because that macro works only in functions
  // returning void. GoogleTest reports the exception as a failure of the test.
  std::unique_ptr<Session> start() {
    LaunchOptions options;
    options.env["ZORV_FAKE_ADB_STATE"] = state_path().string();
    options.env["ANALYTICS_OFF"] = "";
    auto s = Session::launch(dirs_, options);
    if (!s) throw std::runtime_error(s.error());
    return std::move(*s);
  }

  // The Session keeps a pointer to these folders, so they must outlive it. They do: the test's
  // local session is destroyed before the fixture.
  RunDirs dirs_;
};

TEST_F(DeviceActionWindow, ListsTheSimulatedPhonesAndPairsOne) {
  auto session = start();

  Reply devices = session->invoke("device_action", {{"request", {{"action", "devices"}}}});
  ASSERT_TRUE(devices.ok) << devices.value.dump();
  EXPECT_EQ(devices.value, json::parse(R"([{"model":"SM A525F","serial":"R5CT10ABC","status":"device","transport":"usb"}])"));

  Reply paired = session->invoke(
      "device_action", {{"request", {{"action", "pair"}, {"address", "192.168.1.31:37215"}, {"code", "123456"}}}});
  ASSERT_TRUE(paired.ok) << paired.value.dump();
  EXPECT_EQ(paired.value["paired"], true);
  EXPECT_EQ(paired.value["connected"], true);
  EXPECT_EQ(paired.value["serial"], "adb-9A281FFBA005NE-Kx3vQp._adb-tls-connect._tcp");

  // The devices reply held one entry; after the pairing the status holds two.
  Reply status = session->invoke("device_action", {{"request", {{"action", "connection_status"}}}});
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(status.value.size(), 2u);

  Reply refused = session->invoke("device_action", {{"request", {{"action", "pair"}, {"address", "x"}, {"code", "1"}}}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "invalid_input");

  // Differs from the accepted action only in its capital letter. The error is then a plain string,
  // while the refused pairing above gives an object with a code.
  Reply malformed = session->invoke("device_action", {{"request", {{"action", "Pair"}}}});
  ASSERT_FALSE(malformed.ok);
  EXPECT_TRUE(malformed.value.is_string()) << malformed.value.dump();

  session->close_window();
  ASSERT_TRUE(session->wait_for_exit());
  // Read after the exit, when the program can add no more entries. Entries starting with app_ are
  // left out; the pairing with address x is the one expected as pair/error.
  std::vector<std::string> operations;
  for (const auto& e : dirs_.journal()) {
    const std::string op = e.value("operation", "");
    if (!op.starts_with("app_")) operations.push_back(op + "/" + e.value("result", ""));
  }
  // The status poll leaves no entry, and the malformed request never ran.
  EXPECT_EQ(operations, (std::vector<std::string>{"devices/success", "pair/success", "pair/error"}));
}

}  // namespace
}  // namespace zorv::window_test
