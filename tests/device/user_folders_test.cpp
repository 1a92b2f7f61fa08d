// The user's folders at start: the folders the program writes in must be the
// user's own, and the data folder (also behind a link of the user's) is made
// private unless something in it is another user's. Another user's files and
// folders are made through setpriv, so those cases need root.
#include "platform/user_folders.hpp"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <algorithm>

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
  const auto said = test::said_in_child([&] {
    ::setenv("HOME", home.c_str(), 1);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      return std::string("-");
    }
    const auto result = check();
    return result ? std::string() : result.error();
  });
  if (!said || *said == "-") return std::unexpected(std::string("the child could not run as the user"));
  if (said->empty()) return {};
  return std::unexpected(*said);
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
      {"a link in a folder that a group of others may write to",
       [&](const fs::path& at) {
         ::chmod(at.c_str(), 0775);
         EXPECT_EQ(::chown(at.c_str(), static_cast<uid_t>(-1), other), 0);
         fs::create_symlink(real(at), at / "data");
         return at / "data";
       },
       [](const fs::path& folder) {
         return folder.string() + ": a link in " + folder.parent_path().string() + ", a folder that others may write to";
       },
       true},
      {"a link to a file",
       [&](const fs::path& at) {
         fs::create_symlink(dir / "file", at / "data");
         return at / "data";
       },
       [&](const fs::path& folder) { return folder.string() + ": a link to " + (dir / "file").string() + ": Not a directory"; }},
      {"a link to nothing",
       [&](const fs::path& at) {
         fs::create_symlink(at / "gone", at / "data");
         return at / "data";
       },
       [](const fs::path& folder) {
         return folder.string() + ": a link to " + (folder.parent_path() / "gone").string() + ": No such file or directory";
       }},
      {"a file",
       [&](const fs::path& at) {
         write_file(at / "data", "x");
         return at / "data";
       },
       [](const fs::path& folder) { return folder.string() + ": Not a directory"; }},
      {"a link with a line break in its name",
       [&](const fs::path& at) {
         ::chmod(at.c_str(), 0777);
         fs::create_symlink(real(at), at / "da\nta");
         return at / "da\nta";
       },
       [](const fs::path& folder) {
         return "$'" + folder.parent_path().string() + "/da\\nta': a link in " + folder.parent_path().string() +
                ", a folder that others may write to";
       }},
      {"another user's link",
       [&](const fs::path& at) {
         fs::create_symlink(real(at), at / "data");
         give_to_other(at / "data");
         return at / "data";
       },
       [](const fs::path& folder) {
         return folder.string() + ": a link of user 4242, not of user root, who runs the program";
       },
       true},
      {"a link to another user's folder",
       [&](const fs::path& at) {
         give_to_other(real(at));
         fs::create_symlink(at / "real", at / "data");
         return at / "data";
       },
       [](const fs::path& folder) {
         return folder.string() + ": a link to " + (folder.parent_path() / "real").string() +
                ", a folder of user 4242, not of user root, who runs the program; remove the link or point it at a "
                "folder of user root's own";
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
    if (fs::exists(at / "real")) {
      EXPECT_EQ(mode_of(at / "real"), 0755u);
    }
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

// A user's home in a folder of the test's, as a desktop leaves it, with room
// for what a root run or another user leaves there. Root makes the rest.
struct UserHome {
  UserHome() {
    ::chmod(dir.path().c_str(), 0755);  // the user gets to their home in it
    fs::create_directories(home);
    give_to(home, other);
    fs::create_directories(outside);
    ::chmod(outside.c_str(), 0755);
  }
  static void give_to(const fs::path& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }
  // Made by the user, as `sh -c` in the home.
  void user_makes(const std::string& command) const {
    ASSERT_EQ(test::run_as(other, "cd '" + home.string() + "' && " + command), 0) << command;
  }
  // Whether every entry below `folder` is the user's.
  static bool all_users(const fs::path& folder) {
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      struct stat st{};
      if (::lstat(e.path().c_str(), &st) != 0 || st.st_uid != other) return false;
    }
    return true;
  }

  test::TempDir dir;
  fs::path home = dir / "home";
  fs::path outside = dir / "outside";  // root's own, as /usr is
};

std::string inode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return std::to_string(st.st_ino);
}

// What the line offers root to run, the words before it, and that command
// run as root by a shell (Debian's /bin/sh is dash, which knows no $'...').
std::string command_in(const std::string& line) {
  const auto at = line.rfind('\n');
  return at == std::string::npos ? std::string() : line.substr(at + 1);
}
std::string words_in(const std::string& line) { return line.substr(0, line.rfind('\n')); }
void run_as_root(const std::string& command, const std::string& shell = "/bin/sh") {
  ASSERT_FALSE(command.empty());
  const auto ran = test::run_and_wait(shell, {"-c", command});
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_EQ(*ran, 0) << shell << ": " << command;
}

// Entries that root or another user left in the user's own data folder: each
// named, and the one command gives back exactly those, removing instead what
// must never be given (a file with more than one link, whose file may lie
// outside the folder too; a pipe), and giving a link itself, never what it
// names. Run as root, it lets the next start come up, and nothing outside the
// folder changes hands. Until then nothing in the folder changes.
TEST(MakeFolderPrivate, AnotherUsersEntriesAreNamedAndTheOneCommandGivesBackExactlyThose) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's entry needs root to be made";
  struct Case {
    const char* name;
    const char* folder;
    std::function<void(const fs::path& data, const fs::path& outside)> plant;  // as root
    std::function<std::string(const fs::path& data)> said;
  };
  const auto roots = [](const fs::path& path) { return path.string() + " belongs to user root, not to user 4242, who runs the program"; };
  const std::vector<Case> cases{
      {"a journal and the web view's folder", "com.zorv.assistant",
       [](const fs::path& data, const fs::path&) {
         write_file(data / "diagnostics.jsonl", "root's");
         fs::create_directories(data / "webview" / "localstorage");
         write_file(data / "webview" / "localstorage" / "zorv_localhost_0.localstorage", "x");
       },
       [&](const fs::path& data) {
         return data.string() + ": " + roots(data / "diagnostics.jsonl") +
                "; 1 more entry in it belongs to another user; to give them back, run as root:";
       }},
      {"a folder name a shell must quote", "zorv data",
       [](const fs::path& data, const fs::path&) { write_file(data / "backups" / "3133.json", "{}"); },
       [&](const fs::path& data) {
         return data.string() + ": " + roots(data / "backups" / "3133.json") + "; to give it back, run as root:";
       }},
      {"files with more links, and a pipe", "com.zorv.assistant",
       [](const fs::path& data, const fs::path& outside) {
         write_file(outside / "secret", "root's");
         ASSERT_EQ(::link((outside / "secret").c_str(), (data / "analytics-id").c_str()), 0);
         fs::create_directories(data / "webview");
         write_file(outside / "other", "root's");
         ASSERT_EQ(::link((outside / "other").c_str(), (data / "webview" / "cache").c_str()), 0);
         ASSERT_EQ(::mkfifo((data / "backups" / "pipe").c_str(), 0600), 0);
       },
       [&](const fs::path& data) {
         const auto linked = [](const fs::path& f) {
           return f.string() + " is a file of user root with 2 links, which may also lie outside the folder: it is "
                               "removed, never given";
         };
         return data.string() + ": " + roots(data / "webview") + "; " + linked(data / "analytics-id") + "; " +
                (data / "backups" / "pipe").string() +
                " is a pipe of user root, not a file, folder or link: it is removed, never given; " +
                linked(data / "webview" / "cache") +
                "; to remove what is never given and give back the rest, run as root:";
       }},
      {"many entries", "com.zorv.assistant",
       [](const fs::path& data, const fs::path&) {
         for (int i = 10; i < 27; ++i) write_file(data / ("diagnostics." + std::to_string(i)), "x");
       },
       [&](const fs::path& data) {
         return data.string() + ": " + roots(data / "diagnostics.10") +
                "; 16 more entries in it belong to other users; to give them back, run as root:";
       }},
      {"a link of root's to a file of root's outside the home", "com.zorv.assistant",
       [](const fs::path& data, const fs::path& outside) {
         write_file(outside / "target", "root's");
         fs::create_symlink(outside / "target", data / "backups" / "latest");
       },
       [&](const fs::path& data) {
         return data.string() + ": " + roots(data / "backups" / "latest") + "; to give it back, run as root:";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome user;
    const auto data = user.home / ".local" / "share" / c.folder;
    user.user_makes("mkdir -p '.local/share/" + std::string(c.folder) + "/backups' && echo '{}' > '.local/share/" +
                    c.folder + "/backups/3132.json'");
    c.plant(data, user.outside);
    test::past_this_second();
    const auto before = test::read_file(data / "backups" / "3132.json");
    const auto refused = as_user(other, user.home, [&] { return make_folder_private(data); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(words_in(refused.error()), c.said(data));
    EXPECT_EQ(mode_of(data / "backups"), 0755u) << "changed before nothing was another user's";

    run_as_root(command_in(refused.error()));
    const auto made = as_user(other, user.home, [&] { return make_folder_private(data); });
    EXPECT_TRUE(made.has_value()) << made.error();
    EXPECT_TRUE(UserHome::all_users(data));
    EXPECT_EQ(mode_of(data / "backups"), 0700u);
    EXPECT_EQ(test::read_file(data / "backups" / "3132.json"), before);
    for (const auto& e : fs::directory_iterator(user.outside)) {
      struct stat st{};
      ::lstat(e.path().c_str(), &st);
      EXPECT_EQ(st.st_uid, 0u) << e.path() << " was given away";
      EXPECT_EQ(test::read_file(e.path()), "root's");
    }
  }
}

// After an earlier release's run through sudo -E took ~/.local, ~/.cache and
// ~/.android: one start names them all, and the one command, run as root,
// lets the next start come up.
TEST(ClaimUserFolders, WhatARootRunTookIsGivenBackByOneCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's folders in a user's home need root to be made";
  UserHome user;
  const auto& h = user.home;
  fs::create_directories(h / ".local" / "share" / "com.zorv.assistant" / "webview");
  test::write_file(h / ".local" / "share" / "com.zorv.assistant" / "diagnostics.jsonl", "x");
  fs::create_directories(h / ".cache" / "fontconfig");
  fs::create_directories(h / ".android");
  test::write_file(h / ".android" / "adbkey", "key");
  for (const char* folder : {".local", ".local/share", ".cache", ".android"}) ::chmod((h / folder).c_str(), 0700);
  test::past_this_second();
  const auto claim = [&] {
    return claim_user_folders(h / ".local" / "share" / "com.zorv.assistant",
                              {{"cache folder", "缓存文件夹", h / ".cache"}, {"adb's folder", "adb 的文件夹", h / ".android"}});
  };
  const auto refused = as_user(other, h, claim);
  ASSERT_FALSE(refused.has_value());
  const auto roots = [](const fs::path& path) {
    return path.string() + " belongs to user root, not to user 4242, who runs the program";
  };
  EXPECT_EQ(words_in(refused.error()), "data folder " + (h / ".local/share/com.zorv.assistant").string() + ": " +
                                           roots(h / ".local") + "; cache folder " + (h / ".cache").string() + ": " +
                                           roots(h / ".cache") + "; adb's folder " + (h / ".android").string() +
                                           ": " + roots(h / ".android") + "; to give them back, run as root:");
  const auto command = command_in(refused.error());
  EXPECT_TRUE(command.starts_with("find " + h.string() + " -xdev \\( -uid 0 -inum " + inode_of(h / ".local") +
                                  " -execdir sh -c '"))
      << command;
  run_as_root(command);
  const auto claimed = as_user(other, h, claim);
  EXPECT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_TRUE(UserHome::all_users(h));
}

// A command is offered only for what lies in the user's own home with no link
// on the way down from it: through a link it would give the user what the link
// leads to. A link that stays in the home gets the command for the folder it
// leads to.
TEST(ClaimUserFolders, ACommandOnlyWhereNoLinkLeadsOutOfTheHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's folders in a user's home need root to be made";
  struct Case {
    const char* name;
    std::function<void(const UserHome& user)> plant;  // as root, after the user's ~/.local/share
    std::function<std::string(const UserHome& user)> said;
  };
  const auto data_of = [](const UserHome& user) { return user.home / ".local" / "share" / "com.zorv.assistant"; };
  const std::vector<Case> cases{
      {"~/.local, the user's link to a folder of root's outside the home",
       [](const UserHome& user) {
         fs::remove_all(user.home / ".local");
         fs::create_directories(user.outside / "local" / "share");
         fs::create_symlink(user.outside / "local", user.home / ".local");
         UserHome::give_to(user.home / ".local", other);
       },
       [&](const UserHome& user) {
         return "data folder " + data_of(user).string() + ": " + (user.home / ".local/share").string() +
                " belongs to user root, not to user 4242, who runs the program; " + (user.home / ".local").string() +
                " is a link out of the home to " + (user.outside / "local").string() +
                ", a folder of user root: remove the link or point it at a folder of user 4242's own";
       }},
      {"~/.local, the user's link to a folder of root's in the home",
       [](const UserHome& user) {
         fs::remove_all(user.home / ".local");
         fs::create_directories(user.home / "dotfiles" / "local" / "share");
         UserHome::give_to(user.home / "dotfiles", other);
         fs::create_symlink(user.home / "dotfiles" / "local", user.home / ".local");
         UserHome::give_to(user.home / ".local", other);
       },
       [&](const UserHome& user) {
         return "data folder " + data_of(user).string() + ": " + (user.home / "dotfiles/local").string() +
                " belongs to user root, not to user 4242, who runs the program; to give it back, run as root:";
       }},
      {"the data folder, the user's link to a folder of root's",
       [&](const UserHome& user) {
         fs::create_directories(user.outside / "zorv");
         fs::create_symlink(user.outside / "zorv", data_of(user));
         UserHome::give_to(data_of(user), other);
       },
       [&](const UserHome& user) {
         return "data folder " + data_of(user).string() + ": a link to " + (user.outside / "zorv").string() +
                ", a folder of user root, not of user 4242, who runs the program; remove the link or point it at a "
                "folder of user 4242's own";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome user;
    user.user_makes("mkdir -p .local/share");
    c.plant(user);
    test::past_this_second();
    const auto refused = as_user(other, user.home, [&] { return claim_user_folders(data_of(user), {}); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(words_in(refused.error()), c.said(user));
    if (const auto command = command_in(refused.error()); !command.empty()) {
      run_as_root(command);
      const auto claimed = as_user(other, user.home, [&] { return claim_user_folders(data_of(user), {}); });
      EXPECT_TRUE(claimed.has_value()) << claimed.error();
    }
    for (const auto& e : fs::recursive_directory_iterator(user.outside)) {
      struct stat st{};
      ::lstat(e.path().c_str(), &st);
      EXPECT_EQ(st.st_uid, 0u) << e.path() << " was given away";
    }
  }
}

// The second, in the form root's command takes it, before the one in which
// a check began that began after `before` and ended before `after`; empty
// when `command` holds no such time.
std::string check_time_in(const std::string& command, std::time_t before, std::time_t after) {
  const auto at = command.find(" -newerct @");
  if (at == std::string::npos) return {};
  const auto time = command.substr(at + 10, command.find(' ', at + 10) - at - 10);
  for (std::time_t began = before; began <= after; ++began) {
    if (time == "@" + std::to_string(began - 1) + ".999999999") return time;
  }
  return {};
}

std::time_t seconds_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec;
}

// Names from the disk reach neither the terminal nor the window as they are:
// every character that is no mark to be read (controls, bytes that are not
// UTF-8, format characters: the controls of bidirectional text, which make a
// name read as another, "gnp.evil" after U+202E showing as "live.png", and the
// zero-width and invisible ones; line and paragraph separators) is escaped.
// The command names no path but the home's, the data folder by its inode, in
// words that every POSIX shell reads alike, and gives back the entry named.
TEST(ClaimUserFolders, NamesAreShownEscapedAndTheCommandGivesBackWhatIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's entry needs root to be made";
  struct Case {
    std::string name;
    std::string shown;  // as the line shows it, after the data folder's path and a slash
  };
  const std::vector<Case> cases{
      {"red\x1b[31m", "red\\033[31m"},
      {"two\nlines", "two\\nlines"},
      {"not utf-8 \xff\xfe", "not utf-8 \\377\\376"},
      {"c1 \xc2\x9b", "c1 \\302\\233"},
      {"\xe2\x80\xaegnp.evil", "\\342\\200\\256gnp.evil"},
      {"isolate \xe2\x81\xa6x", "isolate \\342\\201\\246x"},
      {"mark \xd8\x9c", "mark \\330\\234"},
      {"line\xe2\x80\xa8separator", "line\\342\\200\\250separator"},
      {"paragraph\xe2\x80\xa9separator", "paragraph\\342\\200\\251separator"},
      {"zero\xe2\x80\x8bwidth", "zero\\342\\200\\213width"},
      {"\xef\xbb\xbf" "byte order mark", "\\357\\273\\277byte order mark"},
      {"soft\xc2\xadhyphen", "soft\\302\\255hyphen"},
      {"word\xe2\x81\xa0joiner", "word\\342\\201\\240joiner"},
      {"tag \xf3\xa0\x81\x81", "tag \\363\\240\\201\\201"},
      // Printable, with quotes: shown as it is.
      {"quote ' \\", ""},
  };
  std::vector<std::unique_ptr<UserHome>> users;
  for (const auto& c : cases) {
    auto& user = *users.emplace_back(std::make_unique<UserHome>());
    user.user_makes("mkdir -p .local/share/com.zorv.assistant");
    write_file(user.home / ".local" / "share" / "com.zorv.assistant" / c.name, "x");
  }
  test::past_this_second();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& user = *users[i];
    SCOPED_TRACE(c.shown);
    const auto data = user.home / ".local" / "share" / "com.zorv.assistant";
    const auto before = seconds_now();
    const auto refused = as_user(other, user.home, [&] { return claim_user_folders(data, {}); });
    const auto after = seconds_now();
    ASSERT_FALSE(refused.has_value());
    const auto& line = refused.error();
    const auto named = c.shown.empty() ? data.string() + "/" + c.name : "$'" + data.string() + "/" + c.shown + "'";
    EXPECT_EQ(words_in(line), "data folder " + data.string() + ": " + named +
                                  " belongs to user root, not to user 4242, who runs the program; to give it back, "
                                  "run as root:");
    const auto command = command_in(line);
    const auto time = check_time_in(command, before, after);
    EXPECT_FALSE(time.empty()) << command;
    const auto d = inode_of(data);
    EXPECT_EQ(command, "find " + user.home.string() + " -xdev -uid 4242 -inum " + d +
                           " -execdir sh -c 'find \"$1\" -xdev \\( ! -uid 4242 ! -uid 0 -o -newerct " + time +
                           " ! \\( -type d -inum " + d + " \\) \\) -prune -o -uid 4242 -o \\( -type d -o -type l -o "
                           "-type f -links 1 \\) -execdir chown -h 4242:4242 {\\} + -o -execdir rm -f -- {\\} +' sh {} \\;");
    run_as_root(command);
    struct stat st{};
    ASSERT_EQ(::lstat((data / c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other);
  }
}

// In a Chinese locale the words are Chinese; paths, names and the command
// stay as they are.
TEST(ClaimUserFolders, InAChineseLocaleTheWordsAreChinese) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's folders in a user's home need root to be made";
  UserHome user;
  fs::create_directories(user.home / ".cache");
  user.user_makes("mkdir -p .local/share");
  fs::create_symlink(user.outside, user.home / ".android");
  UserHome::give_to(user.home / ".android", other);
  const auto refused = as_user(other, user.home, [&] {
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    return claim_user_folders(user.home / ".local" / "share" / "com.zorv.assistant",
                              {{"cache folder", "缓存文件夹", user.home / ".cache"},
                               {"adb's folder", "adb 的文件夹", user.home / ".android"}});
  });
  ASSERT_FALSE(refused.has_value());
  const auto h = user.home.string();
  EXPECT_EQ(words_in(refused.error()), "缓存文件夹 " + h + "/.cache：" + h + "/.cache 属于用户 root，而不是运行本程序的用户 4242；" +
                                 "adb 的文件夹 " + h + "/.android：" + h + "/.android 属于用户 root，而不是运行本程序的用户 4242；" +
                                 h + "/.android 是指向主目录之外的链接，指向用户 root 的文件夹 " + user.outside.string() +
                                 "：请删除该链接，或让它指向用户 4242 自己的文件夹；要归还它，请以 root 身份运行：");
}

// The folders that the program writes in, or the nearest folder above one it
// would make, must be the user's: root started with a user's HOME would make
// them root's. No one else may put a folder of their own in the place of a
// name on the way.
TEST(CheckFolderToWrite, OnlyTheUsersOwnFoldersWhereNoOneElseCanReplaceThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folders need root to be made";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto theirs = dir / "home";  // the user's home, as a run through sudo -E sees it
  fs::create_directories(theirs / ".local" / "share");
  give_to_other(theirs);
  fs::create_directories(dir / "tmp");
  ::chmod((dir / "tmp").c_str(), 01777);
  fs::create_directories(dir / "their-tmp");
  ::chmod((dir / "their-tmp").c_str(), 01777);
  give_to_other(dir / "their-tmp");
  fs::create_directories(dir / "open" / "mine");
  ::chmod((dir / "open").c_str(), 0777);
  fs::create_directories(dir / "mine");
  fs::create_symlink(theirs / ".local" / "share", dir / "mine" / "share");
  fs::create_symlink(dir / "open" / "mine", dir / "mine" / "into-open");

  const auto start_as = [](const fs::path& folder) {
    return folder.string() + " belongs to user 4242, not to user root, who runs the program; start the program as "
                             "user 4242";
  };
  const auto renamed = [](const fs::path& name, const fs::path& in) {
    return name.string() + " is in " + in.string() +
           ", where another user may rename it away and put a folder of their own in its place; use a folder that "
           "no other user may write to";
  };
  struct Case {
    fs::path folder;
    std::optional<std::string> said;  // nullopt: the folder may be written in
  };
  for (const Case& c : {
           Case{dir / "mine", std::nullopt},
           Case{dir / "mine" / "not" / "there" / "yet", std::nullopt},
           Case{dir / "tmp" / "com.zorv.assistant-0", std::nullopt},  // root's sticky /tmp is no one's
           // Root's folders in the user's home are still in the user's home.
           Case{theirs / ".local" / "share" / "com.zorv.assistant", start_as(theirs)},
           Case{theirs / ".cache" / "fontconfig", start_as(theirs)},
           Case{dir / "mine" / "share" / "com.zorv.assistant", start_as(dir / "mine" / "share")},
           // Others may rename what is there away, or put theirs there first.
           Case{dir / "open" / "cache", renamed(dir / "open" / "cache", dir / "open")},
           Case{dir / "open" / "mine", renamed(dir / "open" / "mine", dir / "open")},
           // The folder others may write to is named, not the link that leads there.
           Case{dir / "mine" / "into-open" / "data",
                (dir / "open" / "mine").string() + ", where " + (dir / "mine" / "into-open").string() + " leads, is in " +
                    (dir / "open").string() +
                    ", where another user may rename it away and put a folder of their own in its place; use a "
                    "folder that no other user may write to"},
           Case{dir / "their-tmp" / "cache", renamed(dir / "their-tmp" / "cache", dir / "their-tmp")},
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
  EXPECT_FALSE(fs::exists(dir / "mine" / "not"));

  // A user whose own folder root took: it is given back, never taken over.
  // A folder outside the user's own home is another user's to use.
  const auto home = dir / "user";
  fs::create_directories(home / ".local" / "share");
  ASSERT_EQ(::chown(home.c_str(), other, other), 0);
  const auto taken = as_user(other, home, [&] { return check_folder_to_write(home / ".local" / "share" / "x"); });
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().starts_with((home / ".local").string() +
                                        " belongs to user root, not to user 4242, who runs the program; to give it "
                                        "back, run as root:\nfind " + home.string() + " -xdev -uid 0 -inum " +
                                        inode_of(home / ".local") + " -execdir sh -c '"))
      << taken.error();
  const auto elsewhere = as_user(other, home, [&] { return check_folder_to_write(dir / "mine" / "x"); });
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error(), (dir / "mine").string() +
                                   " belongs to user root, not to user 4242, who runs the program; start the program "
                                   "as user root");
}

// A data folder missing in a folder shared by everyone is made during the
// check and taken only as made: another user making it at the same moment
// never gets the user's journal. Another user makes it over and over while
// the user's starts come up; each start either has a folder of its own, 0700,
// or is refused naming the other user.
TEST(ClaimUserFolders, AFolderOthersMayMakeIsMadeDuringTheCheckAndUsedOnlyAsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root to be run (setpriv)";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto shared = dir / "shared";  // an XDG_DATA_HOME in /tmp
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  const auto data = shared / "com.zorv.assistant";
  int made_mine = 0;
  int refused = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // The other user tries for a while, then stops by itself; the start
    // comes once it is trying.
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t theirs = ::fork();
    if (theirs == 0) {
      ::close(started[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(4243, 4243, 4243) != 0 || ::setresuid(4243, 4243, 4243) != 0) {
        ::_exit(1);
      }
      if (::write(started[1], "x", 1) != 1) ::_exit(1);
      for (int i = 0; i < 20000; ++i) {
        if (::mkdir(data.c_str(), 0777) == 0) ::_exit(0);
      }
      ::_exit(0);
    }
    ASSERT_GT(theirs, 0);
    ::close(started[1]);
    pollfd ready{started[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the other user did not start";
    ::close(started[0]);
    const auto claimed = claim_user_folders(data, {});
    int status = 0;
    ASSERT_EQ(::waitpid(theirs, &status, 0), theirs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st{};
    ASSERT_EQ(::lstat(data.c_str(), &st), 0);
    if (claimed) {
      ++made_mine;
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      ++refused;
      EXPECT_EQ(st.st_uid, 4243u);
      EXPECT_EQ(claimed.error(), "data folder " + data.string() + ": " + data.string() +
                                     " belongs to user 4243, not to user root, who runs the program; start the program "
                                     "as user 4243");
    }
    fs::remove_all(data);
  }
  EXPECT_EQ(made_mine + refused, 20);
  std::printf("starts with a folder of their own: %d, refused: %d\n", made_mine, refused);
}

// Every entry under `folder` with its owner and, for a file, its content.
std::map<std::string, std::pair<uid_t, std::string>> snapshot(const fs::path& folder) {
  std::map<std::string, std::pair<uid_t, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    out[e.path().string()] = {st.st_uid, S_ISREG(st.st_mode) ? read_file(e.path()) : ""};
  }
  return out;
}

// `command` with each OUTSIDE the test's folder that stands for /usr or /var.
std::string with_outside(std::string command, const UserHome& user) {
  for (std::size_t at; (at = command.find("OUTSIDE")) != std::string::npos;) {
    command.replace(at, 7, user.outside.string());
  }
  return command;
}

// The command names what was taken by its identity: the user may rename or
// replace any folder of theirs between the advice and root's run (hours may
// pass), and root's run then changes only what the check found taken, never
// what a link put in its place leads to, in dash as in bash. Run again once
// the user has undone the change, it changes nothing more, and the next start
// comes up.
TEST(ClaimUserFolders, TheCommandChangesOnlyWhatWasTakenWhateverTheUserChangesMeanwhile) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's folders in a user's home need root to be made";
  struct Case {
    const char* name;
    std::function<void(const UserHome& user)> plant;  // the user's, then root's
    const char* swap;                                  // then the user's change, in the home
    const char* undo;
  };
  const std::vector<Case> cases{
      {"~/.local/share root's; ~/.local renamed away and a link to a folder of root's outside put in its place",
       [](const UserHome& user) {
         user.user_makes("mkdir .local");
         fs::create_directories(user.home / ".local" / "share");
         fs::create_directories(user.outside / "local" / "share" / "applications");
         write_file(user.outside / "local" / "share" / "applications" / "root.desktop", "root's");
       },
       "mv .local away && ln -s OUTSIDE/local .local", "rm .local && mv away .local"},
      {"root's backups/ and a file with two links in the data folder; the data folder replaced by a link to root's",
       [](const UserHome& user) {
         user.user_makes("mkdir -p .local/share/com.zorv.assistant");
         const auto data = user.home / ".local" / "share" / "com.zorv.assistant";
         fs::create_directories(data / "backups");
         write_file(data / "backups" / "3132.json", "{}");
         write_file(user.outside / "secret", "root's");
         ASSERT_EQ(::link((user.outside / "secret").c_str(), (data / "analytics-id").c_str()), 0);
         fs::create_directories(user.outside / "var" / "backups");
         write_file(user.outside / "var" / "backups" / "3132.json", "root's");
         write_file(user.outside / "var" / "analytics-id", "root's");
       },
       "mv .local/share/com.zorv.assistant away && ln -s OUTSIDE/var .local/share/com.zorv.assistant",
       "rm .local/share/com.zorv.assistant && mv away .local/share/com.zorv.assistant"},
  };
  for (const auto& c : cases) {
    for (const char* shell : {"/bin/sh", "bash"}) {
      SCOPED_TRACE(std::string(c.name) + ", run by " + shell);
      UserHome user;
      c.plant(user);
      test::past_this_second();
      const auto data = user.home / ".local" / "share" / "com.zorv.assistant";
      const auto refused = as_user(other, user.home, [&] { return claim_user_folders(data, {}); });
      ASSERT_FALSE(refused.has_value());
      const auto command = command_in(refused.error());
      ASSERT_FALSE(command.empty()) << refused.error();
      const auto outside = snapshot(user.outside);
      user.user_makes(with_outside(c.swap, user));
      run_as_root(command, shell);
      EXPECT_EQ(snapshot(user.outside), outside) << "what the link leads to was changed";
      user.user_makes(c.undo);
      run_as_root(command, shell);
      EXPECT_EQ(snapshot(user.outside), outside);
      const auto claimed = as_user(other, user.home, [&] { return claim_user_folders(data, {}); });
      EXPECT_TRUE(claimed.has_value()) << claimed.error();
      EXPECT_TRUE(UserHome::all_users(user.home));
    }
  }

  // A home in a folder of the user's, who could put a link to another file
  // system in the home's place above it: words, and no command.
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto home = dir / "mine" / "home";
  fs::create_directories(home / ".local" / "share");
  for (const auto& folder : {dir / "mine", home}) UserHome::give_to(folder, other);
  const auto refused = as_user(other, home, [&] { return claim_user_folders(home / ".local/share/zorv", {}); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "data folder " + (home / ".local/share/zorv").string() + ": " +
                                 (home / ".local/share").string() +
                                 " belongs to user root, not to user 4242, who runs the program; have root give it "
                                 "back to user 4242");
}

// Every entry under `folder` whose owner is not `uid`.
std::vector<std::string> not_of(const fs::path& folder, uid_t uid) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid != uid) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whatever the user links, moves or makes in the home between the advice and
// root's run, the command gives back only what the check found taken, each
// entry itself: a file of root's or of another user's hard-linked into a
// folder of the user's (the kernel's protected hard links let a user link any
// file they may read and write), a file of root's moved in out of a folder
// that anyone may write to, such a folder moved in with a file of root's in
// it, and a folder of the user's moved in from elsewhere in the home with a
// file of root's in it that the check never saw: each keeps its owner. Once
// the user has undone it, the next start comes up. In dash and in bash, and
// with 2,000 entries taken in one folder, on a terminal's line.
TEST(ClaimUserFolders, WhatTheUserLinksOrMovesInMeanwhileNeverChangesHands) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's and another user's files need root to be made";
  struct Case {
    const char* name;
    std::function<void(const UserHome& user, const fs::path& data)> plant;  // the user's, then root's
    const char* swap;  // then the user's change, in the home
    const char* undo;
    std::vector<std::string> (*kept)(const UserHome& user, const fs::path& data);  // in the home, not given
  };
  // Outside the home: root's and user 4243's files that anyone may write to,
  // and root's folder that anyone may write to (not sticky), holding a file
  // of root's that only root may read and a folder that anyone may write to
  // with a file of root's in it.
  const auto outside_files = [](const UserHome& user) {
    const auto& out = user.outside;
    write_file(out / "roots", "root's");
    write_file(out / "theirs", "4243's");
    fs::create_directories(out / "open" / "folder");
    write_file(out / "open" / "secret", "root's");
    write_file(out / "open" / "folder" / "inner", "root's");
    ::chmod((out / "roots").c_str(), 0666);
    ::chmod((out / "theirs").c_str(), 0666);
    ASSERT_EQ(::chown((out / "theirs").c_str(), 4243, 4243), 0);
    ::chmod((out / "open").c_str(), 0777);
    ::chmod((out / "open" / "secret").c_str(), 0600);
    ::chmod((out / "open" / "folder").c_str(), 0777);
  };
  const auto nothing_kept = [](const UserHome&, const fs::path&) { return std::vector<std::string>{}; };
  const std::vector<Case> cases{
      {"2,000 records of root's in the user's backups/; root's and another user's files linked in, root's file and "
       "folder moved in",
       [&](const UserHome& user, const fs::path& data) {
         user.user_makes("mkdir -p .local/share/com.zorv.assistant/backups");
         for (int i = 0; i < 2000; ++i) write_file(data / "backups" / ("serial-" + std::to_string(i) + ".json"), "{}");
         outside_files(user);
       },
       "ln OUTSIDE/roots DATA/backups/a && ln OUTSIDE/theirs DATA/backups/b && mv OUTSIDE/open/secret DATA/backups/c "
       "&& mv OUTSIDE/open/folder DATA/backups/d",
       "rm DATA/backups/a DATA/backups/b && mv DATA/backups/c OUTSIDE/open/secret && mv DATA/backups/d "
       "OUTSIDE/open/folder",
       nothing_kept},
      {"root's backups/ holding root's records and a folder of the user's, into which root's file is linked",
       [&](const UserHome& user, const fs::path& data) {
         user.user_makes("mkdir -p .local/share/com.zorv.assistant");
         fs::create_directories(data / "backups");
         write_file(data / "backups" / "3132.json", "{}");
         fs::create_directories(data / "backups" / "mine");
         UserHome::give_to(data / "backups" / "mine", other);
         write_file(data / "backups" / "mine" / "3133.json", "{}");
         outside_files(user);
       },
       "ln OUTSIDE/roots DATA/backups/mine/a", "rm DATA/backups/mine/a", nothing_kept},
      {"20 records of root's; a folder of the user's moved in from elsewhere in the home, with a file of root's that "
       "the check never saw",
       [&](const UserHome& user, const fs::path& data) {
         user.user_makes("mkdir -p .local/share/com.zorv.assistant/backups elsewhere");
         for (int i = 0; i < 20; ++i) write_file(data / "backups" / ("serial-" + std::to_string(i) + ".json"), "{}");
         write_file(user.home / "elsewhere" / "secret", "root's");
         ::chmod((user.home / "elsewhere" / "secret").c_str(), 0600);
         outside_files(user);
       },
       "mv elsewhere DATA/backups/", "mv DATA/backups/elsewhere .",
       [](const UserHome& user, const fs::path&) {
         return std::vector<std::string>{(user.home / "elsewhere" / "secret").string()};
       }},
  };
  const auto in_home = [](std::string command, const UserHome& user) {
    for (const auto& [word, path] : {std::pair{"OUTSIDE", user.outside.string()},
                                     std::pair{"DATA", std::string(".local/share/com.zorv.assistant")}}) {
      for (std::size_t at; (at = command.find(word)) != std::string::npos;) command.replace(at, std::strlen(word), path);
    }
    return command;
  };
  for (const auto& c : cases) {
    for (const char* shell : {"/bin/sh", "bash"}) {
      SCOPED_TRACE(std::string(c.name) + ", run by " + shell);
      UserHome user;
      const auto data = user.home / ".local" / "share" / "com.zorv.assistant";
      c.plant(user, data);
      test::past_this_second();
      const auto refused = as_user(other, user.home, [&] { return claim_user_folders(data, {}); });
      ASSERT_FALSE(refused.has_value());
      const auto command = command_in(refused.error());
      ASSERT_FALSE(command.empty()) << refused.error();
      EXPECT_LE(command.size(), 4096u);
      const auto outside = snapshot(user.outside);
      user.user_makes(in_home(c.swap, user));
      run_as_root(command, shell);
      user.user_makes(in_home(c.undo, user));
      EXPECT_EQ(snapshot(user.outside), outside) << "what was linked or moved in changed hands";
      EXPECT_EQ(not_of(user.home, other), c.kept(user, data));
      const auto claimed = as_user(other, user.home, [&] { return claim_user_folders(data, {}); });
      EXPECT_TRUE(claimed.has_value()) << claimed.error();
    }
  }
}

// This test's own mount table (and so its own user database, bind-mounted
// over the system's), which its children share and nothing else sees.
bool own_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A folder mounted in the home (a bind mount keeps its file system's device,
// so only the mount table tells) is no part of the home: a command from the
// home would give the user what is mounted there, another user's files
// among them. It gets words and no command.
TEST(ClaimUserFolders, AMountInTheHomeGetsWordsAndNoCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount needs root";
  if (!own_mount_namespace()) GTEST_SKIP() << "no mount namespace of the test's own here";
  struct Case {
    const char* name;
    const char* users;      // the user's folders, made in the home
    const char* taken;      // root's, in the home
    const char* mounted_on;
    std::function<std::string(const UserHome& user)> said;
  };
  const auto roots = [](const fs::path& p) {
    return p.string() + " belongs to user root, not to user 4242, who runs the program; ";
  };
  const auto mount_words = [](const fs::path& p) {
    return p.string() + " is on another file system than the home (a mount), which the command does not reach: "
                        "have root give back to user 4242 what in it is user 4242's own, or unmount it";
  };
  const std::vector<Case> cases{
      {"a folder of root's with another user's files mounted on the data folder", ".local/share/com.zorv.assistant",
       nullptr, ".local/share/com.zorv.assistant",
       [&](const UserHome& user) {
         const auto data = user.home / ".local/share/com.zorv.assistant";
         return "data folder " + data.string() + ": " + roots(data) + mount_words(data);
       }},
      {"a mount in a folder of root's in the home", ".local", ".local/share/mnt", ".local/share/mnt",
       [&](const UserHome& user) {
         const auto data = user.home / ".local/share/com.zorv.assistant";
         return "data folder " + data.string() + ": " + roots(user.home / ".local/share") +
                mount_words(user.home / ".local/share");
       }},
      {"a mount in a folder of root's in the data folder", ".local/share/com.zorv.assistant",
       ".local/share/com.zorv.assistant/backups/mnt", ".local/share/com.zorv.assistant/backups/mnt",
       [&](const UserHome& user) {
         const auto data = user.home / ".local/share/com.zorv.assistant";
         return "data folder " + data.string() + ": " + roots(data / "backups") +
                mount_words(data / "backups");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome user;
    user.user_makes(std::string("mkdir -p ") + c.users);
    if (c.taken != nullptr) fs::create_directories(user.home / c.taken);
    const auto mounted = user.outside / "mnt";
    fs::create_directories(mounted);
    ::chmod(mounted.c_str(), 0777);
    ASSERT_EQ(test::run_as(4243, "umask 0 && echo theirs > '" + (mounted / "theirs").string() + "'"), 0);
    ::chmod(mounted.c_str(), 0755);
    const auto point = user.home / c.mounted_on;
    ASSERT_EQ(::mount(mounted.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    const auto refused = as_user(other, user.home, [&] {
      return claim_user_folders(user.home / ".local/share/com.zorv.assistant", {});
    });
    ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.said(user));
    EXPECT_EQ(mode_of(mounted / "theirs"), 0666u);
  }
}

// A `..` is taken as the system takes it, after the link before it: the
// folder checked is the folder that the journal and the web view's data
// would go into.
TEST(ClaimUserFolders, ADotDotAfterALinkIsTakenAsTheSystemTakesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folders need root to be made";
  UserHome user;
  // XDG_DATA_HOME ~/lnk/.., with ~/lnk the user's link into another user's
  // folder that everyone may write to.
  const auto theirs = user.dir / "theirs";
  fs::create_directories(theirs / "sub");
  ::chmod(theirs.c_str(), 0777);
  ASSERT_EQ(::chown(theirs.c_str(), 4243, 4243), 0);
  ASSERT_EQ(::chown((theirs / "sub").c_str(), 4243, 4243), 0);
  user.user_makes("ln -s '" + (theirs / "sub").string() + "' lnk");
  const auto data = user.home / "lnk" / ".." / "com.zorv.assistant";
  const auto refused = as_user(other, user.home, [&] { return claim_user_folders(data, {}); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "data folder " + data.string() + ": " + (theirs / "sub").string() + ", where " +
                                 (user.home / "lnk").string() + " leads, is in " + theirs.string() +
                                 ", where another user may rename it away and put a folder of their own in its "
                                 "place; use a folder that no other user may write to");
  EXPECT_FALSE(fs::exists(theirs / "com.zorv.assistant"));
  EXPECT_FALSE(fs::exists(user.home / "com.zorv.assistant"));

  // Root with HOME a folder of root's, x/.., where x is a link into the
  // user's home: the start is the user's.
  const auto roots = user.dir / "roots";
  fs::create_directories(roots);
  user.user_makes("mkdir sub");
  fs::create_symlink(user.home / "sub", roots / "x");
  const auto home = roots / "x" / "..";
  const auto root_data = home / ".local" / "share" / "com.zorv.assistant";
  const char* before = std::getenv("HOME");
  const std::string was = before != nullptr ? before : "";
  ::setenv("HOME", home.c_str(), 1);
  const auto as_root = claim_user_folders(root_data, {{"cache folder", "缓存文件夹", home / ".cache"}});
  ::setenv("HOME", was.c_str(), 1);
  ASSERT_FALSE(as_root.has_value());
  EXPECT_NE(as_root.error().find("belongs to user 4242, not to user root, who runs the program; start the program "
                                 "as user 4242"),
            std::string::npos)
      << as_root.error();
  EXPECT_EQ(snapshot(user.home).size(), 2u) << "made something in the user's home";
}

// The ACL of a folder as the kernel keeps it: user, group and other, a named
// user with rwx, and the mask.
bool set_access_acl(const fs::path& folder, uid_t named_user, unsigned mask) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const Entry entries[] = {{0x01, 7, ~0u}, {0x02, 7, named_user}, {0x04, 5, ~0u}, {0x10, static_cast<std::uint16_t>(mask), ~0u}, {0x20, 5, ~0u}};
  std::string value(4, '\0');
  const std::uint32_t version = 2;
  std::memcpy(value.data(), &version, 4);
  for (const auto& e : entries) {
    char bytes[8];
    std::memcpy(bytes, &e.tag, 2);
    std::memcpy(bytes + 2, &e.perm, 2);
    std::memcpy(bytes + 4, &e.id, 4);
    value.append(bytes, 8);
  }
  return ::setxattr(folder.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

// Who else may write to a folder on the way is judged by everything that lets
// them: a group counts as the user's own only when no other user is in it,
// by its member list or as their primary group; a folder whose ACL lets
// another user write is one that others may write to. The user database is
// the test's own (bind-mounted over the system's in a mount namespace of the
// test's): alice (4242) with her private group, and in some cases bob (4243),
// whose primary group is alice's or who is listed in a second entry of her
// group's id. And what must still start does.
TEST(ClaimUserFolders, GroupsAndAclsCountEveryoneWhoMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folders need root to be made";
  if (!own_mount_namespace()) GTEST_SKIP() << "no mount namespace of the test's own here";
  test::TempDir database;
  const auto passwd = database / "passwd";
  const auto group = database / "group";
  write_file(passwd, "");
  write_file(group, "root:x:0:\nalice:x:4242:\n");
  // The system's database is back for the tests after this one, whatever
  // this one ends with.
  struct Unmount {
    ~Unmount() {
      for (const char* system : {"/etc/passwd", "/etc/group"}) static_cast<void>(::umount2(system, MNT_DETACH));
    }
  } unmount;
  for (const auto& [file, system] : {std::pair{passwd, "/etc/passwd"}, std::pair{group, "/etc/group"}}) {
    ASSERT_EQ(::mount(file.c_str(), system, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  }
  const std::string users = "root:x:0:0:root:/root:/bin/sh\nalice:x:4242:4242::/home/alice:/bin/sh\n";
  struct Case {
    const char* name;
    bool bob;                                        // bob's primary group is alice's
    std::function<fs::path(const UserHome& user)> make;  // as root, after alice's ~/.local/share; the data folder
    std::function<std::optional<std::string>(const UserHome& user)> said;  // nullopt: it starts
    fs::path (*home)(const UserHome& user) = nullptr;                       // HOME, if not the home
    const char* more_groups = "";                                            // further lines of the group file
  };
  const auto data_of = [](const UserHome& user) { return user.home / ".local" / "share" / "com.zorv.assistant"; };
  const auto group_writable = [](const UserHome& user) {
    for (const auto& f : {user.home, user.home / ".local", user.home / ".local" / "share"}) {
      ::chmod(f.c_str(), 0775);
    }
  };
  const auto group_writable_data = [&](const UserHome& user) {
    group_writable(user);
    return data_of(user);
  };
  const auto starts = [](const UserHome&) { return std::optional<std::string>(); };
  // Another user may rename ~/.local away.
  const auto local_renamable = [](const UserHome& user) {
    return std::optional<std::string>(
        "data folder " + (user.home / ".local/share/com.zorv.assistant").string() + ": " +
        (user.home / ".local").string() + " is in " + user.home.string() +
        ", where another user may rename it away and put a folder of their own in its place; use a folder that "
        "no other user may write to");
  };
  // The data folder as alice's link to her folder on another disk.
  const auto linked_to_disk = [&](const UserHome& user) {
    user.user_makes("mkdir '" + (user.dir / "disk").string() + "/zorv' && ln -s '" +
                    (user.dir / "disk" / "zorv").string() + "' .local/share/com.zorv.assistant");
    return data_of(user);
  };
  const std::vector<Case> cases{
      {"a home made under umask 002, alice's group her own", false,
       group_writable_data, starts},
      {"the same, with bob in alice's group as his primary group", true,
       group_writable_data, local_renamable},
      {"the same, with a second entry of alice's group id (an alias) that lists bob", false,
       group_writable_data, local_renamable, nullptr, "alias:x:4242:bob\n"},
      {"~/.local/share with an ACL entry that lets bob write", false,
       [&](const UserHome& user) {
         EXPECT_TRUE(set_access_acl(user.home / ".local" / "share", 4243, 7)) << std::strerror(errno);
         return data_of(user);
       },
       [](const UserHome& user) {
         return std::optional<std::string>(
             "data folder " + (user.home / ".local/share/com.zorv.assistant").string() + ": " +
             (user.home / ".local/share/com.zorv.assistant").string() + " is in " +
             (user.home / ".local/share").string() +
             ", where another user may rename it away and put a folder of their own in its place; use a folder "
             "that no other user may write to");
       }},
      {"~/.local/share with an ACL entry for bob whose mask takes writing away", false,
       [&](const UserHome& user) {
         EXPECT_TRUE(set_access_acl(user.home / ".local" / "share", 4243, 5)) << std::strerror(errno);
         return data_of(user);
       },
       starts},
      {"the data folder alice's link, in her group-writable ~/.local/share, to her folder on another disk", false,
       [&](const UserHome& user) {
         group_writable(user);
         return linked_to_disk(user);
       },
       starts},
      {"the data folder alice's link, in her 0700 ~/.local/share, to her folder on another disk", false,
       [&](const UserHome& user) {
         ::chmod((user.home / ".local" / "share").c_str(), 0700);
         return linked_to_disk(user);
       },
       starts},
      {"XDG_DATA_HOME through a link inside the home", false,
       [&](const UserHome& user) {
         user.user_makes("mkdir -p dotfiles/share && ln -s dotfiles/share share-link");
         return user.home / "share-link" / "com.zorv.assistant";
       },
       starts},
      {"a home reached through a link", false,
       [&](const UserHome& user) {
         fs::create_symlink(user.home, user.dir / "home-link");
         return user.dir / "home-link" / ".local" / "share" / "com.zorv.assistant";
       },
       starts, [](const UserHome& user) { return user.dir / "home-link"; }},
      {"40 links, one behind the other", false,
       [&](const UserHome& user) {
         std::string chain = "ln -s .local/share l40";
         for (int i = 39; i >= 1; --i) chain += " && ln -s l" + std::to_string(i + 1) + " l" + std::to_string(i);
         user.user_makes(chain);
         return user.home / "l1" / "com.zorv.assistant";
       },
       starts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(passwd, users + (c.bob ? "bob:x:4243:4242::/home/bob:/bin/sh\n" : ""));
    write_file(group, std::string("root:x:0:\nalice:x:4242:\n") + c.more_groups);
    UserHome user;
    fs::create_directories(user.dir / "disk");
    UserHome::give_to(user.dir / "disk", other);
    user.user_makes("mkdir -p .local/share");
    const auto data = c.make(user);
    const auto home = c.home != nullptr ? c.home(user) : user.home;
    const auto claimed = as_user(other, home, [&] { return claim_user_folders(data, {}); });
    const auto said = c.said(user);
    if (!said) {
      EXPECT_TRUE(claimed.has_value()) << claimed.error();
    } else if (claimed.has_value()) {
      ADD_FAILURE() << "started";
    } else {
      EXPECT_EQ(claimed.error(), *said);
    }
  }
  // Root with its own HOME starts as before.
  test::TempDir roots_home;
  const char* before = std::getenv("HOME");
  const std::string was = before != nullptr ? before : "";
  ::setenv("HOME", roots_home.path().c_str(), 1);
  const auto as_root = claim_user_folders(roots_home / ".local" / "share" / "com.zorv.assistant",
                                          {{"cache folder", "缓存文件夹", roots_home / ".cache"}});
  ::setenv("HOME", was.c_str(), 1);
  EXPECT_TRUE(as_root.has_value()) << as_root.error();
}

}  // namespace
}  // namespace zorv::platform
