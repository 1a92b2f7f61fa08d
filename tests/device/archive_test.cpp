// Archiving a phone's phantom-process restore record, against the simulated phone.
#include "device/archive.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "device/backup.hpp"
#include "device/inspection.hpp"
#include "support/fake_phone.hpp"
#include "support/folder_syncs.hpp"
#include "support/temp_dir.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::system_clock;

using namespace test::sample;

// 1700000000 seconds plus 123456789 ns after the epoch. Building the time point from nanoseconds
// compiles only where the system clock ticks at least that finely, as it does in libstdc++.
system_clock::time_point fixed_time() { return system_clock::time_point(std::chrono::nanoseconds(1700000000123456789LL)); }
// One day before the epoch, so its count is negative, which no archive name may show.
system_clock::time_point before_1970() { return system_clock::time_point(std::chrono::seconds(-86400)); }

class Archive : public ::testing::Test {
 protected:
  // The switch is on, so the phone is not yet at the target "false" that the records below carry.
  test::FakePhone phone{
      test::sample_state_with([](json& p) { p["settings"]["global"]["settings_enable_monitor_phantom_procs"] = "true"; })};
  test::FolderSyncs syncs;
  // The archive names come from `clock`, the system clock when it is null.
  std::shared_ptr<Runtime> runtime(ArchiveClock clock) {
    return phone.runtime(
        {.adb_timeout = test::FakePhone::default_limit, .archive_clock = clock, .folder_synced = syncs.hook()});
  }
  // Declared after `phone` and `syncs`, since its initializer calls runtime(), which uses both.
  // Tests that need a known time replace it before they write a file, so paths and archive calls
  // then go through the same runtime.
  std::shared_ptr<Runtime> rt = runtime(nullptr);
  fs::path archive_dir() const { return rt->backups_dir() / "archive"; }
  std::string record_name() const { return backup_path(*rt, serial).filename().string(); }
  std::string pending_name() const { return backup_pending_path(*rt, serial).filename().string(); }

  Inspection look() const { return test::inspect_or_fail(*rt); }
  // A missing folder counts as empty, because iterating over it would throw and a refused archive
  // may never have made it. The set also makes the comparison independent of directory order.
  std::set<std::string> archived() const {
    std::set<std::string> out;
    if (fs::exists(archive_dir())) {
      for (const auto& e : fs::directory_iterator(archive_dir())) out.insert(e.path().filename().string());
    }
    return out;
  }
};

TEST(DataFolder, ItAndEveryFolderTheProgramMakesInItAreTheUsersOwnUnderTheUsualUmask) {
  test::FakePhone phone{test::sample_state_with([](json& p) { p["settings"]["global"]["settings_enable_monitor_phantom_procs"] = "true"; })};
  test::TempDir dir;
  const auto data = dir / "share" / "com.zorv.assistant";
  // The umask belongs to the whole process, so the old one is put back before the first ASSERT can
  // leave the test; that is why the results are kept and judged later. Under 022 a folder made
  // with mode 0777 would come out as 0755, so the 0700 expected below has to be asked for by the
  // code that makes it.
  const mode_t old = ::umask(022);
  const auto rt = Runtime::new_(test::fake_adb_path(), data, {.adb_timeout = test::FakePhone::default_limit});
  const bool data_made = fs::is_directory(data);
  // A record that no longer reads goes to the archive, which is made for it.
  Backup record{serial, "fp", 33, "monitor", "true", "false"};
  const auto saved = save_backup(*rt, record);
  test::write_file(backup_path(*rt, serial), "{broken");
  AdbContext ctx;
  const auto archived = archive_backup(*rt, ctx, test::inspect_or_fail(*rt));
  ::umask(old);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  ASSERT_TRUE(archived.has_value()) << archived.error().message;
  EXPECT_TRUE(data_made) << "the data folder is made with the runtime, before its first file";
  // `share` is in the list because parents made on the way to the data folder must be private too.
  for (const auto& folder : {dir / "share", data, rt->backups_dir(), rt->backups_dir() / "archive"}) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  }
}

// Only the last path component is kept, after the nanosecond count and a dash. A time before the
// epoch is raised to 0, so it gives the same prefix as the epoch itself.
TEST(ArchiveName, NanosecondsThenTheOldName) {
  EXPECT_EQ(archive_name(fixed_time(), "/x/backups/616263.json"), "1700000000123456789-616263.json");
  EXPECT_EQ(archive_name(before_1970(), "/x/616263.pending"), "0-616263.pending");
  EXPECT_EQ(archive_name(system_clock::time_point{}, "a.json"), "0-a.json");
}

TEST_F(Archive, OnlyATemporaryFileIsMovedAndTheReplyShowsNone) {
  AdbContext ctx;
  test::write_file(backup_pending_path(*rt, serial), "partial");
  const Inspection expected = look();
  ASSERT_EQ(expected.backup_status, "incomplete");
  // Filled in by the sync hook while archiving runs. The source must still exist when the archive
  // folder is synced; otherwise a crash between the two could lose both copies.
  bool source_kept_until_copy_synced = false;
  syncs.at_sync = [&](const fs::path& folder) {
    if (folder == archive_dir()) source_kept_until_copy_synced = fs::exists(backup_pending_path(*rt, serial));
  };
  auto got = archive_backup(*rt, ctx, expected);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->backup_status, "none");
  // The order matters: first the folder that gained the file, then the one that lost it.
  EXPECT_EQ(syncs.folders, (std::vector<fs::path>{archive_dir(), rt->backups_dir()}));
  EXPECT_TRUE(source_kept_until_copy_synced);
  const auto names = archived();
  ASSERT_EQ(names.size(), 1u);
  const std::string name = *names.begin();
  EXPECT_TRUE(name.ends_with("-" + pending_name())) << name;
  // With no clock given, the system time is used, so a leading 0 would mean the time had been
  // raised to 0.
  EXPECT_NE(name[0], '0');
  EXPECT_EQ(test::read_file(archive_dir() / name), "partial");
  EXPECT_FALSE(fs::exists(backup_pending_path(*rt, serial)));
}

TEST_F(Archive, ARecordAndItsTemporaryFileAreBothMovedBeforeAndAfter1970) {
  AdbContext ctx;
  rt = runtime(before_1970);
  test::write_file(backup_path(*rt, serial), "{broken");
  // Even an empty temporary file is moved. With both files present the status is "unreadable", not
  // "incomplete", so the record's own state comes first.
  test::write_file(backup_pending_path(*rt, serial), "");
  const Inspection expected = look();
  ASSERT_EQ(expected.backup_status, "unreadable");
  auto got = archive_backup(*rt, ctx, expected);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->backup_status, "none");
  // Both files get the same prefix from the clock and stay apart only through their old names.
  EXPECT_EQ(archived(), (std::set<std::string>{"0-" + record_name(), "0-" + pending_name()}));
  EXPECT_EQ(test::read_file(archive_dir() / ("0-" + record_name())), "{broken");
}

TEST_F(Archive, AnExistingDestinationFailsAndKeepsTheSource) {
  AdbContext ctx;
  rt = runtime(fixed_time);
  ASSERT_TRUE(save_backup(*rt, Backup{serial, "old build", 33, "monitor", "true", "false"}).has_value());
  // The fixed clock makes the destination predictable, so the test can occupy exactly the name
  // that archiving will pick.
  const std::string taken = archive_name(fixed_time(), backup_path(*rt, serial));
  test::write_file(archive_dir() / taken, "earlier");
  const Inspection expected = look();
  ASSERT_EQ(expected.backup_status, "system_changed");
  auto got = archive_backup(*rt, ctx, expected);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), validation_error("无法归档恢复记录"));
  EXPECT_TRUE(fs::exists(backup_path(*rt, serial)));
  EXPECT_EQ(test::read_file(archive_dir() / taken), "earlier");
}

TEST_F(Archive, RefusesRecordsThatNeedNoArchiveAndAPhoneThatChanged) {
  AdbContext ctx;
  ASSERT_TRUE(save_backup(*rt, Backup{serial, test::sample_fingerprint, 33, "monitor", "true", "false"}).has_value());
  Inspection expected = look();
  ASSERT_EQ(expected.backup_status, "available");
  auto got = archive_backup(*rt, ctx, expected);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), validation_error("当前恢复记录不需要归档"));
  EXPECT_EQ(got.error().code, "backup_conflict");

  // The record is still "available", yet the answer is now `state_conflict`: a stale inspection is
  // refused before the need for an archive is considered.
  expected.value = "false";  // the page saw an older reading
  got = archive_backup(*rt, ctx, expected);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), validation_error("设备或记录已变化，请重新检查"));
  EXPECT_EQ(got.error().code, "state_conflict");

  fs::remove(backup_path(*rt, serial));
  expected = look();
  ASSERT_EQ(expected.backup_status, "none");
  got = archive_backup(*rt, ctx, expected);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "当前恢复记录不需要归档");
  EXPECT_TRUE(archived().empty());
}

}  // namespace
}  // namespace zorv
