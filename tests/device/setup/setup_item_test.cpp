// Applying and restoring checklist items on the simulated phone.
#include "device/setup/setup_item.hpp"

#include <gtest/gtest.h>

#include "device/inspection.hpp"
#include "device/setup/background_settings.hpp"
#include "support/fake_phone.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using namespace test::sample;

json phone_with_ops(json ops) {
  // Replaces the app's whole set of modes, so a permission left out of `ops` has no stored mode on
  // the phone.
  return test::sample_state_with([&](json& p) { p["appops"]["com.zorv.plus"] = std::move(ops); });
}

// Reads the simulated phone directly, so a check on the modes does not depend on what `setup_item`
// claims.
json ops_of(const test::FakePhone& phone) { return phone.state()["phones"][0]["appops"]["com.zorv.plus"]; }

// Call `start` first, then `look`, then the action. `look` gives the inspection the action is held
// to, and the phone's call log afterwards holds just what the action sent.
class SetupItem : public ::testing::Test {
 protected:
  std::unique_ptr<test::FakePhone> phone;
  std::shared_ptr<Runtime> rt;

  void start(json state) {
    // The runtime comes from the phone, so it is let go before the phone it belongs to.
    rt.reset();
    phone.reset();  // one simulated phone at a time
    phone = std::make_unique<test::FakePhone>(std::move(state));
    rt = phone->runtime();
  }
  Inspection look() {
    Inspection got = test::inspect_or_fail(*rt);
    // Clearing here keeps the inspection's own calls out of the counts. It also works when
    // `look()` is written as an argument, since arguments are evaluated before `setup_item` runs.
    phone->clear_calls();
    return got;
  }
  // The calls that read or wrote app settings, as "get OP" / "set OP MODE" / "whitelist [+-]PKG".
  std::vector<std::string> setting_calls() const {
    std::vector<std::string> out;
    for (const auto& c : phone->calls()) {
      const auto& a = c.args;
      // The arguments run `-s SERIAL shell cmd appops get PKG OP`, which puts the permission at
      // index 7. The size is tested first so the index exists; `set` has one more argument, the
      // mode at index 8.
      if (a.size() >= 8 && a[3] == "cmd" && a[4] == "appops" && a[5] == "get") out.push_back("get " + a[7]);
      if (a.size() >= 9 && a[3] == "cmd" && a[4] == "appops" && a[5] == "set") out.push_back("set " + a[7] + " " + a[8]);
      if (a.size() >= 6 && a[3] == "dumpsys" && a[4] == "deviceidle") {
        // Six arguments are a plain read of the list. A seventh is the change, `+PKG` or `-PKG`.
        out.push_back(a.size() == 6 ? "whitelist" : "whitelist " + a[6]);
      }
    }
    return out;
  }
  // An unknown id fails the test but still has to return a reference, so it falls back to the
  // first item. The list must therefore not be empty, and the result is valid only while `s`
  // lives.
  const SetupItemState& item(const SetupInspection& s, const char* id) {
    for (const auto& i : s.items) {
      if (i.id == id) return i;
    }
    ADD_FAILURE() << "no item " << id;
    return s.items.front();
  }
};

TEST_F(SetupItem, FirstApplyOfBackgroundSavesTheRecordThenWritesEachPermissionInOrder) {
  AdbContext ctx;
  start(phone_with_ops({{"RUN_IN_BACKGROUND", "deny"}, {"RUN_ANY_IN_BACKGROUND", "default"}}));
  auto got = setup_item(*rt, ctx, look(), "background", false);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The record is compared as text, so its key order counts: `RUN_ANY_IN_BACKGROUND` comes first
  // in the file, though `RUN_IN_BACKGROUND` is read and written first. The values are those from
  // before the apply, `default` and `deny`.
  EXPECT_EQ(test::read_file(setting_backup_path(*rt, serial, "background")),
            std::string(R"({"identity":"R5CT10ABC","fingerprint":")") + fingerprint +
                R"(","original":{"RUN_ANY_IN_BACKGROUND":"default","RUN_IN_BACKGROUND":"deny"}})");
  EXPECT_EQ(ops_of(*phone), (json{{"RUN_IN_BACKGROUND", "allow"}, {"RUN_ANY_IN_BACKGROUND", "allow"}}));
  // With two permissions this makes 2 + 2 reads, 2 × 3 calls for the writes and 3 for the
  // checklist, 13 in all. The inspection and `pm path` calls also happen, but `setting_calls`
  // leaves them out.
  const std::vector<std::string> expected = {
      // the record's reading, the write plan
      "get RUN_IN_BACKGROUND", "get RUN_ANY_IN_BACKGROUND", "get RUN_IN_BACKGROUND", "get RUN_ANY_IN_BACKGROUND",
      // each write: re-read, write, read back
      "get RUN_IN_BACKGROUND", "set RUN_IN_BACKGROUND allow", "get RUN_IN_BACKGROUND",
      "get RUN_ANY_IN_BACKGROUND", "set RUN_ANY_IN_BACKGROUND allow", "get RUN_ANY_IN_BACKGROUND",
      // the checklist of the reply
      "whitelist", "get RUN_IN_BACKGROUND", "get RUN_ANY_IN_BACKGROUND"};
  EXPECT_EQ(setting_calls(), expected);
  EXPECT_EQ(item(*got, "background").status, "done");
  EXPECT_TRUE(item(*got, "background").can_restore);
  EXPECT_FALSE(item(*got, "background").can_apply);
}

TEST_F(SetupItem, TheRecordIsOnDiskBeforeTheFirstWrite) {
  AdbContext ctx;
  json s = phone_with_ops({{"RUN_IN_BACKGROUND", "deny"}, {"RUN_ANY_IN_BACKGROUND", "default"}});
  // Refusing the `set` command stops the apply between saving the record and changing the phone,
  // which makes the order of the two visible.
  s["faults"] = json::array({{{"when", {"set"}}, {"stderr", "Error: refused\n"}, {"exit_code", 1}}});
  start(s);
  auto got = setup_item(*rt, ctx, look(), "background", false);
  ASSERT_FALSE(got.has_value());
  // The stage shows that the readings went through and the write itself failed.
  EXPECT_EQ(got.error().stage, "configuration_write");
  EXPECT_TRUE(fs::exists(setting_backup_path(*rt, serial, "background")));
  EXPECT_EQ(ops_of(*phone), (json{{"RUN_IN_BACKGROUND", "deny"}, {"RUN_ANY_IN_BACKGROUND", "default"}}));
}

// Even with nothing to write, the record is saved, holding `allow` for both permissions. That is
// why the item can be restored afterwards.
TEST_F(SetupItem, ApplyWithEverythingAtTargetStillSavesTheRecordAndWritesNothing) {
  AdbContext ctx;
  start(phone_with_ops({{"RUN_IN_BACKGROUND", "allow"}, {"RUN_ANY_IN_BACKGROUND", "allow"}}));
  auto got = setup_item(*rt, ctx, look(), "background", false);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(fs::exists(setting_backup_path(*rt, serial, "background")));
  for (const auto& c : setting_calls()) EXPECT_FALSE(c.starts_with("set")) << c;
  EXPECT_EQ(item(*got, "background").status, "done");
  EXPECT_TRUE(item(*got, "background").can_restore);
}

TEST_F(SetupItem, RestoreOfBatteryRemovesTheAppFromTheAllowListAndKeepsTheRecord) {
  AdbContext ctx;
  json s = phone_with_ops(json::object());
  s["phones"][0]["deviceidle"].push_back("user,com.zorv.plus,10234");
  start(s);
  const Inspection expected = look();
  // The original value `false` means the app was not in the allow list, so restoring has to take
  // it out. The record carries the phone's own serial and fingerprint; another fingerprint would
  // be refused.
  ASSERT_TRUE(save_setting_backup(*rt, expected, "battery", SettingBackup{serial, fingerprint, {{"battery", "false"}}})
                  .has_value());
  auto got = setup_item(*rt, ctx, expected, "battery", true);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The list is read for the plan, read again before the write, changed, read back, and read for
  // the checklist. An apply without a record needs one more read, to fill that record.
  EXPECT_EQ(setting_calls(), (std::vector<std::string>{"whitelist", "whitelist", "whitelist -com.zorv.plus",
                                                       "whitelist", "whitelist", "get RUN_IN_BACKGROUND",
                                                       "get RUN_ANY_IN_BACKGROUND"}));
  EXPECT_TRUE(fs::exists(setting_backup_path(*rt, serial, "battery")));
  EXPECT_EQ(item(*got, "battery").status, "pending");
  EXPECT_TRUE(item(*got, "battery").can_restore);
}

TEST_F(SetupItem, Refusals) {
  AdbContext ctx;
  struct Row {
    const char* name;
    json state;
    const char* item;
    bool restore;
    const char* record;  // background record written first, or nullptr
    AppError error;
    // Shows how far the action got. A full check costs 9 calls: 8 for the inspection and 1 for `pm
    // path`. A first background apply adds 4 reads for record and plan and a second check of 9. A
    // re-read that finds a change then ends at 9 + 4 + 9 + 1 = 23, an ignored write at 9 + 4 + 9 +
    // 3 = 25.
    std::size_t calls;   // adb calls made
  };
  const std::string fp = fingerprint;
  const std::string other_build = R"({"identity":"R5CT10ABC","fingerprint":"older","original":{"RUN_ANY_IN_BACKGROUND":"allow","RUN_IN_BACKGROUND":"deny"}})";
  const std::string deny_record = R"({"identity":"R5CT10ABC","fingerprint":")" + fp +
                                  R"(","original":{"RUN_ANY_IN_BACKGROUND":"allow","RUN_IN_BACKGROUND":"deny"}})";
  const std::string lacking = R"({"identity":"R5CT10ABC","fingerprint":")" + fp + R"(","original":{"RUN_IN_BACKGROUND":"deny"}})";
  const json deny_phone = phone_with_ops({{"RUN_IN_BACKGROUND", "deny"}});
  json changed_between = deny_phone;
  // The first two reads, for the record and the plan, see the real `deny`. The third, just before
  // the write, sees `ignore`, so the plan no longer fits and nothing may be written.
  changed_between["faults"] = json::array(
      {{{"when", {"get", "RUN_IN_BACKGROUND"}}, {"skip", 2}, {"times", 1}, {"stdout", "RUN_IN_BACKGROUND: ignore"}}});
  json ignored = deny_phone;
  // The `set` command is accepted but has no effect, so only the readback can notice it.
  ignored["faults"] = json::array({{{"when", {"set"}}, {"ignore_write", true}}});
  // The rows keep bare pointers into the record strings above, which therefore have to outlive
  // them. In `changed_outside_before_plan` the phone says `ignore`, which is neither the recorded
  // `deny` nor the target `allow`; that is what marks it as an outside change.
  const std::vector<Row> rows = {
      {"unknown_item", deny_phone, "wifi", false, nullptr, validation_error("未知的设置项"), 0},
      {"restore_without_record", deny_phone, "background", true, nullptr,
       validation_error("本机没有后台设置恢复记录"), 9},
      {"record_of_another_build_apply", deny_phone, "background", false, other_build.c_str(),
       validation_error("后台设置恢复记录与当前系统不一致，已停止修改"), 9},
      {"record_of_another_build_restore", deny_phone, "background", true, other_build.c_str(),
       validation_error("后台设置恢复记录与当前系统不一致，已停止修改"), 9},
      {"changed_outside_before_plan", phone_with_ops({{"RUN_IN_BACKGROUND", "ignore"}}), "background", false,
       deny_record.c_str(), validation_error("设置已在外部改变，已停止操作，请重新检测并人工核对"), 10},
      {"record_lacks_a_name", deny_phone, "background", false, lacking.c_str(),
       validation_error("恢复记录缺少原值"), 10},
      {"changed_between_plan_and_write", changed_between, "background", false, nullptr,
       validation_error("设置刚刚发生变化，请重新检测"), 9 + 4 + 9 + 1},
      {"write_ignored", ignored, "background", false, nullptr,
       AppError::new_("readback_mismatch", "readback", "写入后未确认设置生效，原值记录已保留，请重新检测", true),
       9 + 4 + 9 + 3},
      {"app_missing", [] { json s = phone_with_ops({}); s["phones"][0]["packages"] = json::object(); return s; }(),
       "battery", false, nullptr, validation_error("未安装 ZORV+，已停止操作"), 9 + 1},  // and the device list
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    start(r.state);
    const Inspection expected = look();
    // Written after `start`, because the path depends on the runtime of this row's phone.
    if (r.record) test::write_file(setting_backup_path(*rt, serial, "background"), r.record);
    const json ops_before = ops_of(*phone);
    auto got = setup_item(*rt, ctx, expected, r.item, r.restore);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), r.error);
    EXPECT_EQ(phone->calls().size(), r.calls);
    // `write_ignored` is the one row that gets as far as sending a write. The others must leave
    // the modes as they were.
    if (std::string_view(r.name) != "write_ignored") {
      EXPECT_EQ(ops_of(*phone), ops_before);
    }
  }
}

TEST_F(SetupItem, AChangedFingerprintStopsBothModesBeforeReadingSettings) {
  AdbContext ctx;
  start(phone_with_ops({{"RUN_IN_BACKGROUND", "deny"}}));
  Inspection expected = look();
  expected.fingerprint = "what the page saw before an update";
  for (bool restore : {false, true}) {
    auto got = setup_item(*rt, ctx, expected, "background", restore);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), validation_error("手机或系统已变化，请重新检测"));
  }
  // The log is not cleared between the two modes, so this covers both the apply and the restore.
  EXPECT_TRUE(setting_calls().empty());
}

TEST_F(SetupItem, SystemGoesThroughThePhantomChange) {
  AdbContext ctx;
  start(phone_with_ops(json::object()));
  auto got = setup_item(*rt, ctx, look(), "system", false);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(item(*got, "system").status, "done");
  EXPECT_TRUE(item(*got, "system").can_restore);
  // The reply carries a fresh inspection with the new value, not the one passed in.
  EXPECT_EQ(got->inspection.value, "false");
  EXPECT_EQ(phone->state()["phones"][0]["settings"]["global"]["settings_enable_monitor_phantom_procs"], "false");
}

}  // namespace
}  // namespace zorv
