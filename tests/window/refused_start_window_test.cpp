// A start that cannot go on, as the person who started it sees it: started
// as root with a user's environment (sudo -E), the program takes none of the
// user's folders, and says why on standard error and in a message window.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <functional>
#include <optional>
#include <set>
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
using namespace std::chrono_literals;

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

// The message windows' own folders in /tmp.
std::set<fs::path> refusal_folders() {
  std::set<fs::path> out;
  for (const auto& e : fs::directory_iterator("/tmp")) {
    if (e.path().filename().string().starts_with("zorv-assistant-refusal-")) out.insert(e.path());
  }
  return out;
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
  auto user_env = in_locale("C.UTF-8");
  user_env.insert({{"HOME", home.string()},
                   {"XDG_RUNTIME_DIR", runtime.string()},
                   {"XDG_DATA_HOME", std::nullopt},
                   {"XDG_CACHE_HOME", std::nullopt}});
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
    EXPECT_EQ(run.refusal_window->lines, (std::vector<std::string>{"Cannot start ZORV Assistant", c.words}));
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

using End = std::function<bool(pid_t, const NativeWindow&)>;

// A refused start whose words end with a command: the data folder, in the
// home, holds an entry of another user's, and the command gives it back.
class RefusedStartWithACommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "an entry of another user's needs root to be made";
    fs::create_directories(data / "backups");
    ASSERT_EQ(::chown((data / "backups").c_str(), 4242, 4242), 0);
  }

  // Starts the program in `locale`, reads its message window and ends it by
  // `end`. The process ends with 101 and one line on standard error, nothing
  // more: the words, then the command after a space. The window shows
  // `heading`, the same words, and the command on a line of its own; it has
  // a folder of its own, gone once the process has ended.
  // The words are kept in `words_said`.
  void start_and_end(const std::map<std::string, std::optional<std::string>>& locale, const End& end,
                     const std::string& heading) {
    const auto scratch_before = refusal_folders();
    auto env = locale;
    env["HOME"] = dirs.root.string();
    auto program = Program::start(dirs, {}, env);
    ASSERT_TRUE(program) << program.error();
    const pid_t pid = (*program)->pid();
    std::optional<NativeWindow> window;
    ASSERT_TRUE(test::eventually(
        [&] {
          for (const auto& w : windows_of(pid)) {
            if (w.title == cannot_start) window = w;
          }
          return window.has_value();
        },
        15s))
        << "no message window: " << (*program)->output();
    const auto lines = read_refusal_window(*window).lines;
    EXPECT_NE(refusal_folders(), scratch_before) << "the window has no folder of its own";
    ASSERT_TRUE(end(pid, *window));
    EXPECT_EQ((*program)->wait(15s), std::optional<int>(101));
    EXPECT_EQ(refusal_folders(), scratch_before) << "the window's own folder was left in /tmp";
    // The line begins the same in every locale; its words are the producer's.
    // The command is the last thing on it, after a space.
    const std::string output = (*program)->output();
    const std::string begins = std::string(cannot_start) + ": ";
    const auto at = output.rfind(" " + command_begins());
    ASSERT_TRUE(output.starts_with(begins) && output.ends_with("' sh {} \\;\n") && at != std::string::npos &&
                at > begins.size())
        << output;
    const std::string words = output.substr(begins.size(), at - begins.size());
    const std::string command = output.substr(at + 1, output.size() - at - 2);
    EXPECT_EQ(words.find('\n'), std::string::npos) << "more than one line: " << output;
    EXPECT_EQ(command.find('\n'), std::string::npos) << "more than one line: " << output;
    EXPECT_EQ(lines, (std::vector<std::string>{heading, words, command}));
    words_said = words;
  }

  RunDirs dirs;
  std::string words_said;
  const fs::path data = dirs.data_dir();
  // The data folder, root's own, walked from the home (this run's, root's
  // own), where it is found by its inode.
  std::string command_begins() const {
    struct stat st{};
    EXPECT_EQ(::lstat(data.c_str(), &st), 0);
    return "find " + dirs.root.string() + " -xdev -uid 0 -inum " + std::to_string(st.st_ino) + " -execdir sh -c '";
  }
};

End keys(std::vector<std::string> typed) {
  return [typed](pid_t, const NativeWindow& window) { return type_keys(window, typed); };
}

// Every way the message window goes (its button, Escape, the window
// manager's close, one exit signal or several back to back while it shows)
// ends the process with 101: nothing on standard error but the line, and the
// window's own folder removed.
TEST_F(RefusedStartWithACommand, EveryWayOfEndingTheWindowEndsWith101AndSaysNothingButTheLine) {
  const auto signals = [](std::vector<int> sent) -> End {
    return [sent](pid_t pid, const NativeWindow&) {
      for (const int sig : sent) {
        if (::kill(pid, sig) != 0) return false;
      }
      return true;
    };
  };
  const struct {
    const char* name;
    End end;
  } ways[] = {
      {"OK (Return)", keys({"Return"})},
      {"Escape", keys({"Escape"})},
      {"the window manager's close", [](pid_t, const NativeWindow& window) { return ask_to_close(window); }},
      {"SIGTERM", signals({SIGTERM})},
      {"SIGTERM and SIGHUP back to back", signals({SIGTERM, SIGHUP})},
      {"SIGINT, SIGHUP and SIGTERM back to back", signals({SIGINT, SIGHUP, SIGTERM})},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    start_and_end(in_locale("C.UTF-8"), way.end, "Cannot start ZORV Assistant");
    if (HasFatalFailure()) return;
  }
}

// The window and the line speak the locale's language, as the page does; the
// window's title, the beginning of the line, paths and the command stay as
// they are.
TEST_F(RefusedStartWithACommand, InAChineseLocaleTheHeadingAndTheWordsAreChinese) {
  const auto chinese = in_chinese_locale();
  if (!chinese) GTEST_SKIP() << "zh_CN.UTF-8 is neither installed here nor can be built (localedef)";
  start_and_end(*chinese, keys({"Return"}), cannot_start);
  EXPECT_EQ(words_said, "数据文件夹 " + data.string() + "：" + (data / "backups").string() +
                            " 属于用户 4242，而不是运行本程序的用户 root；要归还它，请以 root 身份运行：");
}

}  // namespace
}  // namespace zorv::window_test
