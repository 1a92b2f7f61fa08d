#include "shell/updater/install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/folder_syncs.hpp"
#include "support/temp_dir.hpp"

namespace zorv::updater {
namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::size_t entries(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(ReplaceExecutable, NewProgramTakesTheOldNameAndStaysExecutable) {
  test::TempDir dir;
  const auto exe = dir / "zorv-assistant";
  test::write_file(exe, "old program");
  ::chmod(exe.c_str(), 0750);
  struct stat before{};
  ASSERT_EQ(::stat(exe.c_str(), &before), 0);

  const std::string release(1 << 20, 'x');
  test::FolderSyncs syncs;
  bool renamed_at_sync = false;
  syncs.at_sync = [&](const std::filesystem::path&) { renamed_at_sync = test::read_file(exe) == release; };
  ASSERT_TRUE(replace_executable(bytes(release), exe, syncs.hook()).has_value());
  // The folder is synced once, after the new program has its name.
  EXPECT_EQ(syncs.folders, std::vector<std::filesystem::path>{dir.path()});
  EXPECT_TRUE(renamed_at_sync);
  EXPECT_EQ(test::read_file(exe), release);
  struct stat after{};
  ASSERT_EQ(::stat(exe.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0751u);  // the old permissions, executable by everyone allowed to read it
  EXPECT_NE(after.st_ino, before.st_ino);   // a new file renamed into place, not rewritten in place
  EXPECT_EQ(entries(dir.path()), 1u);       // no temporary file left behind
}

TEST(ReplaceExecutable, MissingProgramIsCreatedExecutable) {
  test::TempDir dir;
  const auto exe = dir / "zorv-assistant";
  ASSERT_TRUE(replace_executable(bytes("new"), exe).has_value());
  struct stat after{};
  ASSERT_EQ(::stat(exe.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0755u);
}

TEST(ReplaceExecutable, FailureLeavesTheFolderAsItWas) {
  test::TempDir dir;
  // The rename cannot put a file over a non-empty folder.
  const auto exe = dir / "zorv-assistant";
  test::write_file(exe / "inside", "keep");
  const auto result = replace_executable(bytes("new"), exe);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "unexpected");
  EXPECT_EQ(test::read_file(exe / "inside"), "keep");
  EXPECT_EQ(entries(dir.path()), 1u);

  // A folder that does not exist: nothing can be created.
  EXPECT_FALSE(replace_executable(bytes("new"), dir / "missing" / "zorv-assistant").has_value());
  EXPECT_EQ(entries(dir.path()), 1u);
}

}  // namespace
}  // namespace zorv::updater
