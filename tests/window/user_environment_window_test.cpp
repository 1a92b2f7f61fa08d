// The environment that the program's libraries and children read is the one
// that the start checked: a relative XDG folder is dropped before anyone reads
// it, a cache folder shared by everyone gives way to a folder of the program's
// own, and a HOME that is none of the user's refuses the start.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/polling.hpp"
#include "support/processes.hpp"
#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every entry under `folder`.
std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) out.push_back(e.path());
  return out;
}

// The page drawn makes the graphics library write its shader cache in the
// cache folder: each start waits for it where the checked cache folder is,
// and then nothing of it may be anywhere else.
TEST(UserEnvironment, TheGraphicsLibraryWritesItsCacheOnlyInTheCheckedCacheFolder) {
  struct Case {
    const char* name;
    std::string cache_home;  // XDG_CACHE_HOME
    fs::path cache;          // where the libraries' cache must be
    bool as_root;            // another user's folder is made (setpriv)
  };
  RunDirs dirs;
  ::chmod(dirs.root.c_str(), 0711);  // user 4242 gets to the shared folder in it
  const auto home = dirs.root / "home";
  const auto shared = dirs.root / "shared";  // a cache folder as /tmp is
  fs::create_directories(home);
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  // Another user made the library's folder first, for anyone to write in.
  const auto theirs = shared / "mesa_shader_cache";
  if (::geteuid() == 0) {
    ASSERT_EQ(test::run_as(4242, "mkdir -m 0777 '" + theirs.string() + "'"), 0);
  }
  dirs.working_dir = dirs.root / "working";
  fs::create_directories(dirs.working_dir);
  const std::vector<Case> cases{
      {"a relative XDG_CACHE_HOME: ignored, so ~/.cache", "relcache", home / ".cache", false},
      {"XDG_CACHE_HOME shared by everyone: the program's own folder in it", shared.string(),
       shared / "com.zorv.assistant.cache", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_root && ::geteuid() != 0) continue;
    auto program = Program::start(dirs, {}, {{"HOME", home.string()}, {"XDG_CACHE_HOME", c.cache_home}});
    ASSERT_TRUE(program) << program.error();
    const bool written = test::eventually([&] { return fs::exists(c.cache / "mesa_shader_cache"); }, 30s);
    ASSERT_EQ(::kill((*program)->pid(), SIGTERM), 0);
    EXPECT_EQ((*program)->wait(15s), std::optional<int>(0)) << (*program)->output();
    EXPECT_EQ(entries_of(dirs.working_dir), std::vector<fs::path>{}) << "written relative to the working folder";
    EXPECT_EQ(entries_of(theirs), std::vector<fs::path>{}) << "the other user's folder was used";
    EXPECT_TRUE(written) << "no shader cache in " << c.cache << ": " << (*program)->output();
    struct stat st{};
    EXPECT_EQ(::stat(c.cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 077, 0u) << "others may look into the cache folder";
  }
}

// A HOME that is no folder of the user's own: the start says so and what to
// set instead, ends with 101 and makes nothing (a start from the desktop's
// menu shows the same words in its message window).
TEST(UserEnvironment, AHomeThatIsNoneOfTheUsersRefusesTheStartWithWhatToSet) {
  const passwd* me = ::getpwuid(::geteuid());
  struct stat own{};
  if (me == nullptr || me->pw_dir == nullptr || ::stat(me->pw_dir, &own) != 0 || !S_ISDIR(own.st_mode) ||
      own.st_uid != ::geteuid()) {
    GTEST_SKIP() << "the running user has no home of their own in the user database";
  }
  const std::string user = "user " + std::string(me->pw_name);
  const std::string advice = std::string("; set HOME to ") + me->pw_dir + ", the home of " + user +
                             " in the user database, or another folder of " + user + "'s own";
  RunDirs dirs;
  dirs.working_dir = dirs.root / "working";
  fs::create_directories(dirs.working_dir);
  const auto missing = dirs.root / "nonexistent";  // as a service account's
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    bool display;
    std::string said;
  };
  // Without XDG_DATA_HOME, the data folder too is HOME's.
  const std::vector<Case> cases{
      {"empty", {{"HOME", ""}, {"XDG_DATA_HOME", std::nullopt}}, true, "HOME is empty"},
      {"unset", {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}}, false, "HOME is not set"},
      {"relative", {{"HOME", "home"}, {"XDG_DATA_HOME", std::nullopt}}, false, "HOME home is not an absolute path"},
      {"missing", {{"HOME", missing.string()}}, false, "HOME " + missing.string() + " does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = in_locale("C.UTF-8");
    env["XDG_CACHE_HOME"] = std::nullopt;
    if (!c.display) env["DISPLAY"] = std::nullopt;
    for (const auto& [name, value] : c.env) env[name] = value;
    const auto run = run_program(dirs, {}, env);
    ASSERT_TRUE(run.exit_code.has_value()) << "the program did not end: " << run.standard_error;
    EXPECT_EQ(*run.exit_code, 101) << run.standard_error;
    EXPECT_EQ(run.standard_error, "无法启动 ZORV助手: " + c.said + advice + "\n");
    if (c.display) {
      ASSERT_TRUE(run.refusal_window.has_value()) << "no message window";
      EXPECT_EQ(run.refusal_window->lines,
                (std::vector<std::string>{"Cannot start ZORV Assistant", c.said + advice}));
    }
    for (const auto& folder : {dirs.working_dir, dirs.data_home, dirs.runtime_dir}) {
      EXPECT_EQ(entries_of(folder), std::vector<fs::path>{}) << "written in " << folder;
    }
    EXPECT_FALSE(fs::exists(missing));
  }
}

}  // namespace
}  // namespace zorv::window_test
