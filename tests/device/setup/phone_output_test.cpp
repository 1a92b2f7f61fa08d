// What the phone prints is read as the phone's answer, and only while the
// phone is still there: package names that hold adb's failure words, and a
// phone that goes away during a command (adb then exits 0 with no output).
#include <gtest/gtest.h>

#include <functional>

#include "device/change_setting.hpp"
#include "device/inspection.hpp"
#include "device/setup/background_settings.hpp"
#include "device/setup/checklist.hpp"
#include "device/setup/settings_pages.hpp"
#include "device/setup/setup_item.hpp"
#include "support/fake_phone.hpp"

namespace zorv {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* serial = test::sample_serial;

// Null means the checklist has no such item, so the caller can report that. The pointer leads into
// `s.items` and holds only while that inspection lives.
const SetupItemState* item_of(const SetupInspection& s, std::string_view id) {
  for (const auto& i : s.items) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

// Looks at the simulated phone's own state, not at what the code under test reports, so a wrong
// reading cannot hide a wrong write. The whole line must match: `user,com.zorv.plus,10234` counts,
// `user,com.example.offlinemaps,10240` does not.
bool allow_list_holds_app(const test::FakePhone& phone) {
  const json state = phone.state();
  for (const auto& line : state["phones"][0]["deviceidle"]) {
    if (line == "user,com.zorv.plus,10234") return true;
  }
  return false;
}

// The names hold `offline`, `unauthorized` and `exception`, words that also turn up in failed adb
// output. Searching the whole output for them would take the allow list for a failure, so the
// checklist, the apply and the restore must each get through with such a line in the list.
TEST(PhoneOutput, PackageNamesInTheAllowListAreNotAdbsWords) {
  AdbContext ctx;
  for (const char* package : {"com.example.offlinemaps", "com.example.unauthorizedcheck", "com.example.exceptionlogger"}) {
    SCOPED_TRACE(package);
    test::FakePhone phone(test::sample_state_with(
        [&](json& p) { p["deviceidle"].push_back(std::string("user,") + package + ",10240"); }));
    auto rt = phone.runtime();

    auto inspected = inspect_setup(*rt, ctx, serial);
    // The failure is recorded and the loop goes on, so one package that breaks does not keep the
    // others from being tried. The check also guards the dereferences below.
    if (!inspected || !item_of(*inspected, "battery")) {
      ADD_FAILURE() << "no battery item";
      continue;
    }
    EXPECT_EQ(item_of(*inspected, "battery")->status, "pending") << item_of(*inspected, "battery")->detail;
    EXPECT_TRUE(item_of(*inspected, "battery")->can_apply);

    // One inspection serves both calls: applying and restoring change the allow list, not the
    // identity or fingerprint that `setup_item` compares.
    const Inspection expected = test::inspect_or_fail(*rt);
    auto applied = setup_item(*rt, ctx, expected, "battery", false);
    if (!applied) {
      ADD_FAILURE() << "apply: " << applied.error().code << " " << applied.error().message;
      continue;
    }
    EXPECT_EQ(item_of(*applied, "battery")->status, "done") << item_of(*applied, "battery")->detail;
    EXPECT_TRUE(allow_list_holds_app(phone));

    auto restored = setup_item(*rt, ctx, expected, "battery", true);
    if (!restored) {
      ADD_FAILURE() << "restore: " << restored.error().code << " " << restored.error().message;
      continue;
    }
    EXPECT_EQ(item_of(*restored, "battery")->status, "pending") << item_of(*restored, "battery")->detail;
    EXPECT_FALSE(allow_list_holds_app(phone));
    // The record outlives the restore, so the original value is still known afterwards.
    EXPECT_TRUE(fs::exists(setting_backup_path(*rt, serial, "battery")));
  }
}

// adb 34's answer for a shell command during which the phone went away: exit
// 0, nothing printed; the phone is offline (Wi-Fi) or gone (USB) afterwards.
json lost_at(std::vector<std::string> when, int skip, const char* how) {
  // `skip` lets that many matching calls through first: with 2, the third call holding the words
  // in `when` is the lost one. `how` is the state the phone is left in, `offline` or `gone`. Exit
  // 0 with nothing printed looks just like a command that had nothing to say, so the output alone
  // cannot tell the two apart.
  return {{"when", std::move(when)}, {"skip", skip}, {"times", 1}, {"stdout", ""}, {"exit_code", 0}, {"vanish", how}};
}

// Each row loses the phone at a chosen call and expects the same code, message and retryable flag;
// only the stage differs. The stage names the step under way, so a phone lost at a readback must
// not come out as a conflict or as an unconfirmed write.
TEST(PhoneOutput, APhoneThatGoesAwayDuringAReadingIsOfflineNotAnAnswer) {
  AdbContext ctx;
  struct Row {
    const char* name;
    // Edits the sample state before the phone starts; `none` leaves it as it is.
    std::function<void(json&)> phone;
    json fault;
    // The action, given the runtime and the phone as first inspected; its error.
    std::function<std::optional<AppError>(const Runtime&, const Inspection&)> run;
    const char* stage;
  };
  // The actions return results of different types. This generic lambda reduces each to its error,
  // or to `nullopt` on success, so one function type fits all rows.
  auto error_of = [](const auto& r) -> std::optional<AppError> {
    if (r) return std::nullopt;
    return r.error();
  };
  auto none = [](json&) {};
  auto api34 = [](json& p) {
    p["props"]["ro.build.version.sdk"] = "34";
    p["props"]["ro.build.version.release"] = "14";
  };
  // The skip numbers follow the calls of `setup_item`. A battery apply without a record touches
  // the allow list for the record, the plan, the re-read, the write and the readback. The write
  // holds the words `deviceidle` and `whitelist` too, so skip 4 hits the readback as fifth match.
  // In the background row the write says `set`, not `get`, and is not counted: the readback is the
  // fourth match and skip is 3. Adding or removing a read in `setup_item` moves these numbers.
  const std::vector<Row> rows{
      {"inspect_setup at pm path (installed:false before)", none, lost_at({"pm", "path"}, 0, "offline"),
       [&](const Runtime& rt, const Inspection&) { return error_of(inspect_setup(rt, ctx, serial)); }, "configuration_read"},
      {"battery apply at its last pm path", none, lost_at({"pm", "path"}, 2, "gone"),
       [&](const Runtime& rt, const Inspection& e) { return error_of(setup_item(rt, ctx, e, "battery", false)); },
       "configuration_read"},
      {"battery apply at the allow-list readback (state_conflict before)", none,
       lost_at({"deviceidle", "whitelist"}, 4, "offline"),
       [&](const Runtime& rt, const Inspection& e) { return error_of(setup_item(rt, ctx, e, "battery", false)); },
       "runtime_probe"},
      {"background apply at the permission readback", [](json& p) { p["appops"]["com.zorv.plus"] = {{"RUN_IN_BACKGROUND", "ignore"}}; },
       lost_at({"appops", "get", "RUN_IN_BACKGROUND"}, 3, "gone"),
       [&](const Runtime& rt, const Inspection& e) { return error_of(setup_item(rt, ctx, e, "background", false)); },
       "configuration_read"},
      {"inspection at the API level (state_conflict before)", none, lost_at({"ro.build.version.sdk"}, 0, "offline"),
       [&](const Runtime& rt, const Inspection&) { return error_of(inspect_device(rt, ctx, serial)); }, "identity"},
      {"inspection at the probe (unconfirmed before)", none, lost_at({"activity", "settings"}, 0, "gone"),
       [&](const Runtime& rt, const Inspection&) { return error_of(inspect_device(rt, ctx, serial)); }, "runtime_probe"},
      {"phantom change at the readback of its value", [](json& p) {
         // An explicit `true` gives the change something to turn into `false`.
         p["settings"]["global"]["settings_enable_monitor_phantom_procs"] = "true";
       },
       lost_at({"settings", "get"}, 1, "offline"),
       [&](const Runtime& rt, const Inspection& e) { return error_of(change_setting(rt, ctx, e, false)); },
       "configuration_read"},
      {"monitor switch at its default flag (\"true\" before)", api34,
       lost_at({"persist.sys.fflag.override.settings_enable_monitor_phantom_procs"}, 0, "offline"),
       [&](const Runtime& rt, const Inspection&) { return error_of(read_monitor_switch(rt, ctx, serial)); }, "identity"},
      // `am start` always prints its "Starting: Intent" line: an empty output is no screen opened.
      {"app settings page at am start (success before)", none, lost_at({"am", "start"}, 0, "gone"),
       [&](const Runtime& rt, const Inspection& e) { return error_of(open_app_settings(rt, ctx, e)); },
       "configuration_read"},
      {"developer settings page at am start (success before)", none, lost_at({"am", "start"}, 0, "offline"),
       [&](const Runtime& rt, const Inspection& e) { return error_of(open_developer_settings(rt, ctx, e)); },
       "configuration_read"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::FakePhone phone(test::sample_state_with(row.phone));
    auto rt = phone.runtime();
    const Inspection expected = test::inspect_or_fail(*rt);
    // The fault goes in after the first inspection, so that inspection's calls do not use up
    // `skip`. Added earlier, the API level row, with skip 0, would lose the phone before its
    // action began.
    phone.add_fault(row.fault);
    phone.clear_calls();

    const auto error = row.run(*rt, expected);
    if (!error) {
      ADD_FAILURE() << "succeeded";
      continue;
    }
    EXPECT_EQ(error->code, "offline") << error->message;
    EXPECT_EQ(error->message, "设备离线，请重新连接");
    EXPECT_EQ(error->stage, row.stage);
    EXPECT_TRUE(error->retryable);
    // Ties the error to the intended call: for the allow-list row `seen` must be 4 + 1 = 5. A
    // missing `seen` reads as 0 and fails, so an offline error with another cause does not pass.
    EXPECT_EQ(phone.state()["faults"][0].value("seen", 0), row.fault["skip"].get<int>() + 1) << "the phone was lost";
  }
}

// Once the cable is pulled, adb answers every call addressed to the phone with
// "adb: device 'SERIAL' not found" and exit 1: the next action, whichever it
// is, tells the phone offline at the stage of that call, and sends nothing more.
TEST(PhoneOutput, APhoneUnpluggedBetweenTwoActionsIsOffline) {
  AdbContext ctx;
  struct Row {
    const char* name;
    std::function<std::optional<AppError>(const Runtime&, const Inspection&)> run;
  };
  auto error_of = [](const auto& r) -> std::optional<AppError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<Row> rows{
      {"inspection", [&](const Runtime& rt, const Inspection&) { return error_of(inspect_device(rt, ctx, serial)); }},
      {"checklist", [&](const Runtime& rt, const Inspection&) { return error_of(inspect_setup(rt, ctx, serial)); }},
      {"battery apply",
       [&](const Runtime& rt, const Inspection& e) { return error_of(setup_item(rt, ctx, e, "battery", false)); }},
      {"battery restore",
       [&](const Runtime& rt, const Inspection& e) { return error_of(setup_item(rt, ctx, e, "battery", true)); }},
      {"phantom change", [&](const Runtime& rt, const Inspection& e) { return error_of(change_setting(rt, ctx, e, false)); }},
      {"app settings page", [&](const Runtime& rt, const Inspection& e) { return error_of(open_app_settings(rt, ctx, e)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::FakePhone phone;
    auto rt = phone.runtime();
    const Inspection expected = test::inspect_or_fail(*rt);
    // Applying battery first leaves a record and an allow-list entry, so the restore row has
    // something to undo. It also shows that the phone answered until the cable was pulled.
    ASSERT_TRUE(setup_item(*rt, ctx, expected, "battery", false).has_value());
    json state = phone.state();
    // Removing the USB serial is how the cable is pulled here. The state is read, edited and set
    // back whole, so what the apply wrote stays on the phone.
    state["phones"][0].erase("usb_serial");
    phone.set_state(state);
    phone.clear_calls();

    const auto error = row.run(*rt, expected);
    if (!error) {
      ADD_FAILURE() << "succeeded";
      continue;
    }
    EXPECT_EQ(*error, AppError::new_("offline", "identity", "设备离线，请重新连接", true));
    // One call is enough because adb itself says the device is not found. An empty answer is
    // different: it takes a further `devices -l` to learn what happened.
    EXPECT_EQ(phone.calls().size(), 1u);
  }
}

// Losing the phone late does not undo work already done. `setup_item` runs `pm path` at its start,
// again before writing, and once more for the checklist of its reply. Skip 2 loses the third, so
// the call fails although the allow list has changed, and the record must remain for a later
// restore.
TEST(PhoneOutput, AppliedRecordsAndWritesStayWhenThePhoneGoesAway) {
  AdbContext ctx;
  test::FakePhone phone;
  auto rt = phone.runtime();
  const Inspection expected = test::inspect_or_fail(*rt);
  phone.add_fault(lost_at({"pm", "path"}, 2, "offline"));
  auto applied = setup_item(*rt, ctx, expected, "battery", false);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().code, "offline");
  EXPECT_TRUE(allow_list_holds_app(phone));
  EXPECT_TRUE(fs::exists(setting_backup_path(*rt, serial, "battery")));
  // The last calls: the lost `pm path`, then the device list that tells so.
  const auto calls = phone.calls();
  // Keeps `calls.size() - 2` below from wrapping around, since the size is unsigned.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].args, (std::vector<std::string>{"-s", serial, "shell", "pm", "path", "com.zorv.plus"}));
  EXPECT_EQ(calls.back().args, (std::vector<std::string>{"devices", "-l"}));
}

TEST(PhoneOutput, APhoneStillThereKeepsItsEmptyAnswers) {
  AdbContext ctx;
  // Without the app `pm path` prints nothing and exits 1: not installed, once
  // the device list shows the phone online.
  test::FakePhone phone(test::sample_state_with([](json& p) { p["packages"] = json::object(); }));
  auto rt = phone.runtime();
  auto installed = is_app_installed(*rt, ctx, serial);
  ASSERT_TRUE(installed.has_value()) << installed.error().code;
  EXPECT_FALSE(*installed);
  // An unauthorised phone is told as such.
  auto state = phone.state();
  // The fault gives the same empty answer with exit 0 as a lost phone. The status in the device
  // list decides the error code, while the stage stays that of the `pm path` call.
  state["phones"][0]["status"] = "unauthorized";
  state["faults"] = {{{"when", {"pm", "path"}}, {"stdout", ""}, {"exit_code", 0}}};
  phone.set_state(state);
  installed = is_app_installed(*rt, ctx, serial);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().code, "unauthorized");
  EXPECT_EQ(installed.error().stage, "configuration_read");
}

}  // namespace
}  // namespace zorv
