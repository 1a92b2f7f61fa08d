// The user's folders at start: the folders the program writes in must be the
// user's own, and the data folder (also behind a link of the user's) is made
// private unless something in it is another user's. Another user's files and
// folders are made through setpriv, so those cases need root.
#include "platform/user_folders.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr uid_t other = 4242;  // a user without an account: named by number

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// `path` made another user's.
void give_to_other(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), other, other), 0) << path; }

// What `check` gives when it runs as the user `uid` with `home` as its HOME
// (in a child process: the test's own process stays root).
std::expected<void, std::string> as_user(uid_t uid, const fs::path& home,
                                         const std::function<std::expected<void, std::string>()>& check) {
  int out[2];
  if (::pipe(out) != 0) return std::unexpected(std::string("no pipe"));
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::setenv("HOME", home.c_str(), 1);
    std::string said = "-";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
      const auto result = check();
      said = result ? "" : result.error();
    }
    const auto written = ::write(out[1], said.data(), said.size());
    ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || said == "-") {
    return std::unexpected(std::string("the child could not run as the user"));
  }
  if (said.empty()) return {};
  return std::unexpected(said);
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


// A link that stands for the data folder (moved to a bigger disk) is followed
// only when the link is the user's, in a folder that only the user may write
// to, and names a real folder of the user's; anything else is refused with
// nothing changed, in one line.
TEST(MakeFolderPrivate, ADataFolderBehindALinkOfTheUsersOwnIsFollowed) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto disk = dir / "disk";
  fs::create_directories(disk / "zorv" / "backups");
  write_file(disk / "zorv" / "backups" / "3132.json", "x");
  for (const char* folder : {"zorv", "zorv/backups"}) ::chmod((disk / folder).c_str(), 0755);
  ::chmod((disk / "zorv" / "backups" / "3132.json").c_str(), 0644);
  const auto home = dir / "home";
  fs::create_directories(home);
  ::chmod(home.c_str(), 0755);
  const auto data = home / "com.zorv.assistant";
  fs::create_symlink(disk / "zorv", data);

  const auto made = make_folder_private(data);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(fs::is_symlink(data));
  EXPECT_EQ(mode_of(disk / "zorv"), 0700u);
  EXPECT_EQ(mode_of(disk / "zorv" / "backups"), 0700u);
  EXPECT_EQ(mode_of(disk / "zorv" / "backups" / "3132.json"), 0600u);
  EXPECT_EQ(read_file(data / "backups" / "3132.json"), "x");

  // Refused: each case in a folder of its own, the real folder left as it was.
  write_file(dir / "file", "x");
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& at)> make;  // the data folder's path
    std::function<std::string(const fs::path& data)> said;
    bool needs_root = false;
  };
  const auto real = [&](const fs::path& at) {
    fs::create_directories(at / "real");
    ::chmod((at / "real").c_str(), 0755);
    return at / "real";
  };
  const std::vector<Case> cases{
      {"a link in a folder that the group may write to",
       [&](const fs::path& at) {
         ::chmod(at.c_str(), 0775);
         fs::create_symlink(real(at), at / "data");
         return at / "data";
       },
       [](const fs::path& data) {
         return data.string() + ": a link in " + data.parent_path().string() + ", a folder that others may write to";
       }},
      {"a link to a file",
       [&](const fs::path& at) {
         fs::create_symlink(dir / "file", at / "data");
         return at / "data";
       },
       [&](const fs::path& data) { return data.string() + ": a link to " + (dir / "file").string() + ": Not a directory"; }},
      {"a link to nothing",
       [&](const fs::path& at) {
         fs::create_symlink(at / "gone", at / "data");
         return at / "data";
       },
       [](const fs::path& data) {
         return data.string() + ": a link to " + (data.parent_path() / "gone").string() + ": No such file or directory";
       }},
      {"a file",
       [&](const fs::path& at) {
         write_file(at / "data", "x");
         return at / "data";
       },
       [](const fs::path& data) { return data.string() + ": Not a directory"; }},
      {"a link with a line break in its name",
       [&](const fs::path& at) {
         ::chmod(at.c_str(), 0777);
         fs::create_symlink(real(at), at / "da\nta");
         return at / "da\nta";
       },
       [](const fs::path& data) {
         return data.parent_path().string() + "/da ta: a link in " + data.parent_path().string() +
                ", a folder that others may write to";
       }},
      {"another user's link",
       [&](const fs::path& at) {
         fs::create_symlink(real(at), at / "data");
         give_to_other(at / "data");
         return at / "data";
       },
       [](const fs::path& data) {
         return data.string() + ": a link of user 4242, not of user root, who runs the program";
       },
       true},
      {"a link to another user's folder",
       [&](const fs::path& at) {
         give_to_other(real(at));
         fs::create_symlink(at / "real", at / "data");
         return at / "data";
       },
       [](const fs::path& data) {
         return data.string() + ": a link to " + (data.parent_path() / "real").string() +
                ", a folder of user 4242, not of user root, who runs the program";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    test::TempDir at;
    ::chmod(at.path().c_str(), 0755);
    const auto folder = c.make(at.path());
    const auto refused = make_folder_private(folder);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.said(folder));
    if (fs::exists(at / "real")) EXPECT_EQ(mode_of(at / "real"), 0755u);
  }
}

TEST(MakeFolderPrivate, AnotherUsersFolderIsRefusedUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to be made (setpriv)";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto shared = dir / "shared";  // an XDG_DATA_HOME that every user may write to
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  const auto data = shared / "com.zorv.assistant";
  ASSERT_EQ(test::run_as(other, "mkdir -m 0777 '" + data.string() + "' && mkdir -m 0700 '" + data.string() +
                                    "/backups' && umask 0 && echo theirs > '" + data.string() + "/analytics-id'"),
            0);
  ASSERT_EQ(test::run_as(other, "mkdir -m 0700 '" + (shared / "closed").string() + "'"), 0);
  for (const auto& folder : {data, shared / "closed"}) {
    SCOPED_TRACE(folder);
    const auto refused = make_folder_private(folder);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), folder.string() +
                                   " belongs to user 4242, not to user root, who runs the program; start the "
                                   "program as user 4242");
  }
  EXPECT_EQ(mode_of(data), 0777u);
  EXPECT_EQ(mode_of(data / "backups"), 0700u);
  EXPECT_EQ(mode_of(data / "analytics-id"), 0666u);
}

// Another user's entry in the user's own data folder (root's, left by a run
// through sudo; another local user's, made while the folder was open to the
// group): the start is refused, the entry and its owner named with the one
// command that gives it back, and nothing in the folder is changed.
TEST(MakeFolderPrivate, AnotherUsersEntryIsNamedAndNothingChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's entry needs root to be made";
  struct Case {
    const char* folder;
    const char* entry;  // made another user's
    const char* named;  // as the command names the data folder
  };
  for (const Case& c : {Case{"com.zorv.assistant", "backups", nullptr},
                        Case{"com.zorv.assistant", "webview/localstorage/zorv_localhost_0.localstorage", nullptr},
                        Case{"zorv data", "diagnostics.jsonl", "'"}}) {
    SCOPED_TRACE(c.entry);
    test::TempDir dir;
    const auto data = dir / c.folder;
    fs::create_directories(data / "backups");
    fs::create_directories(data / "webview" / "localstorage");
    for (const char* file : {"diagnostics.jsonl", "backups/3132.json",
                             "webview/localstorage/zorv_localhost_0.localstorage"}) {
      write_file(data / file, "x");
      ::chmod((data / file).c_str(), 0644);
    }
    for (const char* folder : {"", "backups", "webview", "webview/localstorage"}) {
      ::chmod((data / folder).c_str(), 0755);
    }
    give_to_other(data / c.entry);

    const auto refused = make_folder_private(data);
    ASSERT_FALSE(refused.has_value());
    const std::string quoted = c.named != nullptr ? "'" + data.string() + "'" : data.string();
    EXPECT_EQ(refused.error(), data.string() + ": " + (data / c.entry).string() +
                                   " belongs to user 4242, not to user root, who runs the program; to give it "
                                   "back, run as root: chown -R root: " + quoted);
    EXPECT_EQ(mode_of(data), 0755u);
    EXPECT_EQ(mode_of(data / "backups"), 0755u);
    EXPECT_EQ(mode_of(data / "backups" / "3132.json"), 0644u);
    EXPECT_EQ(read_file(data / "backups" / "3132.json"), "x");
  }
}

// The folders that the program writes in, or the nearest folder above one it
// would make, must be the user's: root started with a user's HOME would make
// them root's.
TEST(CheckFolderToWrite, OnlyTheUsersOwnFoldersOrOnesSharedByEveryone) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folders need root to be made";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto theirs = dir / "home";  // the user's home, as a run through sudo -E sees it
  fs::create_directories(theirs / ".local" / "share");
  for (const char* folder : {"", ".local", ".local/share"}) give_to_other(theirs / folder);
  fs::create_directories(dir / "tmp");
  ::chmod((dir / "tmp").c_str(), 01777);
  give_to_other(dir / "tmp");
  fs::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  give_to_other(dir / "open");
  fs::create_directories(dir / "mine");
  fs::create_symlink(theirs / ".local" / "share", dir / "mine" / "share");

  const auto start_as = [](const fs::path& folder) {
    return folder.string() + " belongs to user 4242, not to user root, who runs the program; start the program as "
                             "user 4242";
  };
  struct Case {
    fs::path folder;
    std::optional<std::string> said;  // nullopt: the folder may be written in
  };
  for (const Case& c : {
           Case{dir / "mine", std::nullopt},
           Case{dir / "mine" / "not" / "there" / "yet", std::nullopt},
           Case{dir / "tmp" / "com.zorv.assistant-0", std::nullopt},  // /tmp is no one's
           Case{theirs / ".local" / "share", start_as(theirs / ".local" / "share")},
           Case{theirs / ".local" / "share" / "com.zorv.assistant", start_as(theirs / ".local" / "share")},
           Case{theirs / ".cache" / "fontconfig", start_as(theirs)},
           Case{dir / "open" / "cache", start_as(dir / "open")},
           Case{dir / "mine" / "share" / "com.zorv.assistant", start_as(dir / "mine" / "share")},
       }) {
    SCOPED_TRACE(c.folder);
    const auto checked = check_folder_to_write(c.folder);
    if (!c.said) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), *c.said);
  }
  EXPECT_FALSE(fs::exists(theirs / ".cache"));

  // A user whose own folder root took: it is given back, never taken over.
  // A folder outside the user's own home is another user's to use.
  const auto home = dir / "user";
  fs::create_directories(home / ".local" / "share");
  ASSERT_EQ(::chown(home.c_str(), other, other), 0);
  const auto taken = as_user(other, home, [&] { return check_folder_to_write(home / ".local" / "share" / "x"); });
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), (home / ".local" / "share").string() +
                               " belongs to user root, not to user 4242, who runs the program; to give it back, run "
                               "as root: chown -R 4242:4242 " + (home / ".local" / "share").string());
  const auto elsewhere = as_user(other, home, [&] { return check_folder_to_write(dir / "mine" / "x"); });
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error(), (dir / "mine").string() +
                                   " belongs to user root, not to user 4242, who runs the program; start the program "
                                   "as user root");
}

}  // namespace
}  // namespace zorv::platform
