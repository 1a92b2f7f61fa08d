/*
 * Runs the pairing peer as a child process and collects what it prints. The child's standard
 * output is a pipe that a reader thread splits into lines under the mutex; the first line gives
 * the port the constructor waits for, and the later ones are what reports() returns. The thread
 * ends when the pipe does, so the destructor ends the child before joining it.
 */
#include "support/pairing_peer.hpp"

#include "support/ports.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace zorv::test {

std::filesystem::path built_adb_path() { return std::filesystem::path(ZORV_BUILD_DIR) / "platform-tools" / "adb"; }

std::filesystem::path own_adb_copy(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "platform-tools");
  std::filesystem::create_directories(dir / "home");
  // copy_file throws when the target exists, so a directory serves for one call.
  std::filesystem::copy_file(built_adb_path(), dir / "platform-tools" / "adb");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(free_loopback_port()).c_str(), 1);
  return dir / "platform-tools" / "adb";
}

PairingPeer::PairingPeer(const std::string& code, const std::string& guid, Mode mode, const std::string& host)
    : host_(host) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child except for the copy on descriptor 1. With
  // the parent's write end closed as well, the reader sees the end of output when the child exits.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pairing peer: no pipe");
  std::vector<std::string> args{ZORV_PAIRING_PEER, "--code", code, "--guid", guid, "--mode",
                                mode == Mode::normal ? "normal" : mode == Mode::drop ? "drop" : "silent",
                                "--address", host, "--exit-with-parent"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const int rc = ::posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("pairing peer: cannot start " + args[0]);
  }
  reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  std::unique_lock lock(mutex_);
  // Also wakes when the output ends, so a peer that dies at once does not cost the full ten
  // seconds.
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_ || !lines_.empty(); });
  if (lines_.empty() || !lines_.front().starts_with("port ")) {
    lock.unlock();
    throw std::runtime_error("pairing peer: did not start listening");
  }
  // "port 40123" gives 40123. The line is then dropped, so that reports() holds connections only.
  port_ = std::stoi(lines_.front().substr(5));
  lines_.erase(lines_.begin());
}

PairingPeer::~PairingPeer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void PairingPeer::read_lines(int fd) {
  std::string pending;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    // A read may end in the middle of a line; "wrong co" stays in `pending` until the rest and its
    // newline arrive.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

std::vector<std::string> PairingPeer::reports() {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace zorv::test
