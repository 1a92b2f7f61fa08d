// A start that cannot go on, as the person who started it sees it: started
// as root with a user's environment (sudo -E), the program takes none of the
// user's folders, and says why on standard error and in a message window.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/polling.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "window/harness.hpp"
#include "window/native_windows.hpp"

namespace zorv::window_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* cannot_start = "无法启动 ZORV助手";

// Every entry under `folder` with its owner and mode.
std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    out.push_back(e.path().string() + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777));
  }
  return out;
}

std::size_t refusal_folders() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/tmp")) n += e.path().filename().string().starts_with("zorv-assistant-refusal-");
  return n;
}

TEST(RefusedStart, AsRootWithAUsersEnvironmentNothingOfTheUsersIsTakenAndTheWindowSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "a user's home of another user needs root to be made (setpriv)";
  RunDirs dirs;
  const auto home = dirs.root / "home";
  const auto runtime = dirs.root / "run-user";
  ::chmod(dirs.root.c_str(), 0711);  // the user gets to their home in it
  fs::create_directories(home);
  fs::create_directories(runtime);
  ASSERT_EQ(::chown(home.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown(runtime.c_str(), 4242, 4242), 0);
  ::chmod(runtime.c_str(), 0700);
  // A user's home as a desktop leaves it, adb's keys included.
  ASSERT_EQ(test::run_as(4242, "cd '" + home.string() + "' && mkdir -p .local/share .cache/fontconfig .config .android"
                                                        " && echo key > .android/adbkey"),
            0);
  const auto users = [&] {
    auto all = tree_of(home);
    for (auto& entry : tree_of(runtime)) all.push_back(std::move(entry));
    return all;
  };
  const auto before = users();
  const auto scratch_before = refusal_folders();
  // What sudo -E keeps: the user's HOME, runtime folder and display.
  std::map<std::string, std::optional<std::string>> user_env{{"HOME", home.string()},
                                                             {"XDG_RUNTIME_DIR", runtime.string()},
                                                             {"XDG_DATA_HOME", std::nullopt},
                                                             {"XDG_CACHE_HOME", std::nullopt}};
  const auto owned = [&](const fs::path& folder) {
    return folder.string() + " belongs to user 4242, not to user root, who runs the program; start the program as "
                             "user 4242";
  };
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;  // on top of the user's
    std::string words;
  };
  // The user's HOME is named first, with each folder in it that the program would write in.
  const std::vector<Case> cases{
      {"the data folder", {},
       "HOME " + home.string() + ", data folder " + (home / ".local/share/com.zorv.assistant").string() +
           ", cache folder " + (home / ".cache").string() + ", adb's folder " + (home / ".android").string() + ": " +
           owned(home)},
      // Root's own data and cache folders, the user's HOME: adb would write its keys there.
      {"adb's folder",
       {{"XDG_DATA_HOME", dirs.data_home.string()}, {"XDG_CACHE_HOME", (dirs.root / "cache").string()}},
       "HOME " + home.string() + ", adb's folder " + (home / ".android").string() + ": " + owned(home)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = user_env;
    for (const auto& [name, value] : c.env) env[name] = value;
    const auto run = run_program(dirs, {}, env);
    ASSERT_TRUE(run.exit_code.has_value()) << "the program did not end: " << run.standard_error;
    EXPECT_EQ(*run.exit_code, 101) << run.standard_error;
    EXPECT_EQ(run.standard_error, std::string(cannot_start) + ": " + c.words + "\n");
    ASSERT_TRUE(run.refusal_window.has_value()) << "no message window";
    EXPECT_EQ(run.refusal_window->title, cannot_start);
    EXPECT_EQ(run.refusal_window->lines, std::vector<std::string>{c.words});
    EXPECT_EQ(users(), before);
    EXPECT_FALSE(fs::exists(dirs.data_dir())) << "the start went as far as the data folder";
  }
  // Asked to end while the window is up (a logout), it ends as a refused start.
  {
    auto program = Program::start(dirs, {}, user_env);
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(test::eventually([&] { return !windows_of((*program)->pid()).empty(); }, std::chrono::seconds(15)))
        << (*program)->output();
    ASSERT_EQ(::kill((*program)->pid(), SIGTERM), 0);
    EXPECT_EQ((*program)->wait(std::chrono::seconds(15)), std::optional<int>(101)) << (*program)->output();
  }
  EXPECT_EQ(refusal_folders(), scratch_before) << "the window's own folder was left in /tmp";

  // Without a display only the line is said, and the process ends at once.
  auto env = user_env;
  env["DISPLAY"] = std::nullopt;
  const auto run = run_program(dirs, {}, env);
  ASSERT_TRUE(run.exit_code.has_value()) << "the program did not end: " << run.standard_error;
  EXPECT_EQ(*run.exit_code, 101);
  EXPECT_FALSE(run.refusal_window.has_value());
  EXPECT_EQ(run.standard_error, std::string(cannot_start) + ": " + cases[0].words + "\n");
  EXPECT_EQ(users(), before);
}

}  // namespace
}  // namespace zorv::window_test
