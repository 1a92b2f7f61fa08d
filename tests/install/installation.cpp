/*
 * Runs the install scripts, CMake and the installed program against a temporary home, and reads
 * back what they left on disk. Script runs pass through run_script, which lays the caller's
 * variables over the home's, and then through run_command, which turns everything into one quoted
 * shell line. The program itself is started from its desktop entry under session_env instead.
 * Scripts and program share the folders that the constructor sets up.
 */
#include "installation.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace zorv::install_test {

namespace fs = std::filesystem;

// argv must hold at least one word: the failure text reads argv[0], and env(1) without a command
// prints the environment and exits with 0.
CommandResult run_command(const std::vector<std::string>& argv, const Environment& env, const fs::path& cwd) {
  // env(1) makes the changes, so the command gets this process's environment otherwise.
  std::string line = "exec /usr/bin/env";
  if (!cwd.empty()) line += " -C " + test::shell_quote(cwd.string());
  // Removals go in a pass of their own because env(1) stops reading options at its first operand.
  // With HOME set and XDG_DATA_HOME removed, one pass in map order would give HOME=... -u
  // XDG_DATA_HOME, and -u would be run as the command.
  for (const auto& [name, value] : env) {
    if (!value) line += " -u " + test::shell_quote(name);
  }
  for (const auto& [name, value] : env) {
    if (value) line += " " + test::shell_quote(name + "=" + *value);
  }
  for (const auto& arg : argv) line += " " + test::shell_quote(arg);
  line += " </dev/null 2>&1";

  CommandResult result;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) {
    result.output = "cannot start " + argv[0];
    return result;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // exec has replaced the shell, so a signal that kills the command gives -1 here, not the shell's
  // 128 plus the signal number. A command that exits with 2 gives 2.
  result.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Installation::Installation() {
  home = dirs.root / "home dir";
  prefix = home / ".local";
  // The prefix is left unmade, so a home with nothing installed has an empty tree.
  fs::create_directories(home);
  // The program's default data folder, where the harness reads the journal.
  dirs.data_home = home / ".local" / "share";
}

namespace {

CommandResult run_script(const Installation& in, const char* script, const std::vector<std::string>& args,
                         const Environment& env, const fs::path& cwd) {
  std::vector<std::string> argv{(fs::path(ZORV_SOURCE_DIR) / "scripts" / script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Environment all{{"HOME", in.home.string()},
                  {"XDG_DATA_HOME", std::nullopt},
                  {"ZORV_INSTALL_BUILD", window_test::build_dir().string()}};
  // Assignment replaces a default where insert would keep it: a caller's XDG_DATA_HOME wins over
  // the removal above.
  for (const auto& [name, value] : env) all[name] = value;
  return run_command(argv, all, cwd.empty() ? in.home : cwd);
}

}  // namespace

CommandResult Installation::install(const std::vector<std::string>& args, const Environment& env,
                                    const fs::path& cwd) const {
  return run_script(*this, "install", args, env, cwd);
}

CommandResult Installation::uninstall(const std::vector<std::string>& args, const Environment& env,
                                      const fs::path& cwd) const {
  return run_script(*this, "uninstall", args, env, cwd);
}

CommandResult Installation::cmake_install(const fs::path& to, const fs::path& destdir) const {
  Environment env;
  // An inherited DESTDIR is removed, as CMake would put it in front of the prefix.
  env["DESTDIR"] = destdir.empty() ? std::nullopt : std::optional<std::string>(destdir.string());
  return run_command({"cmake", "--install", window_test::build_dir().string(), "--prefix", to.string()},
                     env);
}

std::map<std::string, std::optional<std::string>> Installation::session_env() const {
  return {{"HOME", home.string()},
          {"DISPLAY", window_test::display()},
          {"XDG_RUNTIME_DIR", dirs.runtime_dir.string()},
          {"XDG_DATA_HOME", std::nullopt},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"XDG_CACHE_HOME", std::nullopt},
          {"ANDROID_ADB_SERVER_PORT", std::to_string(dirs.adb_port)},
          {"NO_AT_BRIDGE", "1"},
          {"ANALYTICS_OFF", "1"}};
}

std::expected<LaunchedProgram, std::string> launch_installed(const Installation& installation) {
  using namespace std::chrono_literals;
  const auto launched = launch_entry(installation.entry(), installation.session_env());
  if (!launched) return std::unexpected(launched.error());
  const pid_t pid = *launched;
  auto window = wait_for_window(window_test::display(), pid, 30s);
  if (!window) {
    return std::unexpected("the program mapped no window; it ended with " +
                           std::to_string(wait_for_child(pid, 1s).value_or(-1)));
  }
  return LaunchedProgram{pid, std::move(*window)};
}

bool journal_has(const Installation& installation, const std::string& operation, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& e : installation.dirs.journal()) {
      if (e.is_object() && e.value("operation", "") == operation) return true;
    }
    // Checked after a read, so a zero timeout still looks once. With 250 ms the reads come at
    // about 0, 100, 200 and 300 ms, and the last one gives up.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // A root that does not exist sets ec and gives an empty list, not an exception.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto name = fs::relative(it->path(), root).string();
    // status() would follow a link and report its target, so the link branch would never be taken.
    const auto status = fs::symlink_status(it->path());
    if (fs::is_symlink(status)) {
      out[name] = "link to " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      out[name] = "folder";
    } else {
      // Small files as they are, large ones by size and hash (a failure
      // then prints a line, not a program).
      const auto content = test::read_file(it->path());
      // The mode is printed in decimal, so 0755 reads 493. Content of 4096 bytes is kept whole,
      // while 4097 bytes become a size and a hash.
      out[name] = "file " + std::to_string(static_cast<unsigned>(status.permissions())) + " " +
                  (content.size() <= 4096 ? content
                                          : std::to_string(content.size()) + " bytes, hash " +
                                                std::to_string(std::hash<std::string>{}(content)));
    }
  }
  return out;
}

}  // namespace zorv::install_test
