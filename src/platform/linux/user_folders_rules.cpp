// The rules of whose a folder is and who may change its names (see the header).
#include "platform/linux/user_folders_rules.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "platform/linux/user_folders_words.hpp"

namespace zorv::platform::folders {

namespace fs = std::filesystem;

namespace {

// A field of the user database's entry for `uid`; empty when there is none.
std::string database_field(uid_t uid, char* passwd::*field) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->*field != nullptr ? found->*field : "";
}

}  // namespace

std::string name_of(uid_t uid) { return database_field(uid, &passwd::pw_name); }

std::string home_of(uid_t uid) { return database_field(uid, &passwd::pw_dir); }

std::string user_called(uid_t uid) {
  const auto name = name_of(uid);
  return say(user_words, {name.empty() ? std::to_string(uid) : shown(name)});
}

namespace {

// What the user database says of groups, asked once a check: which groups
// are some user's private group.
thread_local std::vector<std::pair<std::pair<gid_t, uid_t>, bool>> private_groups;

// Runs `each` on every entry of a database that `next` reads (getgrent_r,
// getpwent_r) until it gives false, with a buffer grown as an entry needs.
// False when the database could not be read through.
template <typename Entry, typename Next, typename Each>
bool read_through(Next next, Each each) {
  std::vector<char> buffer(16384);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int error = next(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == ENOENT || (error == 0 && found == nullptr)) return true;
    if (error != 0) return false;
    if (!each(*found)) return true;
  }
}

bool look_up_private_group(gid_t gid, uid_t uid) {
  const auto name = name_of(uid);
  if (name.empty()) return false;
  std::vector<char> buffer(65536);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  if (found->gr_name == nullptr || name != found->gr_name) return false;
  // No entry of the group's id, the first or any other (an alias an
  // administrator made), lists another user.
  bool alone = true;
  ::setgrent();
  const bool groups_read = read_through<group>(::getgrent_r, [&](const group& g) {
    if (g.gr_gid != gid) return true;
    for (char** member = g.gr_mem; member != nullptr && *member != nullptr; ++member) {
      if (name != *member) alone = false;
    }
    return alone;
  });
  ::endgrent();
  if (!groups_read || !alone) return false;
  // Nor is it another user's primary group.
  ::setpwent();
  const bool users_read = read_through<passwd>(::getpwent_r, [&](const passwd& user) {
    if (user.pw_gid == gid && user.pw_uid != uid) alone = false;
    return alone;
  });
  ::endpwent();
  return users_read && alone;
}

// The access ACL of the folder behind `fd` (any descriptor, O_PATH too), as
// the kernel keeps it in its extended attribute: a version, then entries of
// a tag, the permissions and an id.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};
constexpr std::uint16_t acl_user = 0x02;
constexpr std::uint16_t acl_group_obj = 0x04;
constexpr std::uint16_t acl_group = 0x08;
constexpr std::uint16_t acl_mask = 0x10;
constexpr std::uint16_t acl_write = 0x02;

std::vector<AclEntry> access_acl(int fd) {
  std::vector<char> value(4096);
  const auto read = [&](const char* path) { return ::getxattr(path, "system.posix_acl_access", value.data(), value.size()); };
  ssize_t size = read(("/proc/self/fd/" + std::to_string(fd)).c_str());
  if (size < 0 && errno != ENODATA && errno != ENOTSUP) {
    // Without /proc: the folder opened for reading, where it may be.
    const int readable = open_retrying(fd, ".", O_RDONLY | O_DIRECTORY);
    if (readable >= 0) {
      size = ::fgetxattr(readable, "system.posix_acl_access", value.data(), value.size());
      ::close(readable);
    }
  }
  std::vector<AclEntry> entries;
  if (size < 4) return entries;
  for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8) {
    AclEntry e{};
    std::memcpy(&e.tag, value.data() + at, 2);
    std::memcpy(&e.perm, value.data() + at + 2, 2);
    std::memcpy(&e.id, value.data() + at + 4, 4);
    entries.push_back(e);
  }
  return entries;
}

}  // namespace

void forget_user_database() { private_groups.clear(); }

bool private_group(gid_t gid, uid_t uid) {
  for (const auto& [key, answer] : private_groups) {
    if (key.first == gid && key.second == uid) return answer;
  }
  const bool answer = look_up_private_group(gid, uid);
  private_groups.push_back({{gid, uid}, answer});
  return answer;
}

// ---- Folders ----------------------------------------------------------------

bool shared_by_everyone(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
}

bool others_than_may_write(uid_t self, int fd, const struct stat& dir) {
  if ((dir.st_mode & S_IWOTH) != 0) return true;
  // The group bits are the group's, or with an ACL its mask, which bounds
  // every named entry and the owning group's: without write there, no one
  // but the owner may write, and the ACL need not be read.
  if ((dir.st_mode & S_IWGRP) == 0) return false;
  const auto acl = access_acl(fd);
  if (acl.empty()) return !private_group(dir.st_gid, self);
  // With an ACL, the group bits of the mode are its mask, and the owning
  // group's own permissions are an entry of their own.
  std::uint16_t mask = 07;
  for (const auto& e : acl) {
    if (e.tag == acl_mask) mask = e.perm;
  }
  for (const auto& e : acl) {
    if ((e.perm & mask & acl_write) == 0) continue;
    if (e.tag == acl_user && e.id != self && e.id != 0) return true;
    if (e.tag == acl_group_obj && !private_group(dir.st_gid, self)) return true;
    if (e.tag == acl_group && !private_group(e.id, self)) return true;
  }
  return false;
}

bool others_may_write(int fd, const struct stat& dir) { return others_than_may_write(::geteuid(), fd, dir); }

bool mine_or_roots(uid_t uid) { return uid == ::geteuid() || uid == 0; }

bool stays_put(int holder_fd, const struct stat& holder, const struct stat& entry) {
  if (!mine_or_roots(holder.st_uid)) return false;
  if (!others_may_write(holder_fd, holder)) return true;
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
  // A `..` is taken by the system after any link before it: no path in the
  // home is judged by its text then.
  for (const auto& part : fs::path(home)) {
    if (part == "..") return std::nullopt;
  }
  return fs::path(home).lexically_normal();
}

}  // namespace zorv::platform::folders
