/*
 * Runs device_action and device_action_expired against a scripted fake phone and checks the reply
 * together with the journal entries the call leaves. Each test takes a Runtime from a FakePhone,
 * passes the action as JSON under "request" and mostly compares the journal through entries().
 * some_inspection and pairing_state supply inputs that steer an action into a refusal or into the
 * steps that follow a pairing. The threaded tests wait until the phone has recorded the worker's
 * adb call before they go on, so their order of events does not hang on thread timing. The
 * duration test swaps in a clock driven by two namespace-level variables, which must be set before
 * the action starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/device_action_command.hpp"
#include "device/adb_parsers.hpp"
#include "support/fake_phone.hpp"
#include "support/polling.hpp"

namespace zorv {
namespace {

using nlohmann::json;
using test::FakePhone;

// Leaves out duration_ms, which varies from run to run, so that whole journals can be compared
// with ==.
struct Entry {
  std::string operation, result, code, stage;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Keeps the journal's own order, so a comparison with an expected list checks the order of the
// entries as well.
std::vector<Entry> entries(const Runtime& rt) {
  std::vector<Entry> out;
  for (const auto& r : rt.journal().entries()) out.push_back({r.operation, r.result, r.code, r.stage});
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in Entry's namespace.
// Without it a failed comparison would print the raw bytes of the strings.
void PrintTo(const Entry& e, std::ostream* os) { *os << e.operation << "/" << e.result << "/" << e.code << "/" << e.stage; }

// The sample phone as inspected on another build: every change is refused.
json some_inspection() {
  Inspection i = test::sample_inspection();
  i.fingerprint = "other/fingerprint";
  return i.to_json();
}

json pairing_state(bool discovery_fails) {
  json state = test::sample_state();
  state["pairings"] = {{{"address", "192.168.1.20:37215"}, {"code", "123456"}, {"guid", "adb-R5CT10ABC-AbCdEf"}}};
  // With no service announced, a pairing that succeeds finds nothing to connect to afterwards.
  state["services"] = json::array();
  // Only adb calls that match "mdns" fail, so the pairing itself still succeeds and the error
  // shows up in the discovery after it.
  if (discovery_fails) state["faults"] = {{{"when", {"mdns"}}, {"stderr", "error: no mdns"}, {"exit_code", 1}}};
  return state;
}

TEST(DeviceAction, JournalsEachActionUnderItsOperation) {
  const json e = some_inspection();
  struct Case {
    const char* name;
    json state;
    json request;
    bool ok;
    std::vector<Entry> journal;
  };
  // The reply and the journal are expected separately because they can disagree. When discovery
  // fails after a pairing, the reply is still a success, yet the journal gets a second entry, a
  // connect error at stage discovery. The last cases leave no entry whether they succeed or fail.
  const std::vector<Case> cases{
      {"devices", test::sample_state(), {{"action", "devices"}}, true, {{"devices", "success", "ok", "complete"}}},
      {"failing connect", test::sample_state(), {{"action", "connect"}, {"address", "192.168.1.99:5555"}}, false,
       {{"connect", "error", "network_unreachable", "connect"}}},
      {"pair, phone not found", pairing_state(false),
       {{"action", "pair"}, {"address", "192.168.1.20:37215"}, {"code", "123456"}}, true,
       {{"pair", "success", "ok", "complete"}}},
      {"pair, discovery fails", pairing_state(true),
       {{"action", "pair"}, {"address", "192.168.1.20:37215"}, {"code", "123456"}}, true,
       {{"pair", "success", "ok", "complete"}, {"connect", "error", "adb_failed", "discovery"}}},
      {"usb_wifi refused", test::sample_state(), {{"action", "usb_wifi"}, {"serial", "R5CT10ABC"}, {"address", "1.2.3.4:1"}},
       false, {{"usb_wifi", "error", "state_conflict", "validation"}}},
      {"connection_status", test::sample_state(), {{"action", "connection_status"}}, true, {}},
      {"inspect_setup", test::sample_state(), {{"action", "inspect_setup"}, {"serial", "R5CT10ABC"}}, true, {}},
      {"setup_item", test::sample_state(), {{"action", "setup_item"}, {"expected", e}, {"item", "battery"}, {"restore", true}},
       false, {}},
      {"open_app_settings", test::sample_state(), {{"action", "open_app_settings"}, {"expected", e}}, false, {}},
      {"open_developer_settings", test::sample_state(), {{"action", "open_developer_settings"}, {"expected", e}}, false,
       {}},
  };
  for (const auto& c : cases) {
    // A new phone and runtime for each case, so the journal starts empty and no state carries
    // over.
    FakePhone phone(c.state);
    auto rt = phone.runtime();
    auto reply = device_action(rt, {{"request", c.request}});
    EXPECT_EQ(reply.has_value(), c.ok) << c.name << ": " << (reply ? reply->dump() : reply.error().dump());
    EXPECT_EQ(entries(*rt), c.journal) << c.name;
    if (!reply) {
      // A failure of the action itself is an object that reads back as an AppError; arguments that
      // cannot be read give a plain string instead, as RejectionsAndReplies checks.
      ASSERT_TRUE(reply.error().is_object()) << c.name;
      EXPECT_TRUE(AppError::from_json(reply.error()).has_value()) << c.name;
    }
  }
}

// The inspection is from another build, so the change is refused and the reply is ignored: even a
// refused change must be journalled under the name its restore flag selects.
TEST(DeviceAction, ChangeSettingIsJournalledByItsRestoreFlag) {
  for (bool restore : {false, true}) {
    FakePhone phone;
    auto rt = phone.runtime();
    (void)device_action(rt, {{"request", {{"action", "change_setting"}, {"expected", some_inspection()}, {"restore", restore}}}});
    auto journal = entries(*rt);
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].operation, restore ? "restore_setting" : "change_setting");
  }
}

TEST(DeviceAction, RejectionsAndReplies) {
  FakePhone phone;
  auto rt = phone.runtime();
  auto failed = device_action(rt, {{"request", {{"action", "connect"}, {"address", "192.168.1.99:5555"}}}});
  ASSERT_FALSE(failed.has_value());
  // nlohmann::json keeps object keys sorted, so the dumped text is stable and can be compared
  // whole.
  EXPECT_EQ(failed.error().dump(),
            R"({"code":"network_unreachable","message":"无法连接，请检查网络以及连接端口","retryable":true,"stage":"connect"})");

  auto status = device_action(rt, {{"request", {{"action", "connection_status"}}}});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->dump(), R"([{"model":"SM A525F","serial":"R5CT10ABC","status":"device","transport":"usb"}])");

  // In turn: an action name in the wrong case, a request that is not an object, no request at all,
  // and a misspelled key. All four are turned down before an action exists, which is why they
  // leave no journal entry.
  for (const json& args : {json{{"request", {{"action", "Pair"}}}}, json{{"request", 5}}, json::object(),
                           json{{"requests", {{"action", "devices"}}}}}) {
    auto r = device_action(rt, args);
    ASSERT_FALSE(r.has_value()) << args.dump();
    ASSERT_TRUE(r.error().is_string()) << args.dump();
    const auto text = r.error().get<std::string>();
    EXPECT_NE(text.find("`device_action`"), std::string::npos) << text;
    EXPECT_NE(text.find("`request`"), std::string::npos) << text;
  }
  // Only the failing connect was journalled.
  EXPECT_EQ(entries(*rt).size(), 1u);
}

// An action that waited past its limit is journalled with the stage of the
// adb call it would have made first: the one it makes first when it runs.
TEST(DeviceAction, AnExpiredActionCarriesTheStageOfItsFirstAdbCall) {
  const json e = test::sample_inspection().to_json();
  const std::vector<json> requests{
      {{"action", "discover"}},
      {{"action", "devices"}},
      {{"action", "connection_status"}},
      {{"action", "pair"}, {"address", "192.168.1.20:37215"}, {"code", "123456"}},
      {{"action", "connect"}, {"address", "192.168.1.20:5555"}},
      {{"action", "usb_wifi"}, {"serial", "R5CT10ABC"}, {"address", "192.168.1.20:5555"}},
      {{"action", "inspect_device"}, {"serial", "R5CT10ABC"}},
      {{"action", "change_setting"}, {"expected", e}, {"restore", false}},
      {{"action", "change_setting"}, {"expected", e}, {"restore", true}},
      {{"action", "archive_backup"}, {"expected", e}},
      {{"action", "inspect_setup"}, {"serial", "R5CT10ABC"}},
      {{"action", "setup_item"}, {"expected", e}, {"item", "battery"}, {"restore", false}},
      {{"action", "setup_item"}, {"expected", e}, {"item", "system"}, {"restore", true}},
      {{"action", "open_app_settings"}, {"expected", e}},
      {{"action", "open_developer_settings"}, {"expected", e}},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.dump());
    FakePhone phone(pairing_state(false));
    auto rt = phone.runtime();
    (void)device_action(rt, {{"request", request}});
    // The expected stage is taken from a real run and not from a table. If an action comes to make
    // another adb call first, the stage of its expired form has to follow, or this test fails.
    const auto calls = phone.calls();
    ASSERT_FALSE(calls.empty());
    const std::string stage(adb_stage(calls.front().args));

    // A second runtime with its own folder, so the entry counts below do not see what the real run
    // journalled.
    auto expired_rt = test::offline_runtime(phone.dir() / "expired");
    auto reply = device_action_expired(expired_rt, {{"request", request}}, std::chrono::milliseconds(20000));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().value("code", ""), "adb_timeout");
    EXPECT_EQ(reply.error().value("stage", ""), stage);
    // The poll and the actions whose words the journal does not keep leave no entry.
    const std::string action = request["action"];
    const bool kept = action != "connection_status" && action != "inspect_setup" && action != "setup_item" &&
                      !action.starts_with("open_");
    const auto journal = entries(*expired_rt);
    ASSERT_EQ(journal.size(), kept ? 1u : 0u);
    if (kept) {
      EXPECT_EQ(journal[0].stage, stage);
    }
  }
}

// The count is atomic, so readings from different threads still differ. clock_step is a plain
// variable and may change only while no action is running.
std::atomic<int> clock_ticks{0};
std::chrono::nanoseconds clock_step{0};

// Successive readings lie exactly one step apart. An action that reads the clock once at its start
// and once at its end therefore lasts one step; a further reading in between would make it two and
// upset the expected durations.
std::chrono::steady_clock::time_point stepping_clock() {
  return std::chrono::steady_clock::time_point(clock_step * clock_ticks.fetch_add(1));
}

TEST(DeviceAction, DurationDropsTheFractionOfAMillisecond) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::uint64_t duration_ms;
  };
  // 900 µs is 0.9 ms and must give 0; 1999600 µs is 1999.6 ms and must give 1999. Rounding to the
  // nearest would give 1 and 2000.
  const std::vector<Case> cases{{std::chrono::microseconds(900), 0}, {std::chrono::microseconds(1999600), 1999}};
  for (const auto& c : cases) {
    FakePhone phone;
    auto rt = phone.runtime({.adb_timeout = FakePhone::default_limit, .action_clock = stepping_clock});
    clock_ticks = 0;
    clock_step = c.elapsed;
    auto reply = device_action(rt, {{"request", {{"action", "devices"}}}});
    ASSERT_TRUE(reply.has_value());
    auto journal = rt->journal().entries();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].duration_ms, c.duration_ms);
  }
}

TEST(DeviceAction, TwoActionsAtOnceAndAStatusPollBesideThem) {
  FakePhone phone;
  // The fault is used up by the worker's call, so the status poll, which also asks adb for its
  // devices, is not delayed.
  phone.add_fault({{"when", {"devices"}}, {"times", 1}, {"delay_ms", 3000}});
  auto rt = phone.runtime();
  std::optional<shell::CommandReply> first;
  std::thread worker([&] { first = device_action(rt, {{"request", {{"action", "devices"}}}}); });
  // Once the phone has seen the call, the worker holds the operation permit, so the discover below
  // must be refused. This is an EXPECT because an ASSERT would return with the thread still
  // joinable, and destroying such a thread ends the program.
  EXPECT_EQ(test::wait_for_reports([&] { return phone.calls(); }, 1).size(), 1u);  // the worker is joined below

  auto second = device_action(rt, {{"request", {{"action", "discover"}}}});
  auto status = device_action(rt, {{"request", {{"action", "connection_status"}}}});
  worker.join();

  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(AppError::from_json(second.error()),
            AppError::new_("busy", "validation", "设备操作或更新安装正在进行，请完成后重试", true));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->size(), 1u);
  // The outer optional tells that the worker stored a reply, the inner value that the action
  // succeeded.
  ASSERT_TRUE(first.has_value() && first->has_value());
  // Entries come in the order the actions end: discover is refused while devices still waits on
  // adb, so it stands first. The poll leaves none.
  EXPECT_EQ(entries(*rt), (std::vector<Entry>{{"discover", "error", "busy", "validation"},
                                              {"devices", "success", "ok", "complete"}}));
}

TEST(DeviceAction, DroppedCallUnwindsAtOnce) {
  FakePhone phone;
  phone.add_fault({{"when", {"devices"}}, {"hang", true}});
  // The adb limit is far above the 2 seconds allowed below, so a call that ends in time was ended
  // by the stop request and not by its timeout.
  auto rt = phone.runtime(std::chrono::seconds(20));
  std::stop_source stop;
  std::optional<shell::CommandReply> reply;
  std::thread worker([&] {
    reply = device_action(rt, {{"request", {{"action", "devices"}}}}, stop.get_token());
  });
  EXPECT_EQ(test::wait_for_reports([&] { return phone.calls(); }, 1).size(), 1u);  // the worker is joined below
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->has_value());
  EXPECT_TRUE(rt->acquire_operation().has_value());  // the permit went back
}

}  // namespace
}  // namespace zorv
