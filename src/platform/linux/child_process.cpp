/*
 * Runs one external program to its end and collects its exit code, standard output and standard
 * error, all within one deadline. run_child makes the pipes, spawns the child in a process group
 * of its own, feeds it the input, then reads both outputs until they end, and last waits for the
 * exit. A stop request reaches these waits through a wake pipe that is watched next to the child.
 * Once the child exists, a Child object owns it, so an early return kills the group and reaps the
 * child, while the Fd objects close the pipes.
 */
#include "platform/child_process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/page_fonts.hpp"

namespace zorv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor, with -1 for none. A move leaves -1 behind, so a descriptor is closed
// once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end, int extra_flags = 0) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | extra_flags) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Writes with SIGPIPE held back on this thread, so a child that closed its
// standard input gives EPIPE here instead of a signal to the whole program.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not this write's and must stay pending; only
  // one that the write itself raised is taken away below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    // The zero timeout takes the blocked signal off without waiting; left pending, it could be
    // delivered as soon as the old mask is back.
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

// A normal exit with 3 gives 3; death by signal 9 gives 128 + 9 = 137, as shells report it; any
// other status gives 255.
std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 255u;
}

// Gives a descriptor that polls readable when the process exits, or -1 where the system has no
// such call; run_child then sleeps between its checks instead.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Rounded up, so that 0.3 ms left waits 1 ms instead of spinning with a timeout of 0. A deadline
// in the past gives 0, and 90 s left gives 60000: the poll then ends early and the caller's loop
// goes round again.
int poll_timeout_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// The child and its process group; killed and reaped unless it was reaped
// normally.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_and_reap(); }

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  void mark_reaped() { reaped_ = true; }

  void kill_and_reap() {
    if (reaped_) return;
    // The child is not reaped yet, so its group id cannot have been reused.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

struct Stream {
  Fd fd;
  std::string* sink;
  std::size_t limit;
};

}  // namespace

std::expected<ChildOutput, ChildFault> run_child(const ChildSpec& job) {
  if (job.stop.stop_requested()) return std::unexpected(ChildFault::cancelled);

  Fd in_r, in_w, out_r, out_w, err_r, err_w, wake_r, wake_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) ||
      !make_pipe(wake_r, wake_w, O_NONBLOCK)) {
    return std::unexpected(ChildFault::spawn_failed);
  }

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::unexpected(ChildFault::spawn_failed);
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(ChildFault::spawn_failed);
  }
  posix_spawn_file_actions_adddup2(&actions, in_r.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);
  // The child gets its three pipes and nothing else, whatever a library of
  // this process left open without close-on-exec.
  if (posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return std::unexpected(ChildFault::spawn_failed);
  }
  // An exec keeps the signal mask and the ignored signals, so the child is given an empty mask and
  // default actions for the signals listed.
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&default_signals, sig);
  }
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group whose id is its pid, which lets
  // kill_and_reap reach its descendants in that group through -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);

  const std::string exe = job.executable.string();
  std::vector<char*> argv;
  argv.reserve(job.args.size() + 2);
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& arg : job.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  auto environment = environment_of_other_programs();
  const auto envp = environment.pointers();

  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(ChildFault::spawn_failed);

  Child child(pid);
  const auto deadline = Clock::now() + job.timeout;
  // The parent's copies of the child's ends must go: with out_w or err_w still open here the reads
  // would never see the end, and with in_r open a child that closed its input would not give
  // EPIPE.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  // Runs in the thread that requests the stop, or right here if the stop came since the first
  // check. It is declared after wake_w, so it is gone before that descriptor closes. The poll
  // loops never read the byte; they return as soon as it is there.
  std::stop_callback on_stop(job.stop, [fd = wake_w.get()] {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  });

  // Only this side's ends become non-blocking; the child's ends are separate open files and keep
  // blocking, as programs expect.
  if (!set_nonblocking(out_r.get()) || !set_nonblocking(err_r.get()) ||
      (job.input && !set_nonblocking(in_w.get()))) {
    return std::unexpected(ChildFault::spawn_failed);
  }

  std::string input = job.input.value_or(std::string());
  std::size_t written = 0;
  // Closed at once, so the child reads an end of input instead of waiting for some.
  if (!job.input || job.input->empty()) in_w.reset();

  ChildOutput output;
  std::array<Stream, 2> streams{{{std::move(out_r), &output.out, job.stdout_limit},
                                 {std::move(err_r), &output.err, job.stderr_limit}}};
  // At least one byte: a read into an empty buffer gives 0, which would pass for the end of the
  // stream.
  std::vector<char> buffer(std::max<std::size_t>(job.chunk, 1));

  // Input, then both output streams, under the one deadline.
  for (;;) {
    const bool streams_open = streams[0].fd.open() || streams[1].fd.open();
    if (!in_w.open() && !streams_open) break;
    if (Clock::now() >= deadline) return std::unexpected(ChildFault::timed_out);

    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    fds[count++] = {wake_r.get(), POLLIN, 0};
    const bool writing = in_w.open();
    if (writing) {
      // The input goes first; the outputs are read once it is all written.
      fds[count++] = {in_w.get(), POLLOUT, 0};
    } else {
      for (auto& s : streams) {
        if (s.fd.open()) fds[count++] = {s.fd.get(), POLLIN, 0};
      }
    }
    int ready = ::poll(fds.data(), static_cast<nfds_t>(count), poll_timeout_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ChildFault::read_failed);
    }
    if (ready == 0) continue;
    if (fds[0].revents != 0) return std::unexpected(ChildFault::cancelled);

    if (writing) {
      if (fds[1].revents == 0) continue;
      ssize_t n = write_without_sigpipe(in_w.get(), input.data() + written, input.size() - written);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return std::unexpected(ChildFault::input_failed);
      }
      if (n == 0) return std::unexpected(ChildFault::input_failed);
      written += static_cast<std::size_t>(n);
      if (written == input.size()) in_w.reset();
      continue;
    }

    for (std::size_t i = 1; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      // The position does not tell the stream: once standard output has ended, standard error is
      // in fds[1].
      Stream& s = fds[i].fd == streams[0].fd.get() ? streams[0] : streams[1];
      ssize_t n = ::read(s.fd.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return std::unexpected(ChildFault::read_failed);
      }
      // The end comes only when no process holds the write end any more, descendants of the child
      // included.
      if (n == 0) {
        s.fd.reset();
        continue;
      }
      const auto got = static_cast<std::size_t>(n);
      // Reaching the limit is allowed, passing it is not: with a limit of 10 and 8 bytes held, 2
      // more are kept and 3 more fail the run.
      if (s.sink->size() + got > s.limit) return std::unexpected(ChildFault::output_limit);
      s.sink->append(buffer.data(), got);
    }
  }

  // Both streams ended: wait for the exit, still under the deadline.
  Fd pidfd(pidfd_open(child.pid()));
  auto backoff = std::chrono::microseconds(50);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(child.pid(), &status, WNOHANG);
    if (r == child.pid()) {
      child.mark_reaped();
      output.exit_code = exit_code_of(status);
      return output;
    }
    if (r < 0 && errno != EINTR) {
      if (errno == ECHILD) child.mark_reaped();  // someone else reaped it; nothing to kill
      return std::unexpected(ChildFault::wait_failed);
    }
    if (Clock::now() >= deadline) return std::unexpected(ChildFault::timed_out);
    if (pidfd.open()) {
      std::array<pollfd, 2> fds{{{pidfd.get(), POLLIN, 0}, {wake_r.get(), POLLIN, 0}}};
      int ready = ::poll(fds.data(), fds.size(), poll_timeout_ms(deadline));
      if (ready > 0 && fds[1].revents != 0) return std::unexpected(ChildFault::cancelled);
    } else {
      char byte;
      // The read end is non-blocking, so with no stop requested this returns at once.
      if (::read(wake_r.get(), &byte, 1) == 1) return std::unexpected(ChildFault::cancelled);
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      std::this_thread::sleep_for(std::min(backoff, std::max(left, std::chrono::microseconds(0))));
      // The sleeps double from 50 microseconds through 100 and 200 up to 3200, then stay at 5000.
      backoff = std::min(backoff * 2, std::chrono::microseconds(5000));
    }
  }
}

}  // namespace zorv::platform
