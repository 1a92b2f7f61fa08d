/*
 * Turns SIGTERM, SIGINT and SIGHUP into a flag and a byte in a pipe, so that a loop can wait on a
 * descriptor for them. While the three are held, one that comes stays pending, and
 * exit_signal_received() counts it as well as the flag. The flag is never cleared; only the pipe
 * is drained.
 */
#include "platform/exit_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace zorv::platform {

namespace {

volatile sig_atomic_t received = 0;
int wake_read = -1;
int wake_write = -1;

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void on_exit_signal(int) {
  // write() may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  received = 1;
  const char byte = 1;
  (void)!::write(wake_write, &byte, 1);
  errno = saved;
}

}  // namespace

void hold_exit_signals() {
  const sigset_t set = exit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int catch_exit_signals() {
  if (wake_read < 0) {
    int fds[2];
    // Non-blocking, so that a full pipe cannot stall the handler and draining ends at an empty
    // one.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    wake_read = fds[0];
    wake_write = fds[1];
    struct sigaction action {};
    action.sa_handler = &on_exit_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
  }
  // A signal that came while they were held is delivered here, at once.
  const sigset_t set = exit_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return wake_read;
}

void drain_exit_signals() {
  char buffer[64];
  while (wake_read >= 0 && ::read(wake_read, buffer, sizeof buffer) > 0) {
  }
}

bool exit_signal_received() {
  if (received != 0) return true;
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return false;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (sigismember(&pending, sig) == 1) return true;
  }
  return false;
}

}  // namespace zorv::platform
