// The setup checklist against the simulated phone.
#include <gtest/gtest.h>

#include "device/backup.hpp"
#include "device/setup/background_settings.hpp"
#include "device/setup/checklist.hpp"
#include "support/fake_phone.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

using nlohmann::json;

using test::sample_state_with;
using namespace test::sample;
// Starts with the full stop, so the texts joined to it in the table must not end in one.
constexpr const char* tail = "。也可在手机开发者选项开启「停用/停止限制子进程」。";

// Reads the whole checklist through inspect_setup, as one fresh run with its own context and
// runtime. On failure it records the error and returns an empty SetupInspection, so a caller
// should check the number of items before indexing them. Records saved earlier through another
// runtime of the same phone are seen here, which the record tests rely on.
SetupInspection checklist(const test::FakePhone& phone) {
  AdbContext ctx;
  auto rt = phone.runtime();
  auto got = inspect_setup(*rt, ctx, serial);
  EXPECT_TRUE(got.has_value()) << got.error().message;
  return got.value_or(SetupInspection{});
}

TEST(SystemItemOnThePhone, Cases) {
  struct Row {
    const char* name;
    json state;
    const char* status;
    bool can_apply;
    std::string detail;
  };
  // Sets the version first and runs the row's own change last, so that a row can override what was
  // set here.
  auto api = [](const char* sdk, const char* release, auto more) {
    return sample_state_with([&](json& p) {
      p["props"]["ro.build.version.sdk"] = sdk;
      p["props"]["ro.build.version.release"] = release;
      more(p);
    });
  };
  // The returned function outlives this call, so it holds the pointer by value; the rows pass
  // string literals.
  auto global = [](const char* v) {
    return [v](json& p) { p["settings"]["global"]["settings_enable_monitor_phantom_procs"] = v; };
  };
  // With a null g the global setting stays unset, and the override property then decides the
  // state.
  auto flag = [](const char* g, const char* prop) {
    return [g, prop](json& p) {
      if (g) p["settings"]["global"]["settings_enable_monitor_phantom_procs"] = g;
      p["props"]["persist.sys.fflag.override.settings_enable_monitor_phantom_procs"] = prop;
    };
  };
  const std::string t14 = "Android 14 / API 34";
  const std::string t17 = "Android 17 / API 37";
  // Below API 34 the detail is the strategy's text with the raw value. From 34 on it starts with
  // the version and follows the effective switch: the global setting first, then the override
  // property. For example, unset with an empty property counts as on and is pending, unset with
  // "false" is done, and "maybe" is unknown. API 37 reads the switch in the same way but offers no
  // automatic change, so "true" becomes manual.
  const std::vector<Row> rows = {
      {"api31_done",
       api("31", "12", [](json& p) { p["device_config"]["activity_manager"]["max_phantom_processes"] = "2147483647"; }),
       "done", false, "放宽子进程数量上限；当前值 2147483647"},
      {"api33_unconfirmed", api("33", "13", [](json& p) { p["runtime_limit"] = nullptr; }), "unknown", false,
       "未确认系统能力，停止自动修改。"},
      {"api33_pending", api("33", "13", global("true")), "pending", true, "关闭幻影进程监控；当前值 true"},
      {"api34_switch_true", api("34", "14", global("true")), "pending", true,
       t14 + "：当前仍启用幻影进程监控，可在电脑一键解除；修改前备份原值，完成后回读" + tail},
      {"api34_switch_false", api("34", "14", global("false")), "done", false, t14 + "：已回读：幻影进程监控已关闭" + tail},
      {"api34_unset_flag_empty", api("34", "14", [](json&) {}), "pending", true,
       t14 + "：当前仍启用幻影进程监控，可在电脑一键解除；修改前备份原值，完成后回读" + tail},
      {"api34_unset_flag_false", api("34", "14", flag(nullptr, "false")), "done", false,
       t14 + "：已回读：幻影进程监控已关闭" + tail},
      {"api34_unset_flag_odd", api("34", "14", flag(nullptr, "maybe")), "unknown", false,
       t14 + "：未能确认子进程监控状态。请在手机开发者选项检查「停用/停止限制子进程」，再重新检测。"},
      {"api34_no_limit", api("34", "14", [](json& p) {
         // The switch below reads "false", which would normally be done. Without a readable limit
         // the capability is unconfirmed, and that outweighs the switch.
         p["runtime_limit"] = nullptr;
         p["settings"]["global"]["settings_enable_monitor_phantom_procs"] = "false";
       }),
       "unknown", false,
       t14 + "：尚未确认本机子进程管理能力。请打开手机开发者选项，查找「停用/停止限制子进程」并核对；不要修改「后台进程限制」。"},
      {"api34_record_conflict", api("34", "14", [](json& p) {
         p["settings"]["global"]["settings_enable_monitor_phantom_procs"] = "true";
         p["props"]["ro.build.fingerprint"] = "changed";  // paired with a record of another build below
       }),
       "unknown", false, t14 + "：恢复记录存在冲突，请先核对并归档旧记录，停止自动修改" + tail},
      {"api37_limit_switch_true", api("37", "17", global("true")), "manual", false,
       t17 + "：当前版本尚未适配电脑自动写入，请在手机开启后重新检测" + tail},
      {"api37_switch_zero", api("37", "17", global("0")), "unknown", false,
       t17 + "：未能确认子进程监控状态。请在手机开发者选项检查「停用/停止限制子进程」，再重新检测。"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test::FakePhone phone(r.state);
    // The record has to be on disk before checklist runs. It names the build "old", which differs
    // from the phone's "changed", so the item turns unknown and can't be applied although the
    // switch reads "true".
    if (std::string_view(r.name) == "api34_record_conflict") {
      auto rt = phone.runtime();
      ASSERT_TRUE(save_backup(*rt, Backup{serial, "old", 34, "monitor", "true", "false"}).has_value());
    }
    const auto s = checklist(phone);
    ASSERT_EQ(s.items.size(), 3u);
    EXPECT_EQ(s.items[0].id, "system");
    EXPECT_EQ(s.items[0].status, r.status);
    EXPECT_EQ(s.items[0].can_apply, r.can_apply);
    EXPECT_EQ(s.items[0].detail, r.detail);
    // Restoring the system item depends on the inspection's own record check, not on the item's
    // status.
    EXPECT_EQ(s.items[0].can_restore, s.inspection.can_restore);
  }
}

TEST(BackgroundItemsOnThePhone, ReadingsAndStates) {
  struct Row {
    const char* name;
    json state;
    const char* battery_status;
    std::string battery_detail;
    const char* background_status;
    std::string background_detail;
  };
  // Replaces the app's whole set of ops, so an op left out of the row has no entry of its own.
  auto appops = [](json ops) { return sample_state_with([&](json& p) { p["appops"]["com.zorv.plus"] = ops; }); };
  // Adds canned replies to a copy of the state. A reply is used for the command that its "when"
  // words match; other commands are still answered from the state.
  auto faults = [](json state, json list) {
    state["faults"] = std::move(list);
    return state;
  };
  // A failed reading becomes the item's detail: the error message, its code in brackets, then a
  // hint to look in the phone's settings. One unreadable op is enough to make the whole background
  // item unknown, even if the other reads as allowed.
  const std::string unrecognised_perm = "系统未返回可识别的后台权限，请在手机上检查（state_conflict）。可打开手机设置检查。";
  // The background item is done when both ops read "allow". "default" does not count as allowed,
  // so listed_and_mixed stays pending with one op already right. In the detail, allow and default
  // are translated, while modes such as ignore and foreground appear as read.
  const std::vector<Row> rows = {
      {"defaults", sample_state_with([](json&) {}), "pending", "电池优化白名单：未加入", "done",
       "RUN_IN_BACKGROUND：允许；RUN_ANY_IN_BACKGROUND：允许"},
      {"listed_and_mixed", sample_state_with([](json& p) {
         p["deviceidle"].push_back("user,com.zorv.plus,10234");
         p["appops"]["com.zorv.plus"] = {{"RUN_IN_BACKGROUND", "allow"}, {"RUN_ANY_IN_BACKGROUND", "default"}};
       }),
       "done", "电池优化白名单：已加入", "pending", "RUN_IN_BACKGROUND：允许；RUN_ANY_IN_BACKGROUND：系统默认"},
      {"other_modes_as_read", appops({{"RUN_IN_BACKGROUND", "ignore"}, {"RUN_ANY_IN_BACKGROUND", "foreground"}}),
       "pending", "电池优化白名单：未加入", "pending", "RUN_IN_BACKGROUND：ignore；RUN_ANY_IN_BACKGROUND：foreground"},
      {"allow_list_without_two_commas", sample_state_with([](json& p) { p["deviceidle"] = {"user,com.zorv.plus"}; }),
       "unknown", "系统未返回可识别的电池优化名单，请在手机上检查（state_conflict）。可打开手机设置检查。", "done",
       "RUN_IN_BACKGROUND：允许；RUN_ANY_IN_BACKGROUND：允许"},
      {"appops_semicolon_and_blanks",
       faults(sample_state_with([](json&) {}),
              {{{"when", {"get", "RUN_IN_BACKGROUND"}}, {"stdout", "  RUN_IN_BACKGROUND:  deny ; time=+1h ago  \n"}}}),
       "pending", "电池优化白名单：未加入", "pending", "RUN_IN_BACKGROUND：deny；RUN_ANY_IN_BACKGROUND：允许"},
      {"no_operations_with_default_mode", sample_state_with([](json& p) { p["appops_default"] = "default"; }), "pending",
       "电池优化白名单：未加入", "pending", "RUN_IN_BACKGROUND：系统默认；RUN_ANY_IN_BACKGROUND：系统默认"},
      {"no_operations_without_default_mode",
       faults(sample_state_with([](json&) {}), {{{"when", {"get", "RUN_ANY_IN_BACKGROUND"}}, {"stdout", "No operations.\n"}}}),
       "pending", "电池优化白名单：未加入", "unknown", unrecognised_perm},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test::FakePhone phone(r.state);
    const auto s = checklist(phone);
    ASSERT_EQ(s.items.size(), 3u);
    EXPECT_TRUE(s.installed);
    EXPECT_EQ(s.items[1].id, "battery");
    EXPECT_EQ(s.items[1].status, r.battery_status);
    EXPECT_EQ(s.items[1].detail, r.battery_detail);
    EXPECT_EQ(s.items[1].can_apply, std::string(r.battery_status) == "pending");
    // No record has been saved for this phone, so there is no original value to go back to,
    // whatever the status.
    EXPECT_FALSE(s.items[1].can_restore);
    EXPECT_EQ(s.items[2].id, "background");
    EXPECT_EQ(s.items[2].status, r.background_status);
    EXPECT_EQ(s.items[2].detail, r.background_detail);
    EXPECT_EQ(s.items[2].can_apply, std::string(r.background_status) == "pending");
  }
}

TEST(BackgroundItemsOnThePhone, MissingAppMakesNoCallsForTheItems) {
  // Emptying the package list makes the phone answer pm path as if the app were not installed.
  test::FakePhone phone(sample_state_with([](json& p) { p["packages"] = json::object(); }));
  const auto s = checklist(phone);
  EXPECT_FALSE(s.installed);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(s.items[i].status, "missing_app");
    EXPECT_EQ(s.items[i].detail, "未检测到 ZORV+，请先在手机安装并打开 ZORV+，再重新检测。");
    EXPECT_FALSE(s.items[i].can_apply);
    EXPECT_FALSE(s.items[i].can_restore);
  }
  EXPECT_EQ(s.items[0].status, "pending");  // system as usual: API 33, switch unset
  // The inspection, pm path and the device list that shows the phone still there; nothing for the items.
  const auto calls = phone.calls();
  // The fixed count guards the indexes used next. An extra adb call in the inspection shifts both
  // and has to be reflected here.
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls[8].args, (std::vector<std::string>{"-s", serial, "shell", "pm", "path", "com.zorv.plus"}));
  EXPECT_EQ(calls[9].args, (std::vector<std::string>{"devices", "-l"}));
}

// With a valid record, the phone's current modes are compared with the target and with the
// recorded original. At the target the item is done and can be restored; at the original it is
// pending and can go either way. In changed_outside RUN_IN_BACKGROUND is "deny", which is neither
// the target "allow" nor the recorded "ignore", so both actions are blocked rather than
// overwriting a change made on the phone.
TEST(BackgroundItemsOnThePhone, RecordsDecideRestoreAndConflicts) {
  struct Row {
    const char* name;
    json phone_ops;
    std::string record;  // content of the background record
    const char* status;
    bool can_apply;
    bool can_restore;
    std::string detail;  // checked when not empty
  };
  const std::string fp = test::sample_fingerprint;
  // Uses the sample phone's fingerprint, so these records pass the identity and build check and
  // the row's modes decide the outcome.
  auto record = [&](const char* rib, const char* rany) {
    return R"({"identity":"R5CT10ABC","fingerprint":")" + fp + R"(","original":{"RUN_ANY_IN_BACKGROUND":")" + rany +
           R"(","RUN_IN_BACKGROUND":")" + rib + R"("}})";
  };
  const std::vector<Row> rows = {
      {"at_target_with_record", {{"RUN_IN_BACKGROUND", "allow"}, {"RUN_ANY_IN_BACKGROUND", "allow"}},
       record("deny", "default"), "done", false, true, ""},
      {"at_original_with_record", {{"RUN_IN_BACKGROUND", "deny"}, {"RUN_ANY_IN_BACKGROUND", "default"}},
       record("deny", "default"), "pending", true, true, ""},
      {"changed_outside", {{"RUN_IN_BACKGROUND", "deny"}, {"RUN_ANY_IN_BACKGROUND", "allow"}},
       record("ignore", "default"), "unknown", false, false,
       "设置已在手机上改变，停止自动修改与恢复，请先人工核对（state_conflict）。可打开手机设置检查。"},
      {"record_of_another_build", {{"RUN_IN_BACKGROUND", "allow"}},
       R"({"identity":"R5CT10ABC","fingerprint":"old","original":{"RUN_IN_BACKGROUND":"deny"}})", "unknown", false,
       false, "后台设置恢复记录与当前系统不一致，已停止修改（backup_conflict）。可打开手机设置检查。"},
      {"record_value_outside_list", {{"RUN_IN_BACKGROUND", "allow"}}, record("never", "default"), "unknown", false,
       false, "后台设置恢复值不合法，已停止操作（state_conflict）。可打开手机设置检查。"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test::FakePhone phone(sample_state_with([&](json& p) { p["appops"]["com.zorv.plus"] = r.phone_ops; }));
    auto rt = phone.runtime();
    // Written as raw text, so that a row can hold content such as the mode "never" or another
    // build's fingerprint.
    test::write_file(setting_backup_path(*rt, serial, "background"), r.record);
    const auto s = checklist(phone);
    const auto& item = s.items[2];
    EXPECT_EQ(item.status, r.status);
    EXPECT_EQ(item.can_apply, r.can_apply);
    EXPECT_EQ(item.can_restore, r.can_restore);
    if (!r.detail.empty()) {
      EXPECT_EQ(item.detail, r.detail);
    }
  }
}

TEST(PhoneCheck, InstalledOnlyWhenALineStartsWithPackage) {
  AdbContext ctx;
  struct Row {
    const char* name;
    json fault;  // for `pm path`; null: the phone answers itself
    bool installed;
  };
  // A line of the output must begin with "package:"; it need not be the first, but a leading blank
  // disqualifies it. Empty output means not installed with exit code 0 as well as 1, so the exit
  // code alone is not treated as a failure.
  const std::vector<Row> rows = {
      {"installed", nullptr, true},
      {"blank_before_package", {{"stdout", "note\n package:/data/app/x/base.apk\n"}}, false},
      {"second_line", {{"stdout", "note\npackage:/data/app/x/base.apk\n"}}, true},
      {"empty_exit_0", {{"stdout", ""}}, false},
      {"not_installed_exit_1", {{"stdout", ""}, {"exit_code", 1}}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    json s = sample_state_with([](json&) {});
    if (!r.fault.is_null()) {
      json f = r.fault;
      // Added here for all faults, so the rows state only the reply and not the command it belongs
      // to.
      f["when"] = {"pm", "path"};
      s["faults"] = json::array({f});
    }
    test::FakePhone phone(s);
    auto rt = phone.runtime();
    auto got = is_app_installed(*rt, ctx, serial);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, r.installed);
  }
}

TEST(PhoneCheck, AFailedPmRunIsAnError) {
  AdbContext ctx;
  json s = sample_state_with([](json&) {});
  // Both replies match the same command and are used up after one call each, so the first call
  // below gets the offline error and the second the service failure. The second also exits with 1
  // like a missing app, but its output is not empty, which makes it an error instead of "not
  // installed".
  s["faults"] = json::array({
      {{"when", {"pm", "path"}}, {"times", 1}, {"stderr", "error: device offline\n"}, {"exit_code", 1}},
      {{"when", {"pm", "path"}}, {"times", 1}, {"stdout", "Failure calling service package"}, {"exit_code", 1}},
  });
  test::FakePhone phone(s);
  auto rt = phone.runtime();
  EXPECT_EQ(is_app_installed(*rt, ctx, serial).error().code, "offline");
  EXPECT_EQ(is_app_installed(*rt, ctx, serial).error().code, "adb_failed");
  // The blank makes the serial invalid input, a different code from the phone failures above.
  EXPECT_EQ(is_app_installed(*rt, ctx, "bad serial").error().code, "invalid_input");
}

TEST(PhoneCheck, ConfirmsIdentityBuildAndApp) {
  AdbContext ctx;
  test::FakePhone phone(sample_state_with([](json&) {}));
  auto rt = phone.runtime();
  // Only the fields that identify the phone and its build are filled in. The call returns a fresh
  // inspection, which the later checks copy and alter one field at a time.
  Inspection expected;
  expected.serial = serial;
  expected.identity = serial;
  expected.fingerprint = test::sample_fingerprint;
  auto first = confirm_expected_phone(*rt, ctx, expected);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  Inspection other = *first;
  other.fingerprint = "older build";
  EXPECT_EQ(confirm_expected_phone(*rt, ctx, other).error(), validation_error("手机或系统已变化，请重新检测"));
  other = *first;
  other.value = "whatever";  // not compared here
  EXPECT_TRUE(confirm_expected_phone(*rt, ctx, other).has_value());

  // state() covers the whole simulation, hence the index into phones. The change reaches the
  // runtime already in use, so the same phone and build now fail for the missing app alone.
  json s = phone.state();
  s["phones"][0]["packages"] = json::object();
  phone.set_state(s);
  EXPECT_EQ(confirm_expected_phone(*rt, ctx, *first).error(), validation_error("未安装 ZORV+，已停止操作"));
}

}  // namespace
}  // namespace zorv
