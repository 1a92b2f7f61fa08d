#include "platform/exit_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

namespace zorv::platform {

namespace {

std::atomic<bool> received{false};
std::atomic<bool> end_now{false};
std::atomic<bool> note_only{false};
std::atomic<int> wake_read{-1};
std::atomic<int> wake_write{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

const char wake_byte = 1;

// Only what is safe in a signal handler, and safe before main: lock-free
// atomics of constant initialisation, write and _exit.
void on_exit_signal(int) {
  // The first is for the event loop to take; a further one ends the process
  // here, whether the loop took the first or never got to run (a start
  // stuck in a library's wait), and so does any once the exit is handled;
  // none does in a process that ends in its own way.
  const bool again = received.exchange(true);
  if (!note_only.load() && (end_now.load() || again)) ::_exit(0);
  const int saved = errno;
  if (const int fd = wake_write.load(); fd >= 0) (void)!::write(fd, &wake_byte, 1);
  errno = saved;
}

void install_handler() {
  struct sigaction action {};
  action.sa_handler = &on_exit_signal;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

}  // namespace

void catch_exit_signals_early() { install_handler(); }

void catch_exit_signals() {
  int fds[2];
  if (wake_read.load() < 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_write.store(fds[1]);
    wake_read.store(fds[0]);
  }
  install_handler();
  const sigset_t set = exit_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // One noted before the pipe was there (before main, or just now) makes it
  // readable too; a second byte from the handler does no harm.
  if (const int fd = wake_write.load(); fd >= 0 && received.load()) (void)!::write(fd, &wake_byte, 1);
}

int exit_signal_fd() { return wake_read.load(); }

void drain_exit_signals() {
  char buffer[64];
  const int fd = wake_read.load();
  while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
  }
}

bool end_process_at_exit_signal() {
  end_now.store(true);
  return received.load();
}

void only_note_exit_signals() { note_only.store(true); }

void hold_exit_signals() {
  const sigset_t set = exit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace zorv::platform
