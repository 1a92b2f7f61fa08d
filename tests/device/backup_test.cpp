/*
 * Checks how a device's restore record is named, saved, synced and read back, using a runtime over
 * a temporary folder. A save goes through a `.pending` file that is renamed to the final `.json`
 * name, and a load looks only at the final name. The tests plant files under either name, then
 * check both the returned error and what is left on disk. The crash test runs the save in a child
 * process that dies at a chosen step, and the parent inspects the remains.
 */
#include "device/backup.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/fake_phone.hpp"
#include "support/folder_syncs.hpp"
#include "support/temp_dir.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

// `dir` has to come before `rt`, which is built from its path.
class BackupFiles : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::shared_ptr<Runtime> rt = test::offline_runtime(dir.path());

  static Backup sample() {
    return Backup{"abc", "google/raven/raven:13/TQ3A.230805.001/10316531:user/release-keys", 33, "monitor", "null",
                  "false"};
  }
  // The names are spelled out instead of taken from backup_path(), so a change of the naming rule
  // fails here. "abc" is the bytes 61 62 63.
  fs::path record() const { return rt->backups_dir() / "616263.json"; }
  fs::path pending() const { return rt->backups_dir() / "616263.pending"; }
};

// Must match sample() byte for byte: the same field order, no blanks and no line end.
constexpr const char* sample_text =
    R"({"identity":"abc","fingerprint":"google/raven/raven:13/TQ3A.230805.001/10316531:user/release-keys",)"
    R"("sdk":33,"strategy":"monitor","original":"null","target":"false"})";

TEST_F(BackupFiles, NamesAreTheIdentityInLowerCaseHex) {
  EXPECT_EQ(backup_path(*rt, "abc"), record());
  EXPECT_EQ(backup_pending_path(*rt, "abc"), pending());
  // Each byte gives exactly two digits: 0a keeps its leading zero, and ff must not grow when
  // `char` is signed. Z is 5a.
  EXPECT_EQ(identity_hex("\xff\x0aZ"), "ff0a5a");
  // Two characters of three UTF-8 bytes each give twelve digits; the bytes are encoded, not the
  // code points.
  EXPECT_EQ(identity_hex("设备"), "e8aebee5a487");
  EXPECT_FALSE(fs::exists(rt->backups_dir()));  // naming touches nothing
}

TEST_F(BackupFiles, SavedRecordIsOneCompactLineInFieldOrder) {
  ASSERT_TRUE(save_backup(*rt, sample()).has_value());
  EXPECT_EQ(test::read_file(record()), sample_text);
  EXPECT_FALSE(fs::exists(pending()));
  // The result has two levels: the outer one says whether reading worked, the inner one whether
  // there is a record. Hence the double dereference.
  auto loaded = load_backup(*rt, "abc");
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, sample());
}

TEST_F(BackupFiles, TheFolderIsSyncedAfterTheRename) {
  test::FolderSyncs syncs;
  const auto watched = test::offline_runtime(dir.path(), {.folder_synced = syncs.hook()});
  bool renamed_at_sync = false;
  // Looks at the disk at the moment of the sync. Syncing before the rename would not make the new
  // name durable.
  syncs.at_sync = [&](const fs::path&) { renamed_at_sync = fs::exists(record()) && !fs::exists(pending()); };
  ASSERT_TRUE(save_backup(*watched, sample()).has_value());
  EXPECT_EQ(syncs.folders, std::vector<fs::path>{rt->backups_dir()});
  EXPECT_TRUE(renamed_at_sync);
}

TEST_F(BackupFiles, TextsUseTheStandardEscapes) {
  Backup b = sample();
  // A quote, a backslash and a control byte test the JSON escapes. The file name is unaffected, as
  // it is hex.
  b.identity = "a\"b\\c\x01";
  b.original = "\xe4\xb8\xad\t";
  ASSERT_TRUE(save_backup(*rt, b).has_value());
  EXPECT_EQ(test::read_file(backup_path(*rt, b.identity)),
            std::string(R"({"identity":"a\"b\\c\u0001","fingerprint":")") + b.fingerprint +
                R"(","sdk":33,"strategy":"monitor","original":"中\t","target":"false"})");
}

TEST_F(BackupFiles, TextThatIsNotUtf8FailsToEncodeAndLeavesNothing) {
  Backup b = sample();
  // The byte ff cannot occur in UTF-8. The save has to fail without leaving a temporary file,
  // which would block the next save.
  b.original = "\xff";
  auto saved = save_backup(*rt, b);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), validation_error("恢复记录编码失败"));
  EXPECT_EQ(saved.error().code, "backup_conflict");
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(BackupFiles, NoRecordGivesNothingEvenBesideATemporaryFileOrWithoutTheFolder) {
  auto none = load_backup(*rt, "abc");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A lone "{" would not parse, so an empty result here shows that loading does not look at the
  // temporary file.
  test::write_file(pending(), "{");
  none = load_backup(*rt, "abc");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(BackupFiles, AnExistingTemporaryFileBlocksSavingAndStaysUnchanged) {
  // The temporary file may be the remains of an interrupted save, so a new save refuses to
  // overwrite it.
  test::write_file(pending(), "half");
  auto saved = save_backup(*rt, sample());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), validation_error("无法创建恢复记录；请检查目录权限或上次未完成的操作"));
  EXPECT_EQ(test::read_file(pending()), "half");
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(BackupFiles, SavingReplacesAnOlderRecordFile) {
  // "old" is not a valid record, so replacing it shows that a save does not depend on what the
  // earlier file holds.
  test::write_file(record(), "old");
  ASSERT_TRUE(save_backup(*rt, sample()).has_value());
  EXPECT_EQ(test::read_file(record()), sample_text);
}

TEST_F(BackupFiles, FolderThatCannotBeMadeFails) {
  // A plain file has the folder's name, so the folder cannot be created.
  test::write_file(dir / "backups", "a file in the way");
  auto saved = save_backup(*rt, sample());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, "无法建立恢复记录目录");
}

TEST_F(BackupFiles, RecordThatIsADirectoryIsAReadFailure) {
  fs::create_directories(record());
  auto loaded = load_backup(*rt, "abc");
  ASSERT_FALSE(loaded.has_value());
  // This message differs from the one for bad content in ReadingRules only in its word order: here
  // the file itself could not be read.
  EXPECT_EQ(loaded.error(), validation_error("无法读取恢复记录，已停止修改"));
}

TEST_F(BackupFiles, RecordThatIsAPipeIsAReadFailureNotAWait) {
  fs::create_directories(rt->backups_dir());
  ASSERT_EQ(::mkfifo(record().c_str(), 0600), 0);
  // Loads on another thread, because opening a pipe for reading can block until a writer comes.
  auto loading = std::async(std::launch::async, [&] { return load_backup(*rt, "abc"); });
  // The future from std::async waits for its task when destroyed, so the blocked reader has to be
  // released before FAIL returns. Opening the pipe for writing ends the reader's wait, and closing
  // it gives end of file.
  if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ::close(::open(record().c_str(), O_WRONLY));  // lets the waiting reader go
    FAIL() << "reading the record waited on the pipe";
  }
  const auto loaded = loading.get();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), validation_error("无法读取恢复记录，已停止修改"));
}

// A record that another user planted (or root's, left by a run through
// sudo) is not the phone's saved values: reading it fails.
TEST_F(BackupFiles, RecordOfAnotherUserIsAReadFailureNotThePhonesValues) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to be made";
  fs::create_directories(rt->backups_dir());
  test::write_file(record(), sample_text);
  // The content is valid and only the owner is foreign, so the failure below cannot come from
  // parsing.
  ASSERT_EQ(::chown(record().c_str(), 4242, 4242), 0);
  const auto loaded = load_backup(*rt, "abc");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), validation_error("无法读取恢复记录，已停止修改"));
  // Giving the same bytes back to the running user makes them load, which ties the refusal to the
  // owner alone.
  ASSERT_EQ(::chown(record().c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_TRUE(load_backup(*rt, "abc").value_or(std::nullopt).has_value());
}

struct ContentCase {
  const char* name;
  std::string text;
  bool readable;
};

// A case is shown by its name, so the listed test names are the same on every build.
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

// Builds on BackupFiles so that each case gets its own empty folder and the same record() path.
class BackupContent : public BackupFiles, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(BackupContent, ReadingRules) {
  test::write_file(record(), GetParam().text);
  auto loaded = load_backup(*rt, "abc");
  if (GetParam().readable) {
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    ASSERT_TRUE(loaded->has_value());
    // Every readable case uses sdk 33, so this one check fits them all, whatever their other
    // fields hold.
    EXPECT_EQ((*loaded)->sdk, 33u);
  } else {
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), validation_error("恢复记录无法读取，已停止修改"));
  }
}

const std::string F = R"("fingerprint":"f")";
// Unknown keys are skipped, keys may come in any order, and an array must hold all six values in
// field order. The sdk must be a whole number that fits 32 unsigned bits: 4294967296 is 2^32, one
// too many. A repeated key is refused even when both values agree. The 60000 brackets are balanced
// and sit under a key that would otherwise be skipped, so only their depth makes the text
// unreadable.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackupContent,
    ::testing::Values(
        ContentCase{"exact", sample_text, true},
        ContentCase{"further_key", R"({"note":[1,{"x":2}],"identity":"abc",)" + F +
                                       R"(,"sdk":33,"strategy":"limit","original":"32","target":"2147483647"})",
                    true},
        ContentCase{"any_order_and_blanks", " \n{\"target\":\"false\"," + F +
                                                R"(,"original":"null","strategy":"monitor","sdk":33,"identity":"abc"} )" "\n",
                    true},
        ContentCase{"array_form", R"(["abc","f",33,"monitor","null","false"])", true},
        ContentCase{"array_too_short", R"(["abc","f",33,"monitor","null"])", false},
        ContentCase{"sdk_string", R"({"identity":"abc",)" + F + R"(,"sdk":"33","strategy":"monitor","original":"null","target":"false"})", false},
        ContentCase{"sdk_negative", R"({"identity":"abc",)" + F + R"(,"sdk":-1,"strategy":"monitor","original":"null","target":"false"})", false},
        ContentCase{"sdk_too_big", R"({"identity":"abc",)" + F + R"(,"sdk":4294967296,"strategy":"monitor","original":"null","target":"false"})", false},
        ContentCase{"sdk_fraction", R"({"identity":"abc",)" + F + R"(,"sdk":33.5,"strategy":"monitor","original":"null","target":"false"})", false},
        ContentCase{"text_after_object", std::string(sample_text) + "x", false},
        ContentCase{"second_object_after", std::string(sample_text) + "{}", false},
        ContentCase{"repeated_key", R"({"identity":"abc","identity":"abc",)" + F + R"(,"sdk":33,"strategy":"monitor","original":"null","target":"false"})", false},
        ContentCase{"missing_target", R"({"identity":"abc",)" + F + R"(,"sdk":33,"strategy":"monitor","original":"null"})", false},
        ContentCase{"null_original", R"({"identity":"abc",)" + F + R"(,"sdk":33,"strategy":"monitor","original":null,"target":"false"})", false},
        ContentCase{"nested_too_deep", R"({"note":)" + std::string(60000, '[') + std::string(60000, ']') +
                                           R"(,"identity":"abc",)" + F +
                                           R"(,"sdk":33,"strategy":"limit","original":"32","target":"2147483647"})",
                    false},
        ContentCase{"not_json", "{", false},
        ContentCase{"byte_order_mark", "\xEF\xBB\xBF" + std::string(sample_text), false},
        ContentCase{"empty", "", false}),
    [](const auto& p) { return std::string(p.param.name); });

// Crash safety: a child process saves the record and is killed at one step;
// afterwards the final name holds either nothing or the whole record.
int kill_at = -1;
// SIGKILL cannot be caught, so no cleanup code runs after the step. With -1 the save is meant to
// pass every step.
void kill_here(SaveStep step) {
  if (static_cast<int>(step) == kill_at) ::raise(SIGKILL);
}

TEST_F(BackupFiles, KilledWriterNeverLeavesAHalfRecordUnderTheFinalName) {
  struct Stop {
    const char* name;
    int step;          // SaveStep to die after, or -1
    rlim_t size_limit;  // file size limit that kills the writer mid-write, or 0
    bool record_expected;
  };
  // Only the rename puts the record under its final name, so just the last stop expects one. The
  // record is longer than 40 bytes, so that limit is reached while the temporary file is being
  // written.
  const std::vector<Stop> stops = {
      {"after_folder", static_cast<int>(SaveStep::folder_ready), 0, false},
      {"after_open", static_cast<int>(SaveStep::temp_opened), 0, false},
      {"mid_write", -1, 40, false},
      {"after_write", static_cast<int>(SaveStep::written), 0, false},
      {"after_sync", static_cast<int>(SaveStep::synced), 0, false},
      {"after_rename", static_cast<int>(SaveStep::renamed), 0, true},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.name);
    std::error_code ec;
    // A temporary file left by the previous stop would make the next save fail early, and the
    // child would exit instead of being killed.
    fs::remove_all(rt->backups_dir(), ec);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Set after the fork, so it changes only the child's copy. The child makes no assertions and
      // leaves through _exit, which skips the destructors copied from the parent, including that
      // of the shared temporary folder.
      kill_at = stop.step;
      const auto writer = test::offline_runtime(dir.path(), {.save_step = kill_here});
      if (stop.size_limit != 0) {
        // A write that would go past this limit raises SIGXFSZ, which ends the process by default.
        // It is set in the child alone, just before the save.
        const rlimit limit{stop.size_limit, stop.size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      (void)save_backup(*writer, sample());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that finished its save would exit normally, so this also proves that the intended
    // stop was reached.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was meant to die";

    if (stop.record_expected) {
      EXPECT_EQ(test::read_file(record()), sample_text);
    } else {
      EXPECT_FALSE(fs::exists(record()));
    }
    // Whatever was left, the record reads whole or not at all.
    auto loaded = load_backup(*rt, "abc");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->has_value(), stop.record_expected);
    // Relies on the SaveStep values rising in the order of the save. The mid-write stop has step
    // -1 and is therefore left out, as is the stop before the temporary file is opened.
    if (stop.step >= static_cast<int>(SaveStep::temp_opened) && !stop.record_expected) {
      EXPECT_TRUE(fs::exists(pending()));  // shows as an incomplete record
    }
  }
}

}  // namespace
}  // namespace zorv
