#include "platform/process.hpp"

#include "platform/exit_signals.hpp"
#include "platform/files.hpp"
#include "platform/page_fonts.hpp"
#include "platform/paths.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zorv::platform {

namespace {
// The executable as it was named when the process started. An update renames
// a new file over that name; /proc/self/exe then still means the old file.
const std::string started_executable = executable_path().value_or(std::filesystem::path()).string();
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
  // The new program starts with the file mask this one was started with, and
  // makes its own font configuration from the one it was given.
  auto environment = environment_of_other_programs();
  const auto envp = environment.pointers();
  restore_started_file_mask();
  ::execve(started_executable.empty() ? "/proc/self/exe" : started_executable.c_str(), args.data(), envp.data());
  const int error = errno;
  keep_new_files_private();
  return std::string("cannot restart the program: ") + std::strerror(error);
}

}  // namespace zorv::platform
