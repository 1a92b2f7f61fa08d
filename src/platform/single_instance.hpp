// One running instance per identifier. The first instance holds a lock and
// listens on a Unix socket; a later one hands it its arguments, working
// folder and startup notification and ends. The socket lives in a folder of
// the user's own that no one else may enter: $XDG_RUNTIME_DIR/<identifier>
// when the runtime folder is the user's with mode 0700, else (and when that
// folder cannot be had) the first of /tmp/<identifier>-<uid>, then
// /tmp/<identifier>-<uid>.1 to .7 that is or can be made such a folder. Each
// launch walks the same names, so a later one finds the running instance past
// names that another user took.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv::platform {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
  // The later launch's startup notification: DESKTOP_STARTUP_ID (X11) and
  // XDG_ACTIVATION_TOKEN (Wayland) as the launcher gave them, empty when not.
  std::string startup_id{};
  std::string activation_token{};
  friend bool operator==(const Handover&, const Handover&) = default;
};

class InstanceLock {
 public:
  struct HandedOver {};
  // None of the folders is one of this user's own: the program runs without
  // the facility. `why` is one line.
  struct Unavailable {
    std::string why;
  };
  using Outcome = std::variant<std::unique_ptr<InstanceLock>, HandedOver, Unavailable>;

  // Becomes the running instance, or hands `mine` to the running one (which
  // has then received it). Fails when the running instance does not answer
  // or the socket cannot be set up in a folder of this user's own.
  static std::expected<Outcome, std::string> acquire(std::string_view identifier, const Handover& mine);

  // The folders that may hold the lock and the socket for `identifier`, in
  // the order they are tried.
  static std::vector<std::filesystem::path> folders(std::string_view identifier);
  // The folder that holds this instance's lock and socket.
  std::filesystem::path folder() const { return socket_path_.parent_path(); }

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The listening socket; readable when a later instance has connected.
  int fd() const { return listen_fd_; }
  // Accepts one waiting connection and reads its handover; nullopt when none
  // was waiting or the peer was not this user or sent garbage.
  std::optional<Handover> accept_one();
  // Gives up the lock and the socket (before the program restarts itself).
  void release();

 private:
  InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

}  // namespace zorv::platform
