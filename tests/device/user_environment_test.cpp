// The environment that the start leaves to the libraries and the children:
// the XDG base folders that are no absolute path are dropped, and a HOME that
// is no folder of the user's own refuses the start, saying what to set
// instead. A user other than root runs in a child process through setresuid,
// so those cases need root.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/paths.hpp"
#include "platform/user_folders.hpp"
#include "support/temp_dir.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* base_folders[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                        "XDG_RUNTIME_DIR"};

// The environment's `names` as they were, back when it goes.
class KeptEnvironment {
 public:
  template <typename Names>
  explicit KeptEnvironment(const Names& names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      kept_.push_back({name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
    }
  }
  ~KeptEnvironment() {
    for (const auto& [name, value] : kept_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> kept_;
};

TEST(BaseFolders, OnlyAnAbsolutePathStaysInTheEnvironment) {
  const KeptEnvironment kept(base_folders);
  for (const char* value : {"", "relcache", "./cache", "~/cache", "/home/user/.cache"}) {
    SCOPED_TRACE(value);
    for (const char* name : base_folders) ::setenv(name, value, 1);
    drop_relative_base_folders();
    for (const char* name : base_folders) {
      const char* now = std::getenv(name);
      if (*value == '/') {
        EXPECT_STREQ(now, value) << name;
      } else {
        EXPECT_EQ(now, nullptr) << name;
      }
    }
  }
}

// What claim_user_folders says run as `uid` with HOME `home` (nullopt:
// unset), for the folders that the program has in it (the data folder, the
// cache folder, adb's), in English or in Chinese; empty when it goes on. In a
// child process, so that the test's own stays root.
std::string claimed_as(uid_t uid, const std::optional<std::string>& home, bool chinese = false) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (home) {
      ::setenv("HOME", home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "LANGUAGE", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
    ::setenv("LANG", chinese ? "zh_CN.UTF-8" : "C.UTF-8", 1);
    std::string said = "-";
    const bool as_user = uid == 0 || (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
                                      ::setresuid(uid, uid, uid) == 0);
    if (as_user) {
      const auto data = user_data_dir();
      std::vector<FolderToWrite> others;
      if (auto cache = user_cache_dir()) others.push_back({"cache folder", "缓存文件夹", *cache});
      if (auto adb = adb_user_dir()) others.push_back({"adb's folder", "adb 的文件夹", *adb});
      const auto claimed =
          claim_user_folders(data ? std::optional(*data / "com.zorv.assistant") : std::nullopt, others);
      said = claimed ? "" : claimed.error();
    }
    const auto written = ::write(out[1], said.data(), said.size());
    ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string said;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd readable{out[0], POLLIN, 0};
    if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) != 1) {
      said = "the child did not answer";
      ::kill(child, SIGKILL);
      break;
    }
    char buffer[4096];
    const auto n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return "the child did not end";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || said == "-") return "the child could not run as the user";
  return said;
}

// HOME unset, empty, relative, missing, no folder, or (run as a user other
// than root) not the user's: the line names HOME alone, never the folders
// above it, and says what to set it to. Root's HOME of its own, even /, and a
// user's own HOME go on.
TEST(UserHome, AHomeThatIsNoFolderOfTheUsersOwnIsRefusedWithWhatToSet) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root to be run (setresuid)";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto users_home = dir / "user";  // user 4242's, who has no account
  const auto file = dir / "file";
  const auto theirs = dir / "theirs";  // user 4243's
  fs::create_directories(users_home);
  fs::create_directories(theirs);
  test::write_file(file, "");
  ASSERT_EQ(::chown(users_home.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 4243, 4243), 0);
  const std::string set_home = "; set HOME to a folder of user 4242's own";
  const passwd* root = ::getpwuid(0);
  struct stat st{};
  ASSERT_TRUE(root != nullptr && ::stat(root->pw_dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0)
      << "root has no home of its own in the user database";
  const std::string roots_home = root->pw_dir;
  struct Case {
    const char* name;
    uid_t uid;
    std::optional<std::string> home;
    std::string said;  // empty: the start goes on
    bool chinese = false;
  };
  const std::vector<Case> cases{
      {"unset", 4242, std::nullopt, "HOME is not set" + set_home},
      {"empty", 4242, "", "HOME is empty" + set_home},
      {"relative", 4242, "user", "HOME user is not an absolute path" + set_home},
      {"a service account's", 4242, "/nonexistent", "HOME /nonexistent does not exist" + set_home},
      {"missing, with a line separator and a zero-width space", 4242, "/nonexistent\xe2\x80\xa8\xe2\x80\x8b",
       "HOME $'/nonexistent\\342\\200\\250\\342\\200\\213' does not exist" + set_home},
      {"a file", 4242, file.string(), "HOME " + file.string() + " is not a folder" + set_home},
      {"/", 4242, "/", "HOME / belongs to user root, not to user 4242, who runs the program" + set_home},
      {"another user's", 4242, theirs.string(),
       "HOME " + theirs.string() + " belongs to user 4243, not to user 4242, who runs the program" + set_home},
      {"in Chinese", 4242, "/nonexistent",
       "主目录 HOME /nonexistent 不存在；请把 HOME 设为用户 4242 自己的文件夹", true},
      {"root's, missing: the user database's home is offered", 0, "/nonexistent",
       "HOME /nonexistent does not exist; set HOME to " + roots_home +
           ", the home of user root in the user database, or another folder of user root's own"},
      {"the user's own", 4242, users_home.string(), ""},
      {"root's own /", 0, "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claimed_as(c.uid, c.home, c.chinese), c.said);
  }
}

}  // namespace
}  // namespace zorv::platform
