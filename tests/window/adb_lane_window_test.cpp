// A wedged adb starves nothing: with every adb call hanging, many device
// calls are in flight at once (each holding its adb child until its own
// deadline), and feedback still reaches its service and answers while they
// all hang. What is checked is the order of things, never how long they took.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "build_settings.hpp"
#include "support/https_peer.hpp"
#include "support/polling.hpp"
#include "support/processes.hpp"
#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using test::eventually;

TEST(AdbLane, FeedbackAnswersWhileManyDeviceCallsHangOnAdb) {
  const std::string dsn = build::feedback_dsn;
  if (build::feedback_port == 0 || dsn.find("@127.0.0.1") == std::string::npos) {
    GTEST_SKIP() << "this build's crash-report endpoint is not on loopback (scripts/test-settings.sh)";
  }
  RunDirs dirs;
  dirs.program = build_dir() / "sample-phone" / "zorv-assistant";
  if (!std::filesystem::exists(dirs.program)) GTEST_SKIP() << "no " << dirs.program;
  const auto state = dirs.root / "phone.json";
  {
    json phone = json::parse(std::ifstream(std::filesystem::path(ZORV_SOURCE_DIR) / "tests/fakeadb/sample-phone.json"));
    phone["faults"] = json::array({{{"when", {"devices"}}, {"hang", true}}});
    std::ofstream(state) << phone.dump();
  }
  // Hanging adb children now running, by their process groups.
  const auto hanging = [&] {
    std::size_t n = 0;
    std::ifstream in(state.string() + ".log");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) n += test::process_group_alive(json::parse(line)["pgid"].get<int>());
    }
    return n;
  };

  // The crash-report service confirms each report's event id.
  test::HttpsPeer service(static_cast<std::uint16_t>(build::feedback_port));
  service.set_handler([](const test::PeerRequest& request) {
    const auto header = json::parse(request.body.substr(0, request.body.find('\n')), nullptr, false);
    return test::PeerResponse::ok(json{{"id", header.is_object() ? header.value("event_id", "") : ""}}.dump());
  });

  auto launched = Session::launch(dirs, simulated_phone_options(state));
  ASSERT_TRUE(launched) << launched.error();
  Session& s = **launched;

  // Sixteen status polls at once, more than the general worker pool of a
  // small machine holds; each one's adb hangs until the call's deadline.
  constexpr int polls = 16;
  s.execute(R"JS(
    window.__settled = [];
    for (let i = 0; i < arguments[0]; i++) {
      window.__ZORV_IPC__.invoke('device_action', {request: {action: 'connection_status'}}).then(
        v => window.__settled.push({ok: true, value: v}), e => window.__settled.push({ok: false, value: e}));
    }
    return null;
  )JS",
            json::array({polls}));
  // All of them are in flight together (the page's own poll may hang beside them).
  ASSERT_TRUE(eventually([&] { return hanging() >= polls; }, 15s))
      << "only " << hanging() << " device calls reached adb at once";

  const json feedback = s.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__ZORV_IPC__.invoke('submit_feedback', {request: {request_key: '7d3f6c1e-2b4a-4c8e-9f1a-3e5b7c9d1f2a',
        description: 'the phone does not answer', contact: '', logs: []}}).then(
      v => done({ok: true, value: v, settled_before: window.__settled.length}),
      e => done({ok: false, value: e, settled_before: window.__settled.length}));
  )JS",
                                        json::array(), 60s);
  ASSERT_TRUE(feedback.value("ok", false)) << feedback;
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(feedback["value"].is_object() && feedback["value"].value("id", "").size() == 32) << feedback;
  EXPECT_EQ(feedback.value("settled_before", -1), 0) << "feedback waited for device calls to end";
  EXPECT_GE(hanging(), static_cast<std::size_t>(polls)) << "the device calls ended before the feedback answered";

  // Each device call then ends at its own adb deadline.
  const json settled = s.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const check = () => window.__settled.length >= arguments[0] ? done(window.__settled) : setTimeout(check, 100);
    check();
  )JS",
                                       json::array({polls}), 90s);
  ASSERT_TRUE(settled.is_array()) << settled;
  ASSERT_EQ(settled.size(), static_cast<std::size_t>(polls));
  for (const auto& r : settled) {
    EXPECT_FALSE(r.value("ok", true)) << r;
    EXPECT_EQ(r["value"].value("code", ""), "adb_timeout") << r;
  }
  s.close_window();
  EXPECT_TRUE(s.wait_for_exit());
}

}  // namespace
}  // namespace zorv::window_test
