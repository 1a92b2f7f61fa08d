/*
 * Looks into other processes through /proc, and runs child programs or a forked copy of the test
 * to their end. The queries walk the numeric entries of /proc and read one file of each process. A
 * process may vanish between the listing and the read; its file then reads as empty text, which
 * the scans treat as no match.
 */
#include "support/processes.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zorv::test {

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::filesystem::path proc(pid_t pid) { return "/proc/" + std::to_string(pid); }

// The fields of /proc/<pid>/stat after "pid (comm) ": state ppid pgrp ...;
// comm may hold spaces and parentheses. Empty when unreadable.
std::string stat_fields(pid_t pid) {
  const std::string stat = read_text(proc(pid) / "stat");
  // Searches from the end because comm may itself hold a parenthesis: "42 (a) b) S 1 42" gives "S
  // 1 42".
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return {};
  return stat.substr(close + 2);
}

}  // namespace

std::vector<pid_t> running_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Gives the state letter, such as 'Z' for a zombie, or 0 when the process is gone.
char process_state(pid_t pid) {
  const std::string fields = stat_fields(pid);
  return fields.empty() ? 0 : fields[0];
}

bool process_group_alive(int pgid) {
  for (pid_t pid : running_processes()) {
    std::istringstream fields(stat_fields(pid));
    char state = 0;
    int ppid = 0, pgrp = 0;
    // Fails for a process that ended since the listing, which is then passed over.
    if (!(fields >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z') return true;
  }
  return false;
}

std::filesystem::path executable(pid_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc(pid) / "exe", ec);
  return ec ? std::filesystem::path() : exe;
}

std::string environment_value(pid_t pid, const std::string& name) {
  std::istringstream text(read_text(proc(pid) / "environ"));
  for (std::string entry; std::getline(text, entry, '\0');) {
    // The '=' keeps a longer name with the same start from matching. The kernel shows the
    // environment given at exec, so later setenv calls need not appear, and an unset variable
    // looks the same as an empty one.
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return {};
}

std::vector<pid_t> processes_with_argument_containing(const std::string& text) {
  std::vector<pid_t> found;
  for (pid_t pid : running_processes()) {
    std::istringstream args(read_text(proc(pid) / "cmdline"));
    for (std::string arg; std::getline(args, arg, '\0');) {
      if (arg.find(text) != std::string::npos) {
        found.push_back(pid);
        // One match is enough, so a pid is listed once however many arguments match.
        break;
      }
    }
  }
  return found;
}

std::vector<bool> loopback_connections(pid_t pid, int port) {
  const std::filesystem::path dir = proc(pid);
  std::map<std::string, std::string> sockets;  // inode -> descriptor
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(dir / "fd", ec)) {
    std::error_code lec;
    const auto target = std::filesystem::read_symlink(fd.path(), lec).string();
    // "socket:[48213]" has 14 characters; skipping 8 and taking 14 - 9 = 5 leaves "48213".
    if (target.starts_with("socket:[")) sockets[target.substr(8, target.size() - 9)] = fd.path().filename();
  }
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  // Read below the process's own directory, so it lists the connections of that process's network
  // namespace.
  std::ifstream tcp(dir / "net/tcp");
  std::vector<bool> out;
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
    f >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto it = sockets.find(inode);
    // State 01 is an established connection.
    if (rem != remote || state != "01" || it == sockets.end()) continue;
    // fdinfo's flags are octal; O_CLOEXEC is 02000000.
    std::ifstream info(dir / "fdinfo" / it->second);
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    out.push_back((std::stoul(flags, nullptr, 8) & 02000000u) != 0);
  }
  return out;
}

std::expected<int, std::string> run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The standard streams are inherited; no other descriptor of this process is.
  posix_spawn_file_actions_t actions;
  // The posix_spawn functions return their error number instead of setting errno, hence
  // strerror(rc).
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected("cannot start " + program + ": " + std::strerror(rc));
  }
  pid_t pid = -1;
  // As in a shell, a name without a slash is looked up in PATH and anything else is taken as a
  // path.
  const bool search = program.find('/') == std::string::npos;
  rc = search ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
              : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("cannot start " + program + ": " + std::strerror(rc));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("cannot wait for " + program + ": " + std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a child killed by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

int run_as(uid_t uid, const std::string& command) {
  const auto id = std::to_string(uid);
  const auto code = run_and_wait("setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", "sh", "-c", command});
  // -1 means setpriv could not be started or waited for; otherwise this is its exit code.
  return code ? *code : -1;
}

// Runs `body` in a forked child and returns its text, so changes it makes to process-wide state do
// not reach the test.
std::expected<std::string, std::string> said_in_child(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return std::unexpected(std::string("no pipe: ") + std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(std::string("no child: ") + std::strerror(errno));
  }
  if (child == 0) {
    ::close(out[0]);
    const std::string said = body();
    // A short write makes the child exit with 1, so cut-off text is not taken for the whole. _exit
    // skips the exit handlers inherited from the test process.
    const auto written = ::write(out[1], said.data(), said.size());
    ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string said;
  char buffer[4096];
  // Reads to the end before waiting: a child with more text than the pipe holds would block in
  // write and never exit.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected("the child did not end well: " + said);
  }
  return said;
}

}  // namespace zorv::test
