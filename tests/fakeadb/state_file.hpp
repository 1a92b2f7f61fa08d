// The simulated phone's state file, as the fake and the tests that change it
// while the fake runs take it: under the file's own exclusive flock, and
// changed by writing a new file that replaces it in one rename. A fake that
// is killed halfway (the program kills the adb of a call it abandons) leaves
// the earlier state whole, never a cut one. Since a rename can replace the
// file while someone waits for its lock, whoever gets the lock checks that the
// name still names the file it locked, and otherwise takes the new one.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

namespace zorv::fake_state {

// The state file `path`, open and locked; -1 when it cannot be opened.
inline int lock(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);
  }
}

// The whole content of the locked file.
inline std::string read(int fd) {
  std::string text;
  char buffer[65536];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, at)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

// Puts `text` in place of the file's content; the caller holds the lock.
inline bool replace(const std::string& path, std::string_view text) {
  const std::string fresh = path + ".new-" + std::to_string(::getpid());
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  const bool written = ::close(fd) == 0 && off == text.size();
  if (!written || std::rename(fresh.c_str(), path.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return false;
  }
  return true;
}

}  // namespace zorv::fake_state
