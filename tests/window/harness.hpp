// Window-test harness: runs the real program in its real window under Xvfb,
// driven by WebKitWebDriver, with a data folder and an instance folder of its
// own, and calls the page's bridge (window.__ZORV_IPC__.invoke) through the
// session. See README.md.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::window_test {

// The build folder (where zorv-assistant lies) and the program in it.
std::filesystem::path build_dir();
std::filesystem::path program_path();

// An Xvfb server for this test process (started on first use).
const std::string& display();

// Fresh per-run folders: XDG_DATA_HOME and XDG_RUNTIME_DIR (mode 0700), and
// an adb server port of the run's own (ANDROID_ADB_SERVER_PORT), so that the
// server a real adb starts for the program is the run's and no other's.
// The destructor ends every process still running with these folders: the
// program, and the adb server that its adb left behind.
struct RunDirs {
  RunDirs();
  ~RunDirs();
  RunDirs(const RunDirs&) = delete;
  RunDirs& operator=(const RunDirs&) = delete;
  std::filesystem::path root;
  std::filesystem::path data_home;
  std::filesystem::path runtime_dir;
  int adb_port = 0;
  // The program that runs with these folders (default: the build's).
  std::filesystem::path program = program_path();
  // The folder that run_program and Program::start start it in (default,
  // empty: the test's own).
  std::filesystem::path working_dir;
  // data_home / com.zorv.assistant
  std::filesystem::path data_dir() const;
  // The journal's lines (empty when the file is missing).
  std::vector<nlohmann::json> journal() const;
  // Every running process started with these folders in its environment,
  // whatever its program.
  std::vector<pid_t> processes() const;
};

struct LaunchOptions {
  std::vector<std::string> args;  // after --automation
  // Environment changes for the program: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
  // Defaults: ANALYTICS_OFF is removed so that the program's defaults apply.
  std::chrono::milliseconds start_timeout{30000};
  // "host:port" of the inspector server of a program that runs already (its
  // WEBKIT_INSPECTOR_SERVER): the session attaches to it instead of starting one.
  std::optional<std::string> attach_to;
  // False: launch() returns as soon as the session has the window, before
  // the page has loaded or its bridge has answered.
  bool wait_for_page = true;
};

struct Reply {
  bool ok = false;  // resolved (true) or rejected
  nlohmann::json value;
};

class Session {
 public:
  // Starts WebKitWebDriver and the program in a session. `dirs` must outlive the session.
  static std::expected<std::unique_ptr<Session>, std::string> launch(const RunDirs& dirs,
                                                                     const LaunchOptions& options = {});
  ~Session();  // ends the session and makes sure the program is gone

  // Calls window.__ZORV_IPC__.invoke(name, args) and waits for it to settle.
  Reply invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
               std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  // Runs a script in the page (its arguments as arguments[0..]); the value it returns.
  nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // Runs an async script: it calls arguments[arguments.length - 1](value) when done.
  nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array(),
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

  // Starts recording deliveries of `event` to this window (a bridge listener
  // beside the page's own); events() reads what came so far.
  Reply listen(const std::string& event);
  std::vector<nlohmann::json> events(const std::string& event);

  // Saves a PNG screenshot of the page to `build_dir()/window-screenshots/<name>.png`.
  std::filesystem::path screenshot(const std::string& name);

  // Closes window `main` the way a user would; the program then exits. A
  // close that WebKitWebDriver refuses while the program runs on throws,
  // but for one refused because the driver dropped the session when the
  // page's web process ended: the window is then closed through a new
  // session attached to the program.
  void close_window();
  // Waits for the program to end; false on timeout.
  bool wait_for_exit(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

  // The program's process id (found by its instance folder).
  pid_t program_pid() const { return program_pid_; }
  // Milliseconds from the session request to the first bridge answer.
  double launch_to_first_answer_ms() const { return first_answer_ms_; }

  // Raw WebDriver call: method, path below /session/<id> (or "" for the session itself), body.
  std::expected<nlohmann::json, std::string> webdriver(const std::string& method, const std::string& path,
                                                       const nlohmann::json& body = nullptr);

 private:
  Session() = default;
  // The last lines that the driver and the program it started printed, for a
  // failed call's message.
  std::string driver_output() const;
  const RunDirs* dirs_ = nullptr;
  pid_t driver_pid_ = -1;
  pid_t program_pid_ = -1;
  int port_ = 0;
  std::string session_id_;
  double first_answer_ms_ = -1;
  std::chrono::steady_clock::time_point launched_;
  // The session that closed the window after this one lost its page.
  std::unique_ptr<Session> replacement_;
};

struct NativeWindow;

// The message window of a start that cannot go on, as a person reads it.
struct RefusalWindow {
  std::string title;
  // Its selectable lines, top to bottom, each copied off it: the heading,
  // the words and, when there is one, the command (empty: none was copied).
  std::vector<std::string> lines;
};

// Reads the refused start's message window `window`, its focus on its OK
// button as it opens: from the button up, Shift+Tab gives each selectable
// line the focus, which selects all of it, and Ctrl+C copies it, until one
// copies nothing (the focus left the lines) or three lines are read. The
// window stays open; Return then presses its OK button (the default).
RefusalWindow read_refusal_window(const NativeWindow& window);

// Runs the program directly (no WebDriver) with `dirs` and waits for it. A
// refused start's message window (on the harness's display) is read and
// closed with its OK button, so that the run ends; run_program saw it as
// `refusal_window`.
struct RunResult {
  std::optional<int> exit_code;  // nullopt: timed out (and killed)
  std::string standard_error;
  std::chrono::milliseconds elapsed{0};
  std::optional<RefusalWindow> refusal_window;
};
RunResult run_program(const RunDirs& dirs, const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {},
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

// Processes of the program that run with `dirs`' instance folder.
std::vector<pid_t> program_processes(const RunDirs& dirs);

// The program started by the test itself (no WebDriver), so that the test
// can signal it and read its exit status. Started with `--automation` and an
// inspector address (inspector_environment()), a Session can attach to it
// (LaunchOptions::attach_to). The destructor kills a program still running.
class Program {
 public:
  static std::expected<std::unique_ptr<Program>, std::string> start(
      const RunDirs& dirs, const std::vector<std::string>& args,
      const std::map<std::string, std::optional<std::string>>& env = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the end: the exit code, or 128 + the signal that ended it;
  // nullopt when it is still running at the time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
  // What it wrote to standard output and error.
  std::string output() const;

 private:
  Program() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_;
};

// WEBKIT_INSPECTOR_SERVER on a free loopback port, for Program::start; the
// address is what LaunchOptions::attach_to takes.
std::pair<std::string, std::string> inspector_environment();

// Whether the C library has locale `name` ("zh_CN.UTF-8").
bool has_locale(const std::string& name);

// Environment changes that start a program in locale `name` alone: LANG is
// `name`, and LANGUAGE, LC_ALL and LC_MESSAGES, which would come before it,
// are removed.
std::map<std::string, std::optional<std::string>> in_locale(const std::string& name);

// in_locale("zh_CN.UTF-8"), also where the machine has no such locale: it is
// then built once, from the C library's locale sources, into
// build_dir()/locales, which LOCPATH names (nothing is installed). nullopt
// when it cannot be built.
std::optional<std::map<std::string, std::optional<std::string>>> in_chinese_locale();

// Options for the program beside the simulated phone (build_dir()/sample-phone)
// whose state file is `state`, with usage reporting off.
LaunchOptions simulated_phone_options(const std::filesystem::path& state);

// Writes `line` as build_dir()/figures/<file>.txt (replacing an earlier run's) and prints it.
void write_figure(const std::string& file, const std::string& line);

}  // namespace zorv::window_test
