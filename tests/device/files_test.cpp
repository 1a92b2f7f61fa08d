// The platform's file layer: the durable rename, the private folders and the
// temporary files that are never opened through a link.
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/folder_syncs.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

TEST(RenameAndSyncFolder, SyncsTheFolderOnceTheNewNameIsInPlace) {
  test::TempDir dir;
  write_file(dir / "a.pending", "new");
  write_file(dir / "a.json", "old");
  test::FolderSyncs syncs;
  bool in_place_at_sync = false;
  syncs.at_sync = [&](const fs::path&) {
    in_place_at_sync = !fs::exists(dir / "a.pending") && read_file(dir / "a.json") == "new";
  };
  ASSERT_TRUE(rename_and_sync_folder(dir / "a.pending", dir / "a.json", syncs.hook()).has_value());
  EXPECT_EQ(syncs.folders, std::vector<fs::path>{dir.path()});
  EXPECT_TRUE(in_place_at_sync);

  // A rename that fails syncs nothing; a folder that is not there cannot be synced.
  const auto missing = rename_and_sync_folder(dir / "gone", dir / "b.json", syncs.hook());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(sync_folder(dir / "nowhere", syncs.hook()).has_value());
  EXPECT_EQ(syncs.folders.size(), 1u);
}

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RenameAndSyncFolder, NeverPutsALinkInPlaceOfARecord) {
  test::TempDir dir;
  write_file(dir / "outside", "theirs");
  write_file(dir / "a.json", "old");
  fs::create_symlink(dir / "outside", dir / "a.pending");
  const auto renamed = rename_and_sync_folder(dir / "a.pending", dir / "a.json");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(fs::is_symlink(dir / "a.json"));
  EXPECT_EQ(read_file(dir / "a.json"), "old");
}

TEST(PrivateFolders, NewFoldersAreTheUsersOwnWhateverTheUmaskAndOldOnesKeepTheirMode) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    test::TempDir dir;
    fs::create_directory(dir / "kept");
    ::chmod((dir / "kept").c_str(), 0755);
    const mode_t old = ::umask(mask);
    const auto made = create_private_folders(dir / "kept" / "data" / "backups" / "archive/");
    const auto again = create_private_folders(dir / "kept" / "data" / "backups");
    ::umask(old);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(mode_of(dir / "kept"), 0755u);
    for (const char* inner : {"data", "data/backups", "data/backups/archive"}) {
      EXPECT_EQ(mode_of(dir / "kept" / inner), 0700u) << inner;
    }
  }

  // An existing folder keeps its mode, and a file in the way is refused.
  test::TempDir dir;
  fs::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0750);
  ASSERT_TRUE(create_private_folders(dir / "open").has_value());
  EXPECT_EQ(mode_of(dir / "open"), 0750u);
  write_file(dir / "file", "x");
  const auto blocked = create_private_folders(dir / "file" / "inner");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), std::errc::not_a_directory);
}

TEST(WritableFileOpen, NeverOpensThroughALinkAndMakesAFreshFileInPlaceOfAPlainLeftover) {
  for (const auto mode : {WritableFile::Mode::create_new, WritableFile::Mode::create_fresh}) {
    SCOPED_TRACE(mode == WritableFile::Mode::create_new ? "create_new" : "create_fresh");
    test::TempDir dir;
    write_file(dir / "outside", "theirs");
    fs::create_symlink(dir / "outside", dir / "to-file.pending");
    fs::create_symlink(dir / "nowhere", dir / "dangling.pending");
    fs::create_directory(dir / "folder.pending");
    for (const char* name : {"to-file.pending", "dangling.pending", "folder.pending"}) {
      auto file = WritableFile::open(dir / name, mode);
      ASSERT_FALSE(file.has_value()) << name;
      EXPECT_EQ(file.error(), std::errc::file_exists) << name;
    }
    EXPECT_EQ(read_file(dir / "outside"), "theirs");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(fs::is_symlink(dir / "to-file.pending"));
    EXPECT_TRUE(fs::is_directory(dir / "folder.pending"));
  }

  // A plain leftover of an earlier save is replaced by a new file, 0600
  // whatever the leftover's mode; the old file itself is not written (a
  // second name of it keeps its content).
  test::TempDir dir;
  write_file(dir / "left.pending", std::string(100, 'x'));
  ::chmod((dir / "left.pending").c_str(), 0644);
  fs::create_hard_link(dir / "left.pending", dir / "second-name");
  auto file = WritableFile::open(dir / "left.pending", WritableFile::Mode::create_fresh);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  ASSERT_TRUE(file->write_all("new").has_value());
  ASSERT_TRUE(file->close().has_value());
  EXPECT_EQ(mode_of(dir / "left.pending"), 0600u);
  EXPECT_EQ(read_file(dir / "left.pending"), "new");
  EXPECT_EQ(read_file(dir / "second-name"), std::string(100, 'x'));
}

// A data folder as an earlier release left it: folders 0755 (0775 under the
// umask 002 of per-user groups), files 0644.
TEST(MakeFolderPrivate, AnEarlierReleasesFolderBecomesTheUsersOwnAndNoLinkIsFollowed) {
  test::TempDir dir;
  const auto data = dir / "com.zorv.assistant";
  const auto storage = data / "webview" / "localstorage";
  fs::create_directories(data / "backups" / "archive");
  fs::create_directories(storage);
  for (const char* folder : {"backups", "backups/archive", "webview", "webview/localstorage"}) {
    ::chmod((data / folder).c_str(), 0755);
  }
  ::chmod(data.c_str(), 0775);
  const char* files[] = {"analytics-id", "diagnostics.jsonl", "backups/3132.json", "backups/archive/3132.json.1",
                         "webview/localstorage/zorv_localhost_0.localstorage"};
  for (const char* file : files) {
    write_file(data / file, "x");
    ::chmod((data / file).c_str(), 0644);
  }
  write_file(data / "backups" / "tool", "x");
  ::chmod((data / "backups" / "tool").c_str(), 0751);
  // Links to what is not the data folder's: they and what they name stay.
  fs::create_directories(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0755);
  write_file(dir / "elsewhere" / "notes", "mine");
  ::chmod((dir / "elsewhere" / "notes").c_str(), 0644);
  fs::create_symlink(dir / "elsewhere" / "notes", data / "notes");
  fs::create_symlink(dir / "elsewhere", data / "webview" / "shared");

  const auto made = make_folder_private(data);
  ASSERT_TRUE(made.has_value()) << made.error();
  for (const char* folder : {"", "backups", "backups/archive", "webview", "webview/localstorage"}) {
    EXPECT_EQ(mode_of(data / folder), 0700u) << folder;
  }
  for (const char* file : files) EXPECT_EQ(mode_of(data / file), 0600u) << file;
  EXPECT_EQ(mode_of(data / "backups" / "tool"), 0700u);
  EXPECT_TRUE(fs::is_symlink(data / "notes"));
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0755u);
  EXPECT_EQ(mode_of(dir / "elsewhere" / "notes"), 0644u);
  EXPECT_EQ(read_file(data / "backups" / "3132.json"), "x");

  // A folder that is not there yet stays so; the first writer makes it.
  ASSERT_TRUE(make_folder_private(dir / "missing").has_value());
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// What is refused is left exactly as it was, and the reason is one line.
TEST(MakeFolderPrivate, ALinkOrAFileIsRefusedUntouched) {
  test::TempDir dir;
  fs::create_directories(dir / "real");
  ::chmod((dir / "real").c_str(), 0755);
  fs::create_symlink(dir / "real", dir / "link");
  write_file(dir / "file", "x");
  struct Case {
    const char* name;
    const char* said;
  };
  for (const Case& c : {Case{"link", "a link, not a folder"}, Case{"file", "Not a directory"}}) {
    SCOPED_TRACE(c.name);
    const auto refused = make_folder_private(dir / c.name);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (dir / c.name).string() + ": " + c.said);
  }
  EXPECT_EQ(mode_of(dir / "real"), 0755u);

  const auto odd = dir / "line\nbreak";
  fs::create_symlink(dir / "real", odd);
  const auto refused = make_folder_private(odd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().find('\n'), std::string::npos) << refused.error();
}

TEST(MakeFolderPrivate, AnotherUsersFolderIsRefusedUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to be made (setpriv)";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto shared = dir / "shared";  // an XDG_DATA_HOME that every user may write to
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  const auto data = shared / "com.zorv.assistant";
  ASSERT_EQ(test::run_as(4242, "mkdir -m 0777 '" + data.string() + "' && mkdir -m 0700 '" + data.string() +
                             "/backups' && umask 0 && echo theirs > '" + data.string() + "/analytics-id'"),
            0);
  ASSERT_EQ(test::run_as(4242, "mkdir -m 0700 '" + (shared / "closed").string() + "'"), 0);
  for (const auto& folder : {data, shared / "closed"}) {
    SCOPED_TRACE(folder);
    const auto refused = make_folder_private(folder);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), folder.string() + ": not a folder of this user (it belongs to user 4242)");
  }
  EXPECT_EQ(mode_of(data), 0777u);
  EXPECT_EQ(mode_of(data / "backups"), 0700u);
  EXPECT_EQ(mode_of(data / "analytics-id"), 0666u);
}

TEST(ReadWholeFile, APipeIsRefusedAtOnceNotWaitedOn) {
  test::TempDir dir;
  const auto fifo = dir / "3132.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return read_whole_file(fifo); });
  if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the waiting reader go before failing.
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ::close(writer);
    FAIL() << "the read waited on the pipe";
  }
  const auto read = reading.get();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), std::errc::invalid_argument);
  write_file(dir / "plain", "content");
  EXPECT_EQ(read_whole_file(dir / "plain").value_or(""), "content");
  EXPECT_EQ(read_whole_file(dir / "missing").error(), std::errc::no_such_file_or_directory);
}

// What a process creates after keep_new_files_private is its owner's alone;
// the mask it was started with comes back for what it starts for the user.
TEST(FileMask, NewFilesAreTheOwnersAloneAndTheStartedMaskCanBePutBack) {
  const mode_t before = ::umask(022);
  keep_new_files_private();
  test::TempDir dir;
  const int fd = ::open((dir / "made").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ::close(fd);
  ::mkdir((dir / "folder").c_str(), 0777);
  EXPECT_EQ(mode_of(dir / "made"), 0600u);
  EXPECT_EQ(mode_of(dir / "folder"), 0700u);
  restore_started_file_mask();
  EXPECT_EQ(::umask(before), 022u);
}

}  // namespace
}  // namespace zorv::platform
