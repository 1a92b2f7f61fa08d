#include "shell/updater/install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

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

TEST(InstallLeftovers, OnlyOwnReleaseFilesBesideTheProgramGoAndNoLinkIsFollowed) {
  test::TempDir dir;
  test::TempDir elsewhere;
  const auto exe = dir / "zorv-assistant";
  test::write_file(exe, "old program");
  // What installs killed before their rename left.
  test::write_file(dir / ".zorv-assistant.update-a1B2c3", std::string(1 << 20, 'x'));
  test::write_file(dir / ".zorv-assistant.update-ZZZZZZ", "");
  // Everything else stays: other names, a link (and what it points at), a
  // folder, the same name in another folder.
  const std::vector<std::string> kept_names = {
      ".zorv-assistant.update-abc", ".zorv-assistant.update-abcdefg", ".zorv-assistant.update-ab-d.f",
      ".other.update-abcdef",       "zorv-assistant.update-abcdef",   "notes"};
  for (const auto& name : kept_names) test::write_file(dir / name, "keep");
  test::write_file(elsewhere / ".zorv-assistant.update-target", "theirs");
  std::filesystem::create_symlink(elsewhere / ".zorv-assistant.update-target", dir / ".zorv-assistant.update-L1nked");
  std::filesystem::create_directory(dir / ".zorv-assistant.update-F0lder");
  test::write_file(elsewhere / ".zorv-assistant.update-q1w2e3", "not beside it");

  EXPECT_EQ(remove_install_leftovers(exe), 2u);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  std::set<std::string> expected(kept_names.begin(), kept_names.end());
  expected.insert({"zorv-assistant", ".zorv-assistant.update-L1nked", ".zorv-assistant.update-F0lder"});
  EXPECT_EQ(left, expected);
  EXPECT_EQ(test::read_file(elsewhere / ".zorv-assistant.update-target"), "theirs");
  EXPECT_EQ(test::read_file(elsewhere / ".zorv-assistant.update-q1w2e3"), "not beside it");

  // The next install clears them too, before it writes its own.
  test::write_file(dir / ".zorv-assistant.update-k9k9k9", "killed");
  ASSERT_TRUE(replace_executable(bytes("new program"), exe).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / ".zorv-assistant.update-k9k9k9"));
  EXPECT_EQ(test::read_file(exe), "new program");
  EXPECT_EQ(entries(dir.path()), expected.size());
}

}  // namespace
}  // namespace zorv::updater
