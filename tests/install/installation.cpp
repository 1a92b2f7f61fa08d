#include "installation.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace zorv::install_test {

namespace fs = std::filesystem;

CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env) {
  // env(1) makes the changes, so the command gets this process's environment otherwise.
  std::vector<std::string> args{"/usr/bin/env"};
  for (const auto& [name, value] : env) {
    if (!value) args.insert(args.begin() + 1, {"-u", name});
  }
  for (const auto& [name, value] : env) {
    if (value) args.push_back(name + "=" + *value);
  }
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  test::TempDir scratch;
  const fs::path log = scratch / "output";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  CommandResult result;
  if (rc != 0) {
    result.output = "cannot start " + argv[0];
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::error_code ec;
  if (fs::exists(log, ec)) result.output = test::read_file(log);
  return result;
}

Installation::Installation() {
  home = dirs.root / "home dir";
  prefix = home / ".local";
  fs::create_directories(home);
  // The program's default data folder, where the harness reads the journal.
  dirs.data_home = home / ".local" / "share";
}

CommandResult Installation::install(const fs::path& to, const fs::path& destdir) const {
  std::map<std::string, std::optional<std::string>> env;
  env["DESTDIR"] = destdir.empty() ? std::nullopt : std::optional<std::string>(destdir.string());
  return run_command({"cmake", "--install", window_test::build_dir().string(), "--prefix", to.string()},
                     env);
}

CommandResult Installation::uninstall() const {
  return run_command({(fs::path(ZORV_SOURCE_DIR) / "scripts" / "uninstall").string()},
                     {{"HOME", home.string()}, {"XDG_DATA_HOME", std::nullopt}});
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

bool journal_has(const Installation& installation, const std::string& operation, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& e : installation.dirs.journal()) {
      if (e.is_object() && e.value("operation", "") == operation) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zorv::install_test
