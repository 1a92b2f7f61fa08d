// The platform's file layer: the durable rename, the private folders, the
// temporary files that are never opened through a link, and reading a file.
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/folder_syncs.hpp"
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
