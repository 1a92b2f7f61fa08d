#include "platform/process.hpp"

#include "platform/exit_signals.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zorv::platform {

std::expected<int, std::string> run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The standard streams are inherited; no other descriptor of this process is.
  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected("cannot start " + program + ": " + std::strerror(rc));
  }
  pid_t pid = -1;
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
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

namespace {
// The executable as it was named when the process started. An update renames
// a new file over that name; /proc/self/exe then still means the old file.
const std::string started_executable = [] {
  char path[4096];
  const auto length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}();
}  // namespace

namespace {

// Marks every descriptor above the standard streams close-on-exec, so that the
// new program starts with what a fresh start has, whatever a library left open.
void close_descriptors_on_exec() {
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Older kernels: one descriptor at a time, as /proc lists them.
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    fds.push_back(std::stoi(name));
  }
  for (int fd : fds) {
    if (fd <= STDERR_FILENO) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::string exec_self(const std::vector<std::string>& argv) {
  close_descriptors_on_exec();
  // An ending signal that comes while the program is replaced stays pending
  // for the new one, which takes it as soon as it can.
  hold_exit_signals();
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execve(started_executable.empty() ? "/proc/self/exe" : started_executable.c_str(), args.data(), environ);
  return std::string("cannot restart the program: ") + std::strerror(errno);
}

}  // namespace zorv::platform
