// The phantom-process change and restore against the simulated phone.
#include "device/change_setting.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device/backup.hpp"
#include "device/inspection.hpp"
#include "support/fake_phone.hpp"
#include "support/temp_dir.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using namespace test::sample;
constexpr const char* monitor_key = "settings_enable_monitor_phantom_procs";

const AppError readback_mismatch = AppError::new_(
    "readback_mismatch", "readback", "未能确认配置写入，恢复记录已保留。请重新连接并检查，勿视为成功", true);

// An API 33 phone whose monitoring switch holds `value` (nullptr: unset).
json monitor_phone(const char* value) {
  // A null pointer leaves the key out altogether; an inspection then reports the value as the text
  // "null".
  return test::sample_state_with([&](json& phone) {
    if (value) phone["settings"]["global"][monitor_key] = value;
  });
}

// Returns a reference into the caller's state, so edits must be made before the state is handed to
// a FakePhone.
json& phone0(json& state) { return state["phones"][0]; }

std::optional<std::string> monitor_value(const test::FakePhone& phone) {
  // A named copy, because `global` below refers into it.
  const json s = phone.state();
  const json& global = s["phones"][0]["settings"]["global"];
  if (!global.contains(monitor_key)) return std::nullopt;
  return global[monitor_key].get<std::string>();
}

// An inspection of a supported phone with a confirmed limit makes 8 calls, so index 8 is the first
// call after it, the write. This holds only if the test cleared the calls just before the run.
// Eight calls or fewer mean that nothing was written, which gives an empty list.
std::vector<std::string> write_args(const test::FakePhone& phone) {
  const auto calls = phone.calls();
  return calls.size() > 8 ? calls[8].args : std::vector<std::string>{};
}

// Each row runs once on a fresh phone. 8 calls are one inspection with nothing sent; 17 are that
// inspection, one write and a second inspection as the readback (8 + 1 + 8).
TEST(ChangeSetting, FourRecordStatesInBothModes) {
  AdbContext ctx;
  const Backup record{serial, fingerprint, 33, "monitor", "true", "false"};
  struct Row {
    const char* name;
    bool has_record;
    const char* phone_value;
    bool restore;
    std::optional<AppError> error;
    std::size_t calls;
    const char* value_after;
    // A successful restore removes the record, while a change keeps it so that it can be undone
    // later.
    bool record_after;
    std::vector<std::string> write;  // empty: none
  };
  const std::vector<std::string> put_false = {"-s", serial, "shell", "settings", "put", "global", monitor_key, "false"};
  const std::vector<std::string> put_true = {"-s", serial, "shell", "settings", "put", "global", monitor_key, "true"};
  const AppError no_record = validation_error("此电脑没有该设备的恢复记录");
  // A restore goes by the record, not by the current value: with a record it writes "true" even if
  // the phone already holds it, and without one it fails after the inspection. A change on a phone
  // already at "false" succeeds without a write and creates no record.
  const std::vector<Row> rows = {
      {"no_record_own_value_change", false, "true", false, {}, 17, "false", true, put_false},
      {"no_record_own_value_restore", false, "true", true, no_record, 8, "true", false, {}},
      {"record_at_original_change", true, "true", false, {}, 17, "false", true, put_false},
      {"record_at_original_restore", true, "true", true, {}, 17, "true", false, put_true},
      {"record_at_target_change", true, "false", false, {}, 8, "false", true, {}},
      {"record_at_target_restore", true, "false", true, {}, 17, "true", false, put_true},
      {"no_record_at_target_change", false, "false", false, {}, 8, "false", false, {}},
      {"no_record_at_target_restore", false, "false", true, no_record, 8, "false", false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test::FakePhone phone(monitor_phone(r.phone_value));
    auto rt = phone.runtime();
    if (r.has_record) {
      ASSERT_TRUE(save_backup(*rt, record).has_value());
    }
    // Taken after the record is saved, so that it describes the state change_setting will find.
    // The calls are cleared afterwards, so the counts cover only the run itself.
    const Inspection expected = test::inspect_or_fail(*rt);
    phone.clear_calls();

    auto got = change_setting(*rt, ctx, expected, r.restore);
    if (r.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *r.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->value, r.value_after);
      EXPECT_EQ(got->backup_status, r.record_after ? "available" : "none");
      EXPECT_EQ(got->can_restore, r.record_after);
    }
    EXPECT_EQ(phone.calls().size(), r.calls);
    EXPECT_EQ(monitor_value(phone), r.value_after);
    EXPECT_EQ(fs::exists(backup_path(*rt, serial)), r.record_after);
    EXPECT_EQ(write_args(phone), r.write);
    // The record must still carry the first original value, "true", also when the change ran with
    // a record already there.
    if (r.record_after) {
      auto kept = load_backup(*rt, serial);
      ASSERT_TRUE(kept.has_value() && kept->has_value());
      EXPECT_EQ(**kept, record);
    }
  }
}

TEST(ChangeSetting, AnUnsetSettingIsSavedAsNullAndRestoredByDeleting) {
  AdbContext ctx;
  test::FakePhone phone(monitor_phone(nullptr));
  auto rt = phone.runtime();
  // The original is saved as the text "null", standing for a setting that was absent.
  auto changed = change_setting(*rt, ctx, test::inspect_or_fail(*rt), false);
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_EQ(test::read_file(backup_path(*rt, serial)),
            std::string(R"({"identity":"R5CT10ABC","fingerprint":")") + fingerprint +
                R"(","sdk":33,"strategy":"monitor","original":"null","target":"false"})");
  EXPECT_EQ(monitor_value(phone), "false");

  phone.clear_calls();
  // The inspection returned by the change serves as the expected state of the restore, with no new
  // inspection between them.
  auto restored = change_setting(*rt, ctx, *changed, true);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  EXPECT_EQ(restored->value, "null");
  // Putting "null" would store that word as a value; deleting makes the key absent again.
  EXPECT_EQ(write_args(phone), (std::vector<std::string>{"-s", serial, "shell", "settings", "delete", "global", monitor_key}));
  EXPECT_EQ(monitor_value(phone), std::nullopt);
  EXPECT_FALSE(fs::exists(backup_path(*rt, serial)));
}

TEST(ChangeSetting, ALimitPhoneGetsTheDeviceConfigWrite) {
  AdbContext ctx;
  json s = monitor_phone(nullptr);
  // On this SDK 31 phone the strategy is the process limit, kept in device_config, instead of the
  // monitoring switch.
  phone0(s)["props"]["ro.build.version.sdk"] = "31";
  phone0(s)["device_config"]["activity_manager"]["max_phantom_processes"] = "32";
  test::FakePhone phone(s);
  auto rt = phone.runtime();
  const Inspection expected = test::inspect_or_fail(*rt);
  EXPECT_EQ(expected.runtime_status, "limit_confirmed");
  phone.clear_calls();
  auto changed = change_setting(*rt, ctx, expected, false);
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  // The target is 2147483647, the largest signed 32-bit number (2^31 - 1). The readback has to
  // show it both as the stored value and as the framework's own limit.
  EXPECT_EQ(write_args(phone), (std::vector<std::string>{"-s", serial, "shell", "device_config", "put",
                                                         "activity_manager", "max_phantom_processes", "2147483647"}));
  EXPECT_EQ(changed->value, "2147483647");
  EXPECT_EQ(changed->framework_limit, 2147483647u);
  EXPECT_EQ(changed->runtime_status, "limit_confirmed");
}

TEST(ChangeSetting, AWriteThePhoneIgnoresFailsTheReadbackAndKeepsTheRecord) {
  AdbContext ctx;
  json s = monitor_phone("true");
  // The put itself reports no failure, so only the readback can notice that the value is still
  // "true".
  s["faults"] = json::array({{{"when", {"put"}}, {"ignore_write", true}}});
  test::FakePhone phone(s);
  auto rt = phone.runtime();
  auto got = change_setting(*rt, ctx, test::inspect_or_fail(*rt), false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), readback_mismatch);
  EXPECT_EQ(monitor_value(phone), "true");
  ASSERT_TRUE(fs::exists(backup_path(*rt, serial)));
  // The next inspection sees the record as fitting, so the change can be retried.
  EXPECT_EQ(test::inspect_or_fail(*rt).backup_status, "available");
}

// Makes the next save_backup find its temporary file taken.
fs::path taken_pending;
// Acts once the record folder is ready but before the temporary file is opened. Had the file
// existed earlier, the inspection would have reported an incomplete record and the run would have
// stopped before the save.
void take_the_temporary_file(SaveStep step) {
  if (step == SaveStep::folder_ready) test::write_file(taken_pending, "");
}

TEST(ChangeSetting, TheRecordIsSavedBeforeTheWriteAndAFailedSaveSendsNoWrite) {
  AdbContext ctx;
  {
    SCOPED_TRACE("a write that fails");
    json s = monitor_phone("true");
    // Here the write itself returns an error, so the run ends at the write stage instead of going
    // on to a readback.
    s["faults"] = json::array({{{"when", {"put"}}, {"stderr", "error: closed"}, {"exit_code", 1}}});
    test::FakePhone phone(s);
    auto rt = phone.runtime();
    const Inspection expected = test::inspect_or_fail(*rt);
    phone.clear_calls();
    auto got = change_setting(*rt, ctx, expected, false);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().stage, "configuration_write");
    EXPECT_EQ(phone.calls().size(), 9u) << "the inspection and the write, no readback";
    EXPECT_EQ(write_args(phone), (std::vector<std::string>{"-s", serial, "shell", "settings", "put", "global", monitor_key, "false"}));
    auto kept = load_backup(*rt, serial);
    ASSERT_TRUE(kept.has_value() && kept->has_value()) << "the record must be on disk before the write";
    // The failed write leaves the saved original in place, so the old value is still known.
    EXPECT_EQ(**kept, (Backup{serial, fingerprint, 33, "monitor", "true", "false"}));
  }
  {
    SCOPED_TRACE("a save that fails");
    test::FakePhone phone(monitor_phone("true"));
    auto rt = phone.runtime({.adb_timeout = test::FakePhone::default_limit, .save_step = take_the_temporary_file});
    // The hook takes its path from this global, so it has to be set before change_setting runs.
    // The inspection below does not save and thus does not trigger the hook.
    taken_pending = backup_pending_path(*rt, serial);
    const Inspection expected = test::inspect_or_fail(*rt);
    phone.clear_calls();
    auto got = change_setting(*rt, ctx, expected, false);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), validation_error("无法创建恢复记录；请检查目录权限或上次未完成的操作"));
    EXPECT_EQ(phone.calls().size(), 8u) << "only the first inspection, no write";
    EXPECT_EQ(monitor_value(phone), "true");
    EXPECT_FALSE(fs::exists(backup_path(*rt, serial)));
  }
}

TEST(ChangeSetting, ARecordDeletedDuringARestoreFailsAtTheCleanup) {
  AdbContext ctx;
  json s = monitor_phone("false");
  // The readback's first call waits, so the record can vanish in between.
  s["faults"] = json::array({{{"when", {"ro.product.model"}}, {"skip", 2}, {"times", 1}, {"delay_ms", 1500}}});
  test::FakePhone phone(s);
  auto rt = phone.runtime();
  ASSERT_TRUE(save_backup(*rt, Backup{serial, fingerprint, 33, "monitor", "true", "false"}).has_value());
  const Inspection expected = test::inspect_or_fail(*rt);
  phone.clear_calls();

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    // At most 400 rounds of 10 ms, about 4 seconds, so the thread ends even if the tenth call
    // never comes. The 10 ms step is far shorter than the 1.5 second pause it has to hit.
    for (int i = 0; i < 400 && !removed; ++i) {
      // After the calls were cleared, the inspection makes 8, the write is the ninth and the
      // delayed read the tenth. Removing the record sooner could make the run stop before its
      // write.
      if (phone.calls().size() >= 10) {  // inspection, write, the readback's first read
        fs::remove(backup_path(*rt, serial));
        removed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto got = change_setting(*rt, ctx, expected, true);
  // Joined before the first ASSERT, since returning with a joinable thread would terminate the
  // whole test program.
  remover.join();
  ASSERT_TRUE(removed);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), validation_error("已恢复配置，但本地恢复记录清理失败"));
  // The error concerns only the local file: the phone already has its original value back.
  EXPECT_EQ(monitor_value(phone), "true");
}

// Each row either is stopped after the first inspection or succeeds, and the number of calls
// proves that a refused run sent no write.
TEST(ChangeSetting, ChecksBeforeAnyWrite) {
  AdbContext ctx;
  const AppError changed = validation_error("设备或设置已变化，请重新检查后再操作");
  const AppError unknown_runtime =
      AppError::new_("unknown_runtime", "runtime_probe", "未检测到系统幻影进程管理能力，已停止修改", false);
  const AppError conflict =
      AppError::new_("backup_conflict", "backup", "恢复记录与当前系统不一致，请先归档旧记录并重新检查", false);
  struct Row {
    const char* name;
    json state;
    // Runs before the expected inspection is taken, so both inspections see its effect.
    // `edit_expected` runs after it and so makes the two differ.
    void (*prepare)(const Runtime&);
    void (*edit_expected)(Inspection&);
    bool restore;
    std::optional<AppError> error;  // nullopt: the run succeeds
  };
  // Without a runtime limit the probe finds nothing to confirm, and the inspection makes one more
  // call, for the device list.
  auto unconfirmed = [](const char* value) {
    json s = monitor_phone(value);
    phone0(s)["runtime_limit"] = nullptr;
    return s;
  };
  // These helpers capture nothing, because Row stores them as plain function pointers. A failed
  // ASSERT inside one leaves only the helper, not the test.
  auto fitting_record = [](const Runtime& rt) {
    ASSERT_TRUE(save_backup(rt, Backup{serial, fingerprint, 33, "monitor", "true", "false"}).has_value());
  };
  auto record_of_an_older_build = [](const Runtime& rt) {
    ASSERT_TRUE(save_backup(rt, Backup{serial, "old build", 33, "monitor", "true", "false"}).has_value());
  };
  auto nothing = [](const Runtime&) {};
  auto keep = [](Inspection&) {};
  // Only identity, strategy and value have to match the expected inspection; model, Android
  // version, SDK, target and brand may differ. A missing runtime confirmation stops a change even
  // at the target value, where it would otherwise succeed without a write, but it does not stop a
  // restore. In the external_change rows the phone holds "null", which is neither the record's
  // original "true" nor its target "false".
  const std::vector<Row> rows = {
      {"model_android_sdk_target_may_differ", monitor_phone("true"), nothing,
       [](Inspection& e) { e.model = "x"; e.android = "99"; e.sdk = 5; e.target = "y"; e.brand = "z"; }, false, {}},
      {"value_differs", monitor_phone("true"), nothing, [](Inspection& e) { e.value = "false"; }, false, changed},
      {"identity_differs", monitor_phone("true"), nothing, [](Inspection& e) { e.identity = "other"; }, false, changed},
      {"strategy_differs", monitor_phone("true"), nothing, [](Inspection& e) { e.strategy = "limit"; }, true, changed},
      {"unsupported", [] { json s = monitor_phone(nullptr); phone0(s)["props"]["ro.build.version.sdk"] = "30"; return s; }(),
       nothing, keep, false, validation_error("此系统尚未适配，不执行修改")},
      {"unconfirmed_change", unconfirmed("true"), nothing, keep, false, unknown_runtime},
      {"unconfirmed_change_at_target", unconfirmed("false"), nothing, keep, false, unknown_runtime},
      {"unconfirmed_restore", unconfirmed("false"), fitting_record, keep, true, {}},
      {"incomplete_change", monitor_phone("true"),
       [](const Runtime& rt) { test::write_file(backup_pending_path(rt, serial), ""); }, keep, false, conflict},
      {"incomplete_restore", monitor_phone("true"),
       [](const Runtime& rt) { test::write_file(backup_pending_path(rt, serial), ""); }, keep, true, conflict},
      {"unreadable_restore", monitor_phone("true"),
       [](const Runtime& rt) { test::write_file(backup_path(rt, serial), "[]"); }, keep, true, conflict},
      {"system_changed_change", monitor_phone("true"), record_of_an_older_build, keep, false, conflict},
      {"system_changed_restore", monitor_phone("true"), record_of_an_older_build, keep, true, conflict},
      {"external_change_change", monitor_phone(nullptr), fitting_record, keep, false, conflict},
      {"external_change_restore", monitor_phone(nullptr), fitting_record, keep, true, conflict},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test::FakePhone phone(r.state);
    auto rt = phone.runtime();
    r.prepare(*rt);
    Inspection expected = test::inspect_or_fail(*rt);
    // Makes sure these rows fail for the differing fingerprint and not for some other record
    // state.
    if (std::string_view(r.name).starts_with("system_changed")) {
      ASSERT_EQ(expected.backup_status, "system_changed");
    }
    r.edit_expected(expected);
    phone.clear_calls();
    auto got = change_setting(*rt, ctx, expected, r.restore);
    if (r.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *r.error);
      // Only the first inspection, with the device list when its probe showed no limit.
      const std::size_t inspection = (expected.strategy == "unsupported" ? 7u : 8u) + (expected.framework_limit ? 0u : 1u);
      // An unsupported phone takes 7 calls and a supported one 8, plus one without a framework
      // limit, so unconfirmed_change takes 8 + 1 = 9. Reading this from `expected` works because
      // no edit sets the strategy to "unsupported" or touches the limit.
      EXPECT_EQ(phone.calls().size(), inspection);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
    }
  }
}

}  // namespace
}  // namespace zorv
