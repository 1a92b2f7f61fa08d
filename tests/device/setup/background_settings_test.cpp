/*
 * Checks the text side of the battery and background items: how phone output becomes a stored
 * value, and how the value to restore is kept on disk. The first three tests feed literal strings
 * to the validators and parsers, with no runtime involved. The SettingRecords tests save and load
 * records in a temporary folder through an offline runtime, with an Inspection filled in by hand
 * in place of a phone. A save goes to a pending file first and then takes the final name; a load
 * compares the record with the inspection before handing it back. Expected errors are rebuilt from
 * their message, so a changed wording breaks the matching row.
 */
#include "device/setup/background_settings.hpp"

#include <gtest/gtest.h>

#include "support/fake_phone.hpp"
#include "support/folder_syncs.hpp"
#include "support/temp_dir.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

// Expected wherever a value or setting name falls outside the list: in the validator, the appops
// parser and the record loader. It is built during static initialisation, so validation_error must
// not depend on a global that another source file initialises dynamically.
const AppError bad_value = validation_error("后台设置恢复值不合法，已停止操作");

TEST(BackgroundSettings, ItemNamesAndValues) {
  EXPECT_EQ(*item_settings("background"), (std::vector<std::string>{"RUN_IN_BACKGROUND", "RUN_ANY_IN_BACKGROUND"}));
  EXPECT_EQ(*item_settings("battery"), (std::vector<std::string>{"battery"}));
  // Names match exactly, case included. "system" is a checklist item too, but this mapping does
  // not cover it, so it ends in the same error as an empty name.
  for (const char* other : {"system", "Battery", ""}) {
    EXPECT_EQ(item_settings(other).error(), validation_error("未知的设置项")) << other;
  }
  EXPECT_EQ(item_settings("x").error().code, "state_conflict");

  for (const char* v : {"true", "false"}) EXPECT_TRUE(validate_setting_value("battery", v).has_value());
  for (const char* v : {"deny", "allow", "ignore", "default", "foreground"}) {
    EXPECT_TRUE(validate_setting_value("RUN_IN_BACKGROUND", v).has_value());
    EXPECT_TRUE(validate_setting_value("RUN_ANY_IN_BACKGROUND", v).has_value());
  }
  // The vocabularies do not mix: "allow" is valid for an app op but not for battery, and "true"
  // the other way round. An unknown setting name such as WAKE_LOCK gives the same error as a bad
  // value.
  EXPECT_EQ(validate_setting_value("battery", "allow").error(), bad_value);
  EXPECT_EQ(validate_setting_value("RUN_IN_BACKGROUND", "true").error(), bad_value);
  EXPECT_EQ(validate_setting_value("RUN_IN_BACKGROUND", "Allow").error(), bad_value);
  EXPECT_EQ(validate_setting_value("WAKE_LOCK", "allow").error(), bad_value);
}

// Output is recognised once some line has two commas; the app is then looked for as a whole
// comma-separated field, on shorter lines too. In listed_on_a_one_comma_line the shell line makes
// the output valid and "user,com.zorv.plus" then gives "true". That same line alone is an error,
// so a list that can't be read is not mistaken for "not listed".
TEST(BackgroundSettings, AllowListReading) {
  const AppError unrecognised = validation_error("系统未返回可识别的电池优化名单，请在手机上检查");
  struct Row {
    const char* name;
    std::string output;
    std::optional<std::string> value;  // nullopt: the reading fails
  };
  for (const Row& r : {
           // Fields are compared whole and with their blanks, so " com.zorv.plus" and
           // "com.zorv.plus.beta" both read as "false". In the crlf row the carriage return must
           // be dropped first, or the field would be "com.zorv.plus\r" and not match.
           Row{"listed", "system-excidle,com.android.providers.downloads,10052\nuser,com.zorv.plus,10234", "true"},
           Row{"not_listed", "system-excidle,com.android.providers.downloads,10052\nsystem,com.android.shell,2000",
               "false"},
           Row{"listed_on_a_one_comma_line", "system,com.android.shell,2000\nuser,com.zorv.plus", "true"},
           Row{"only_one_comma_lines", "user,com.zorv.plus", std::nullopt},
           Row{"empty", "", std::nullopt},
           Row{"prefix_of_another_app", "user,com.zorv.plus.beta,10001", "false"},
           Row{"blank_inside_field", "user, com.zorv.plus,10234", "false"},
           Row{"crlf", "user,com.zorv.plus\r\nsystem,a,1\r\n", "true"},
       }) {
    SCOPED_TRACE(r.name);
    auto got = parse_allow_list(r.output);
    if (r.value) {
      // ASSERT leaves the whole test function, so a failing row also stops the rows after it; the
      // trace tells which row it was.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *r.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), unrecognised);
    }
  }
}

// Two failures are kept apart: text without a usable line for the setting is unrecognised, while a
// line of the right shape with a mode outside the list is bad_value. "Default mode:" counts only
// together with "No operations.", and the setting's own line needs a blank after the colon.
TEST(BackgroundSettings, AppopsReading) {
  const AppError unrecognised = validation_error("系统未返回可识别的后台权限，请在手机上检查");
  struct Row {
    const char* name;
    // Picks the line to read. In other_op_first the output holds deny for one op and foreground
    // for the other, and asking for RUN_ANY_IN_BACKGROUND must give foreground although it comes
    // second.
    std::string setting;
    std::string output;
    std::optional<std::string> value;
    // A row sets either value or error; the failing branch dereferences error without checking it.
    std::optional<AppError> error;
  };
  const std::string RIB = "RUN_IN_BACKGROUND";
  for (const Row& r : {
           // On the setting's own line the mode ends at the semicolon and is trimmed, so "  ignore
           // ;rest  " gives "ignore". The default mode line is trimmed but not cut: "allow; x"
           // stays whole and is refused as a mode.
           Row{"with_time", RIB, "RUN_IN_BACKGROUND: allow; time=+5d1h2m3s ago", "allow", {}},
           Row{"blanks", RIB, "  RUN_IN_BACKGROUND:  ignore  ;rest  ", "ignore", {}},
           Row{"plain", RIB, "RUN_IN_BACKGROUND: deny", "deny", {}},
           Row{"other_op_first", "RUN_ANY_IN_BACKGROUND",
               "RUN_IN_BACKGROUND: deny\nRUN_ANY_IN_BACKGROUND: foreground", "foreground", {}},
           Row{"default_mode", RIB, "No operations.\nDefault mode: allow", "allow", {}},
           Row{"default_mode_indented", RIB, "No operations.\n   Default mode: default  ", "default", {}},
           Row{"no_operations_without_default", RIB, "No operations.", {}, unrecognised},
           Row{"default_without_no_operations", RIB, "Default mode: allow", {}, unrecognised},
           Row{"nothing", RIB, "", {}, unrecognised},
           Row{"missing_blank_after_colon", RIB, "RUN_IN_BACKGROUND:allow", {}, unrecognised},
           Row{"unknown_mode", RIB, "RUN_IN_BACKGROUND: maybe", {}, bad_value},
           Row{"default_mode_with_time", RIB, "No operations.\nDefault mode: allow; x", {}, bad_value},
       }) {
    SCOPED_TRACE(r.name);
    auto got = parse_appops_mode(r.output, r.setting);
    if (r.value) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *r.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *r.error);
    }
  }
}

class SettingRecords : public ::testing::Test {
 protected:
  // Declared before rt, because members are initialised in order and rt is built from this path;
  // it also outlives rt on teardown.
  test::TempDir dir;
  std::shared_ptr<Runtime> rt = test::offline_runtime(dir.path());
  Inspection phone = [] {
    Inspection i;
    i.serial = "R5CT10ABC";
    i.identity = "abc";
    i.fingerprint = "fp/1";
    return i;
  }();
  // Identity and fingerprint must equal those of phone above, or loading the saved record would be
  // refused as belonging to another system.
  SettingBackup record{"abc", "fp/1", {{"RUN_IN_BACKGROUND", "deny"}, {"RUN_ANY_IN_BACKGROUND", "default"}}};
  // The name starts with the identity's bytes in hex: "abc" is 61 62 63. The item name follows, so
  // the two items of one phone use separate files.
  fs::path file() const { return rt->backups_dir() / "616263.background.setup.json"; }
  fs::path pending() const { return rt->backups_dir() / "616263.background.setup.pending"; }
};

TEST_F(SettingRecords, NamedBesideThePhantomRecordWithTheirOwnTemporaryFile) {
  EXPECT_EQ(setting_backup_path(*rt, "abc", "battery"), rt->backups_dir() / "616263.battery.setup.json");
  EXPECT_EQ(setting_backup_pending_path(*rt, "abc", "battery"), rt->backups_dir() / "616263.battery.setup.pending");
}

TEST_F(SettingRecords, SavedContentIsCompactWithOriginalInNameOrder) {
  {
    test::FolderSyncs syncs;
    // Works on the same folder as rt, which is why rt can check and load below what was saved
    // through this runtime.
    const auto watched = test::offline_runtime(dir.path(), {.folder_synced = syncs.hook()});
    ASSERT_TRUE(save_setting_backup(*watched, phone, "background", record).has_value());
    EXPECT_EQ(syncs.folders, std::vector<fs::path>{rt->backups_dir()}) << "the renamed record's folder is synced";
  }
  // The top-level keys keep a fixed order, while the settings are sorted by name: RUN_ANY comes
  // before RUN_IN although the fixture lists them the other way round.
  EXPECT_EQ(test::read_file(file()),
            R"({"identity":"abc","fingerprint":"fp/1","original":{"RUN_ANY_IN_BACKGROUND":"default","RUN_IN_BACKGROUND":"deny"}})");
  EXPECT_FALSE(fs::exists(pending()));
  auto loaded = load_setting_backup(*rt, phone, "background");
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  // The outer level tells whether loading worked, the inner one whether a record exists. A missing
  // record is therefore a success with an empty optional, as the battery item shows next.
  EXPECT_EQ(**loaded, record);
  // The other item has no record.
  auto battery = load_setting_backup(*rt, phone, "battery");
  ASSERT_TRUE(battery.has_value());
  EXPECT_FALSE(battery->has_value());
}

// The existing file holds the value to go back to, so replacing it would lose the original. Its
// content plays no part: "old" is not even a valid record. The pending file is written before the
// conflict is found, and the next test shows that such a leftover does not block a later save.
TEST_F(SettingRecords, AnExistingRecordIsNeverReplacedAndTheTemporaryFileStays) {
  test::write_file(file(), "old");
  auto saved = save_setting_backup(*rt, phone, "background", record);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), validation_error("恢复记录已存在，请重新检测"));
  EXPECT_EQ(saved.error().code, "backup_conflict");
  EXPECT_EQ(test::read_file(file()), "old");
  EXPECT_TRUE(fs::exists(pending()));
}

TEST_F(SettingRecords, ALeftoverTemporaryFileIsOverwritten) {
  // Longer than the encoded record, so a write that did not truncate the file would leave a tail
  // of x after the JSON.
  test::write_file(pending(), std::string(500, 'x'));
  ASSERT_TRUE(save_setting_backup(*rt, phone, "background", record).has_value());
  EXPECT_EQ(test::read_file(file()), *encode_setting_backup(record));
}

TEST_F(SettingRecords, ALinkAtTheTemporaryNameIsRefusedAndNothingIsWrittenThroughIt) {
  // Planted where the battery item's temporary file goes, pointing outside
  // the data folder (at a file, or at none yet).
  test::TempDir outside;
  test::write_file(outside / "target", "theirs");
  const auto battery_pending = setting_backup_pending_path(*rt, "abc", "battery");
  // The two targets fail differently if the link is followed: the existing file would be
  // overwritten, and the missing one would be created outside the data folder.
  for (const auto& target : {outside / "target", outside / "new"}) {
    SCOPED_TRACE(target.filename().string());
    fs::create_directories(rt->backups_dir());
    fs::create_symlink(target, battery_pending);
    auto saved = save_setting_backup(*rt, phone, "battery", record);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), validation_error("无法保存后台设置原值"));
    EXPECT_EQ(test::read_file(outside / "target"), "theirs");
    EXPECT_FALSE(fs::exists(outside / "new"));
    // symlink_status looks at the name itself; a plain exists check follows links and would report
    // a dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(setting_backup_path(*rt, "abc", "battery"))));
    EXPECT_TRUE(fs::is_symlink(battery_pending)) << "left for the user to see";
    // Removes the link and not its target, freeing the name for the next round.
    fs::remove(battery_pending);
  }
}

// The rows follow three stages. Malformed JSON or a wrong shape is broken, a well-formed record
// with another identity or fingerprint is other_phone, and bad_value is left for a matching record
// with a setting or mode outside the list. An empty "original" passes the shape check, since the
// other_phone rows have one and still report the mismatch.
TEST_F(SettingRecords, LoadingRules) {
  struct Row {
    const char* name;
    std::string content;
    std::optional<AppError> error;  // nullopt: reads
  };
  const AppError broken = validation_error("后台设置恢复记录损坏，请保留记录并反馈问题");
  const AppError other_phone = validation_error("后台设置恢复记录与当前系统不一致，已停止修改");
  for (const Row& r : {
           // Key order and unknown keys are tolerated. The next row puts 60000 nested arrays under
           // such an unknown key, so the depth limit has to hold for ignored values as well.
           Row{"any_order_extra_key", R"({"original":{"RUN_IN_BACKGROUND":"deny"},"x":1,"fingerprint":"fp/1","identity":"abc"})", {}},
           Row{"nested_too_deep", R"({"x":)" + std::string(60000, '[') + std::string(60000, ']') +
                                      R"(,"original":{"RUN_IN_BACKGROUND":"deny"},"fingerprint":"fp/1","identity":"abc"})",
               broken},
           Row{"repeated_key", R"({"identity":"abc","identity":"abc","fingerprint":"fp/1","original":{}})", broken},
           Row{"missing_original", R"({"identity":"abc","fingerprint":"fp/1"})", broken},
           Row{"original_value_number", R"({"identity":"abc","fingerprint":"fp/1","original":{"RUN_IN_BACKGROUND":1}})", broken},
           Row{"original_array", R"({"identity":"abc","fingerprint":"fp/1","original":[]})", broken},
           Row{"identity_null", R"({"identity":null,"fingerprint":"fp/1","original":{}})", broken},
           Row{"trailing_text", R"({"identity":"abc","fingerprint":"fp/1","original":{}}x)", broken},
           Row{"other_fingerprint", R"({"identity":"abc","fingerprint":"fp/2","original":{}})", other_phone},
           Row{"other_identity", R"({"identity":"abd","fingerprint":"fp/1","original":{}})", other_phone},
           Row{"value_outside_list", R"({"identity":"abc","fingerprint":"fp/1","original":{"RUN_IN_BACKGROUND":"sometimes"}})", bad_value},
           Row{"unknown_setting", R"({"identity":"abc","fingerprint":"fp/1","original":{"WAKE_LOCK":"allow"}})", bad_value},
       }) {
    SCOPED_TRACE(r.name);
    test::write_file(file(), r.content);
    auto got = load_setting_backup(*rt, phone, "background");
    if (!r.error) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_TRUE(got->has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *r.error);
    }
  }
}

TEST_F(SettingRecords, UnreadableRecordAndFolderFailures) {
  // A directory under the record's name exists but can't be read as a file. Loading must report
  // that, because treating it as "no record" would look like a phone that was never changed.
  fs::create_directories(file());
  auto got = load_setting_backup(*rt, phone, "background");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), validation_error("无法读取后台设置恢复记录"));

  test::TempDir other;
  auto rt2 = test::offline_runtime(other.path());
  // A regular file takes the name of the backups folder, so the folder can't be created and the
  // save stops with its own message.
  test::write_file(other / "backups", "in the way");
  auto saved = save_setting_backup(*rt2, phone, "background", record);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), validation_error("无法创建后台设置恢复目录"));
}

}  // namespace
}  // namespace zorv
