// The whole road on one simulated phone per strategy, as the page drives it:
// checklist, apply the three items, restore them, and the phone is as before.
#include <gtest/gtest.h>

#include "device/backup.hpp"
#include "device/executor.hpp"
#include "device/request.hpp"
#include "support/fake_phone.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using nlohmann::json;

using namespace test::sample;

// Sends one request through decoding and execution, as a caller with plain JSON would. A failure
// is recorded and gives null, so callers that go on to index the reply check for an object first.
// Null can also be a proper reply, as for open_developer_settings.
json run(const Runtime& rt, const json& request) {
  AdbContext ctx;
  auto decoded = Request::from_json(request);
  EXPECT_TRUE(decoded.has_value()) << decoded.error();
  if (!decoded) return nullptr;
  auto reply = execute_request(rt, ctx, std::move(*decoded));
  EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << reply.error().message;
  return reply.value_or(json(nullptr));
}

// Keyed by item id, so the comparisons don't depend on the order of the items.
json statuses(const json& checklist) {
  json out = json::object();
  for (const auto& item : checklist["items"]) out[item["id"].get<std::string>()] = item["status"];
  return out;
}

// Applies (or restores) each item in turn, each time with the checklist's
// latest inspection; `checklist` ends as the last reply.
void every_item(const Runtime& rt, json& checklist, bool restore) {
  for (const char* item : {"system", "battery", "background"}) {
    SCOPED_TRACE(item);
    // The reply replaces the checklist, so the next item is sent with an inspection that includes
    // the change just made. An inspection from before that change would be out of date.
    checklist = run(rt, {{"action", "setup_item"},
                         {"expected", checklist["inspection"]},
                         {"item", item},
                         {"restore", restore}});
    // Returns from this helper alone, so the callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // the journey as well.
    ASSERT_TRUE(checklist.is_object());
  }
}

TEST(Journey, ApplyAndRestoreEveryItemLeavesThePhoneAsItWas) {
  struct Strategy {
    const char* sdk;
    void (*prepare)(json&);
  };
  // Each entry puts the system item in a pending state for its API level: a limit of 32 for 31,
  // monitoring switched on for 33, and nothing set for 34.
  const std::vector<Strategy> strategies = {
      {"31", [](json& p) { p["device_config"]["activity_manager"]["max_phantom_processes"] = "32"; }},
      {"33", [](json& p) { p["settings"]["global"]["settings_enable_monitor_phantom_procs"] = "true"; }},
      {"34", [](json&) {}},  // switch unset: monitoring counts as on
  };
  for (const auto& strategy : strategies) {
    SCOPED_TRACE(strategy.sdk);
    json phone_json = test::usb_phone(serial);
    phone_json["props"]["ro.build.version.sdk"] = strategy.sdk;
    // Neither op starts at "allow" and the two differ, so a restore that wrote one common value to
    // both would be noticed.
    phone_json["appops"]["com.zorv.plus"] = {{"RUN_IN_BACKGROUND", "ignore"}, {"RUN_ANY_IN_BACKGROUND", "deny"}};
    strategy.prepare(phone_json);
    test::FakePhone phone(json{{"phones", {phone_json}}});
    auto rt = phone.runtime();

    json checklist = run(*rt, {{"action", "inspect_setup"}, {"serial", serial}});
    ASSERT_TRUE(checklist.is_object());
    EXPECT_EQ(statuses(checklist), (json{{"system", "pending"}, {"battery", "pending"}, {"background", "pending"}}));
    // Taken after the first inspection and before any change, as the exact bytes to which the
    // restore must return.
    const std::string before = test::read_file(phone.state_path());

    ASSERT_NO_FATAL_FAILURE(every_item(*rt, checklist, false));
    EXPECT_EQ(statuses(checklist), (json{{"system", "done"}, {"battery", "done"}, {"background", "done"}}));
    for (const auto& item : checklist["items"]) {
      // Being done is not enough here: a restorable item shows that applying it kept the original
      // value.
      EXPECT_TRUE(item["can_restore"].get<bool>()) << item.dump();
      EXPECT_FALSE(item["can_apply"].get<bool>()) << item.dump();
    }
    // Shows that the apply round really changed the phone; without it the final comparison would
    // also pass if nothing had ever been written.
    EXPECT_NE(test::read_file(phone.state_path()), before);

    ASSERT_NO_FATAL_FAILURE(every_item(*rt, checklist, true));
    EXPECT_EQ(statuses(checklist), (json{{"system", "pending"}, {"battery", "pending"}, {"background", "pending"}}));
    // A completed restore leaves no record behind, so the phone can go through the same steps
    // again from the start.
    EXPECT_EQ(checklist["inspection"]["backup_status"], "none");
    EXPECT_EQ(test::read_file(phone.state_path()), before);
  }
}

TEST(Journey, InspectChangeAndArchiveRepliesThroughTheExecutor) {
  test::FakePhone phone(
      test::sample_state_with([](json& p) { p["settings"]["global"]["settings_enable_monitor_phantom_procs"] = "true"; }));
  auto rt = phone.runtime();

  json inspection = run(*rt, {{"action", "inspect_device"}, {"serial", serial}});
  ASSERT_TRUE(inspection.is_object());
  EXPECT_EQ(inspection.begin().key(), "android");
  // Counts the fields of the inspection's JSON, so adding one means updating this number. It is
  // checked before the indexed read below, because operator[] on a mutable json adds a missing
  // key.
  EXPECT_EQ(inspection.size(), 16u);
  EXPECT_EQ(inspection["capability_error"], nullptr);

  json changed = run(*rt, {{"action", "change_setting"}, {"expected", inspection}, {"restore", false}});
  EXPECT_EQ(changed["value"], "false");
  EXPECT_EQ(changed["backup_status"], "available");
  EXPECT_EQ(changed["can_restore"], true);

  // A record that no longer reads blocks the setting until it is archived.
  const auto record = backup_path(*rt, serial);
  ASSERT_TRUE(std::filesystem::exists(record));
  test::write_file(record, "not a record");
  // Inspected again because archiving takes the expected state, and the reply of the change still
  // says "available".
  json stale = run(*rt, {{"action", "inspect_device"}, {"serial", serial}});
  EXPECT_EQ(stale["backup_status"], "unreadable");
  json archived = run(*rt, {{"action", "archive_backup"}, {"expected", stale}});
  EXPECT_EQ(archived["backup_status"], "none");
  EXPECT_FALSE(std::filesystem::exists(record));

  EXPECT_EQ(run(*rt, {{"action", "open_developer_settings"}, {"expected", archived}}), nullptr);
}

}  // namespace
}  // namespace zorv
