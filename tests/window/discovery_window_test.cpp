// Discovery through the real window with the build's own adb (no mDNS of its
// own): the program finds the phone's services through the desktop's Avahi,
// a real avahi-daemon on a private network and bus.
#include <gtest/gtest.h>

#include "support/mdns_namespace.hpp"
#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

using nlohmann::json;

TEST(DiscoveryWindow, ThePageGetsThePhonesServicesFoundThroughAvahi) {
  test::MdnsNamespace world("mdns");
  if (world.skipped()) GTEST_SKIP() << world.why_not();
  ASSERT_TRUE(world.ready()) << world.why_not();
  world.publish("adb-ZORV0009-WwWwWw", "_adb-tls-pairing._tcp", 42091);
  world.publish("adb-ZORV0009-WwWwWw", "_adb-tls-connect._tcp", 42092);

  RunDirs dirs;
  LaunchOptions options;
  options.env["DBUS_SYSTEM_BUS_ADDRESS"] = world.bus_address();
  options.env["ANALYTICS_OFF"] = "";
  auto session = Session::launch(dirs, options);
  ASSERT_TRUE(session.has_value()) << session.error();

  Reply found = (*session)->invoke("device_action", {{"request", {{"action", "discover"}}}});
  ASSERT_TRUE(found.ok) << found.value.dump();
  EXPECT_EQ(found.value, json::parse(R"([{"address":"10.77.0.10:42092","kind":"connect","name":"adb-ZORV0009-WwWwWw"},
                                         {"address":"10.77.0.10:42091","kind":"pairing","name":"adb-ZORV0009-WwWwWw"}])"));
  (*session)->close_window();
  EXPECT_TRUE((*session)->wait_for_exit());
}

}  // namespace
}  // namespace zorv::window_test
