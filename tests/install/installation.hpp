// A per-user install of the test build (`cmake --install build`) into the
// ~/.local of a temporary home, whose path holds a space as many do.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop.hpp"
#include "window/harness.hpp"

namespace zorv::install_test {

// What a command printed and how it ended.
struct CommandResult {
  int status = -1;  // exit code, or -1 when it did not end normally
  std::string output;  // standard output and error
};
using Environment = std::map<std::string, std::optional<std::string>>;
// Runs `argv` (argv[0] found on PATH) with the test's environment changed by `env`
// (a value sets, nullopt removes), in `cwd` when it is not empty.
CommandResult run_command(const std::vector<std::string>& argv, const Environment& env = {},
                          const std::filesystem::path& cwd = {});

struct Installation {
  Installation();
  // The README's install command for the test build (given to it as built),
  // run as the home's user from `cwd` (the home when empty), with `env` on top
  // of the home's environment.
  CommandResult install(const std::vector<std::string>& args = {}, const Environment& env = {},
                        const std::filesystem::path& cwd = {}) const;
  // The README's uninstall command, run likewise.
  CommandResult uninstall(const std::vector<std::string>& args = {}, const Environment& env = {},
                          const std::filesystem::path& cwd = {}) const;
  // CMake's own install rules for packagers: the test build under `prefix`,
  // with DESTDIR when `destdir` is not empty.
  CommandResult cmake_install(const std::filesystem::path& prefix, const std::filesystem::path& destdir = {}) const;

  // The installed files.
  std::filesystem::path program_dir() const { return prefix / "lib" / "zorv-assistant"; }
  std::filesystem::path program() const { return program_dir() / "zorv-assistant"; }
  std::filesystem::path link() const { return prefix / "bin" / "zorv-assistant"; }
  std::filesystem::path entry() const { return prefix / "share" / "applications" / "com.zorv.assistant.desktop"; }
  std::filesystem::path data_dir() const { return dirs.data_dir(); }

  // The session's environment for the program: the home, the display, the
  // run's instance folder and adb port; the XDG data, config and cache
  // folders are the home's defaults.
  std::map<std::string, std::optional<std::string>> session_env() const;

  window_test::RunDirs dirs;  // the instance folder, adb port and clean-up
  std::filesystem::path home;
  std::filesystem::path prefix;  // home/.local
};

// The installed program started from its entry as a menu starts it, with
// its mapped window.
struct LaunchedProgram {
  pid_t pid = -1;
  ClientWindow window;
};
// Launches the entry with the session's environment and waits up to 30 s for
// the program's window. The program is the caller's child, left for it to
// close and wait for. When no window comes, the error says so with the code
// the program ended with, and the program has been ended and waited for.
std::expected<LaunchedProgram, std::string> launch_installed(const Installation& installation);

// Whether the program's journal holds `operation` within `timeout`.
bool journal_has(const Installation& installation, const std::string& operation, std::chrono::milliseconds timeout);

// Every path below `root` (folders too), relative to it.
std::vector<std::string> tree(const std::filesystem::path& root);
// Every path below `root` with what it is, links not followed: "folder",
// "link to <target>", or "file <mode> <content>" (a large file's size and hash
// for its content).
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

}  // namespace zorv::install_test
