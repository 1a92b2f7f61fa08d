// The rules of whose a folder is and who may change its names (see the header).
#include "platform/linux/user_folders_rules.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/linux/user_folders_words.hpp"

namespace zorv::platform::folders {

namespace fs = std::filesystem;

std::string name_of(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name != nullptr ? found->pw_name : "";
}

std::string user_called(uid_t uid) {
  const auto name = name_of(uid);
  return say(user_words, {name.empty() ? std::to_string(uid) : shown(name)});
}

// Whether `gid` is the running user's private group: named as the user, with
// no one else among its members.
bool private_group(gid_t gid) {
  const auto me = name_of(::geteuid());
  if (me.empty()) return false;
  std::vector<char> buffer(65536);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  if (found->gr_name == nullptr || me != found->gr_name) return false;
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (me != *member) return false;
  }
  return true;
}

// ---- Folders ----------------------------------------------------------------

bool shared_by_everyone(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
}

// Whether users other than the running one may make, rename or remove names
// in the folder `dir` (its owner aside).
bool others_may_write(const struct stat& dir) {
  if ((dir.st_mode & S_IWOTH) != 0) return true;
  return (dir.st_mode & S_IWGRP) != 0 && !private_group(dir.st_gid);
}

bool mine_or_roots(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Whether the name of `entry` in the folder `holder` stays as it is: no user
// but this one (and root) may rename it away and put another in its place.
bool stays_put(const struct stat& holder, const struct stat& entry) {
  if (!mine_or_roots(holder.st_uid)) return false;
  if (!others_may_write(holder)) return true;
  return (holder.st_mode & S_ISVTX) != 0 && mine_or_roots(entry.st_uid);
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int open_retrying(int at, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(at, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  const auto a = inner.lexically_normal();
  const auto b = outer.lexically_normal();
  auto i = a.begin();
  for (auto o = b.begin(); o != b.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing slash
    if (i == a.end() || *i != *o) return false;
  }
  return i != a.end() && !i->empty();
}

// The home folder of the user who runs the program: HOME, when it is a
// folder of the user's own.
std::optional<fs::path> own_home() {
  const char* home = std::getenv("HOME");
  struct stat st{};
  if (home == nullptr || *home != '/' || ::stat(home, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  return fs::path(home).lexically_normal();
}

}  // namespace zorv::platform::folders
