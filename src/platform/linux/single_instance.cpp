#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zorv::platform {

namespace {

constexpr std::size_t max_handover = 1 << 20;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The /tmp names tried one after the other.
constexpr int fallback_names = 8;

// Opens the folder, made 0700 when missing, when it is a real folder (never
// a link) of this user that no one else may enter; -1 with the reason when not.
int open_private_folder(const std::filesystem::path& dir, std::string& why) {
  const bool made = ::mkdir(dir.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    why = errno_text(dir.c_str());
    return -1;
  }
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    why = errno_text(dir.c_str());
    return -1;
  }
  struct stat st{};
  bool mine = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
  // The umask may have taken bits off a folder made here.
  if (mine && made && (st.st_mode & 07777) != 0700) mine = ::fchmod(fd, 0700) == 0 && ::fstat(fd, &st) == 0;
  if (!mine || (st.st_mode & 0077) != 0) {
    ::close(fd);
    why = dir.string() + ": not a private folder of this user";
    return -1;
  }
  return fd;
}

bool fill_address(sockaddr_un& addr, const std::filesystem::path& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// The message: NUL-terminated pieces, the working folder, then the arguments.
// The startup notification goes first, each value in a piece of its own that
// begins with a byte no folder begins with; a running instance that knows
// nothing of them takes them for a folder and arguments, which it ignores.
constexpr char tagged = '\x01';
constexpr std::string_view startup_id_tag = "DESKTOP_STARTUP_ID=";
constexpr std::string_view activation_token_tag = "XDG_ACTIVATION_TOKEN=";

std::string encode(const Handover& h) {
  std::string out;
  for (const auto& [tag, value] : {std::pair{startup_id_tag, &h.startup_id},
                                   std::pair{activation_token_tag, &h.activation_token}}) {
    if (value->empty()) continue;
    out.push_back(tagged);
    out += tag;
    out += *value;
    out.push_back('\0');
  }
  out += h.cwd;
  out.push_back('\0');
  for (const auto& a : h.args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

std::optional<Handover> decode(const std::string& data) {
  if (data.empty() || data.back() != '\0') return std::nullopt;
  Handover h;
  std::size_t start = 0;
  bool first = true;
  while (start < data.size()) {
    const auto end = data.find('\0', start);
    std::string piece = data.substr(start, end - start);
    if (first && piece.starts_with(tagged)) {
      const std::string_view body = std::string_view(piece).substr(1);
      if (body.starts_with(startup_id_tag)) h.startup_id = body.substr(startup_id_tag.size());
      if (body.starts_with(activation_token_tag)) h.activation_token = body.substr(activation_token_tag.size());
    } else if (first) {
      h.cwd = std::move(piece);
      first = false;
    } else {
      h.args.push_back(std::move(piece));
    }
    start = end + 1;
  }
  return h;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits up to `ms` for fd to become readable.
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Connects to the running instance and hands over; false when nobody listens.
bool hand_over(const std::filesystem::path& socket_path, const Handover& mine) {
  sockaddr_un addr{};
  if (!fill_address(addr, socket_path)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && write_all(fd, encode(mine)) &&
            ::shutdown(fd, SHUT_WR) == 0 && wait_readable(fd, 5000);
  if (ok) {
    char ack = 0;
    ok = ::recv(fd, &ack, 1, 0) == 1 && ack == '1';
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::vector<std::filesystem::path> InstanceLock::folders(std::string_view identifier) {
  std::vector<std::filesystem::path> out;
  // The runtime folder counts only as one of this user's own with mode 0700.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/') {
    struct stat st{};
    if (::lstat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 07777) == 0700) {
      out.push_back(std::filesystem::path(xdg) / std::string(identifier));
    }
  }
  const std::string base = "/tmp/" + std::string(identifier) + "-" + std::to_string(::getuid());
  out.emplace_back(base);
  for (int i = 1; i < fallback_names; ++i) out.emplace_back(base + "." + std::to_string(i));
  return out;
}

std::expected<InstanceLock::Outcome, std::string> InstanceLock::acquire(std::string_view identifier,
                                                                         const Handover& mine) {
  std::string passed;  // why each folder before was not taken
  std::filesystem::path socket_path;
  int lock_fd = -1;
  for (const auto& dir : folders(identifier)) {
    std::string why;
    sockaddr_un probe{};
    if (!fill_address(probe, dir / "instance.sock")) {
      why = dir.string() + ": path too long for a socket";
    } else if (const int dir_fd = open_private_folder(dir, why); dir_fd >= 0) {
      lock_fd = ::openat(dir_fd, "instance.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (lock_fd < 0) why = errno_text((dir / "instance.lock").c_str());
      ::close(dir_fd);
    }
    if (lock_fd >= 0) {
      socket_path = dir / "instance.sock";
      break;
    }
    passed += passed.empty() ? why : "; " + why;
  }
  if (lock_fd < 0) {
    std::string line = "no folder of this user's own for the instance socket (" + passed + ")";
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return Outcome{Unavailable{std::move(line)}};
  }

  // Whoever holds the lock is the running instance. It may still be setting
  // up its socket, so a later instance tries to reach it for a few seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      std::string err = errno_text("flock");
      ::close(lock_fd);
      return std::unexpected(err);
    }
    if (hand_over(socket_path, mine)) {
      ::close(lock_fd);
      return Outcome{HandedOver{}};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::close(lock_fd);
      return std::unexpected(std::string("the running instance does not answer"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  sockaddr_un addr{};
  if (!fill_address(addr, socket_path)) {
    ::close(lock_fd);
    return std::unexpected(socket_path.string() + ": path too long for a socket");
  }
  ::unlink(socket_path.c_str());  // left over from an instance that died
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, 8) != 0) {
    std::string err = errno_text(socket_path.c_str());
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return std::unexpected(err);
  }
  return Outcome{std::unique_ptr<InstanceLock>(new InstanceLock(lock_fd, listen_fd, socket_path))};
}

std::optional<Handover> InstanceLock::accept_one() {
  if (listen_fd_ < 0) return std::nullopt;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<Handover> out;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid()) {
    std::string data;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !wait_readable(fd, static_cast<int>(left.count()))) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) out = decode(data);
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > max_handover) break;
    }
    if (out) write_all(fd, "1");
  }
  ::close(fd);
  return out;
}

void InstanceLock::release() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

InstanceLock::~InstanceLock() { release(); }

}  // namespace zorv::platform
