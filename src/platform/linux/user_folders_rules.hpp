// Whose a folder or an entry is, and who else may change the names in a
// folder: the rules every part of the start's folder check judges by.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace zorv::platform::folders {

// How deep the walk of a data folder goes; what lies deeper stays as it is,
// unseen.
constexpr int deepest_walk = 32;
// Links followed on the way to a folder, as the kernel allows.
constexpr int most_links = 40;

// The user's name in the user database; empty when it has none.
std::string name_of(uid_t uid);
// The user's home in the user database; empty when it has none.
std::string home_of(uid_t uid);
// "user NAME", or "user UID" for a user the database does not name.
std::string user_called(uid_t uid);
// Whether `gid` is the private group of the user `uid`: named as the user,
// with no one else among the members of any entry of its id in the group
// database, and no other user's primary group.
// The answers are kept until forget_user_database, which each check calls
// first.
bool private_group(gid_t gid, uid_t uid);
void forget_user_database();

bool shared_by_everyone(const struct stat& st);
// Whether users other than `self` (and root) may make, rename or remove names
// in the folder `dir`, behind the descriptor `fd`: others by its mode, its
// group unless that is the private group of `self`, and any user or group
// that its access ACL lets write (within the ACL's mask).
bool others_than_may_write(uid_t self, int fd, const struct stat& dir);
// The same for the user the program runs as.
bool others_may_write(int fd, const struct stat& dir);
bool mine_or_roots(uid_t uid);
// Whether the name of `entry` in the folder `holder` (behind `holder_fd`)
// stays as it is: no user but this one (and root) may rename it away and put
// another in its place.
bool stays_put(int holder_fd, const struct stat& holder, const struct stat& entry);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// openat with O_CLOEXEC, again when a signal interrupts it.
int open_retrying(int at, const char* name, int flags);

bool strictly_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The home folder of the user who runs the program: HOME, when it is a
// folder of the user's own.
std::optional<std::filesystem::path> own_home();

}  // namespace zorv::platform::folders
