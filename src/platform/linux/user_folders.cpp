#include "platform/user_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace zorv::platform {
namespace {

// How deep the walk of a data folder goes; what lies deeper stays as it is.
constexpr int deepest_walk = 32;

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// The user's name in the user database; empty when it has none.
std::string name_of(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name != nullptr ? found->pw_name : "";
}

std::string user_called(uid_t uid) {
  const auto name = name_of(uid);
  return "user " + (name.empty() ? std::to_string(uid) : name);
}

// A word for a POSIX shell: as it is when nothing in it is special there.
std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                              "0123456789/._-+,:@%") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What root runs to make `folder` and all in it the running user's again.
std::string give_back(const std::filesystem::path& folder) {
  const uid_t me = ::geteuid();
  const auto name = name_of(me);
  const std::string owner = name.empty() ? std::to_string(me) + ":" + std::to_string(::getegid()) : name + ":";
  return "to give it back, run as root: chown -R " + owner + " " + shell_word(folder.string());
}

bool strictly_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const auto a = inner.lexically_normal();
  const auto b = outer.lexically_normal();
  auto i = a.begin();
  for (auto o = b.begin(); o != b.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing slash
    if (i == a.end() || *i != *o) return false;
  }
  return i != a.end() && !i->empty();
}

// Whether `folder` lies in the home folder of the user who runs the program,
// one of the user's own: a folder there that another user made (root, in a
// start through sudo) was taken from the user. Never for root, whose
// program a start with another user's home is not.
bool in_own_home(const std::filesystem::path& folder) {
  const uid_t me = ::geteuid();
  const char* home = std::getenv("HOME");
  struct stat st{};
  return me != 0 && home != nullptr && *home == '/' && ::stat(home, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == me && strictly_inside(folder, home);
}

// "`what` belongs to user X, not to user Y, who runs the program; ..." with
// what to do: a folder that another user took from the running user's home
// is given back; anything else is that user's, whose program this is not.
std::string not_this_users(const std::filesystem::path& what, uid_t owner) {
  std::string out = what.string() + " belongs to " + user_called(owner) + ", not to " + user_called(::geteuid()) +
                    ", who runs the program; ";
  if (in_own_home(what)) return one_line(out + give_back(what));
  return one_line(out + "start the program as " + user_called(owner));
}

bool shared_by_everyone(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
}

int open_folder(int at, const char* name, bool follow) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Walks the entries in `dir`, the folder `path`, depth first, never through
// a link: `visit` sees each (the folder's descriptor and path, the entry's
// name and own status) and says whether to go on; the folders of the user's
// own that `enter` accepts (given their descriptor) are walked in turn, at
// most deepest_walk levels down. Gives false once `visit` stopped the walk.
template <typename Visit, typename Enter>
bool walk(DIR* dir, const std::filesystem::path& path, int depth, Visit& visit, Enter& enter) {
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!visit(fd, path, entry->d_name, st)) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || depth >= deepest_walk) continue;
    const int sub = open_folder(fd, entry->d_name, false);
    if (sub < 0) continue;
    DIR* inner = enter(sub) ? ::fdopendir(sub) : nullptr;
    if (inner == nullptr) {
      ::close(sub);
      continue;
    }
    const bool went_on = walk(inner, path / entry->d_name, depth + 1, visit, enter);
    ::closedir(inner);
    if (!went_on) return false;
  }
  return true;
}

// The first entry in `dir`, the folder `path`, or below it that is not this
// user's, and its owner.
std::optional<std::pair<std::filesystem::path, uid_t>> foreign_entry(DIR* dir, const std::filesystem::path& path) {
  std::optional<std::pair<std::filesystem::path, uid_t>> found;
  const uid_t me = ::geteuid();
  auto visit = [&](int, const std::filesystem::path& in, const char* name, const struct stat& st) {
    if (st.st_uid == me) return true;
    found = {in / name, st.st_uid};
    return false;
  };
  auto enter = [](int) { return true; };
  walk(dir, path, 1, visit, enter);
  return found;
}

// Takes group and other access off every entry of the user's own in `dir`,
// itself one of the user's own with mode 0700, and walks its folders the same
// way, each made 0700 first. No one else may create, rename or remove names
// in such a folder, so an entry found by name is still the one looked at when
// its mode is set.
void make_entries_private(DIR* dir, const std::filesystem::path& path) {
  const uid_t me = ::geteuid();
  auto visit = [&](int fd, const std::filesystem::path&, const char* name, const struct stat& st) {
    if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode) && st.st_uid == me && (st.st_mode & 077) != 0) {
      static_cast<void>(::fchmodat(fd, name, st.st_mode & 0700, 0));
    }
    return true;
  };
  auto enter = [&](int sub) {
    struct stat now{};
    return ::fstat(sub, &now) == 0 && now.st_uid == me && ((now.st_mode & 07777) == 0700 || ::fchmod(sub, 0700) == 0);
  };
  walk(dir, path, 1, visit, enter);
}

// The folder that the link `folder` names, opened, when the link is the
// user's own, stands in a folder that only the user may write to (so no one
// else can put another link in its place), and names a real folder of the
// user's own; -1 with the reason when not.
int open_linked_folder(const std::filesystem::path& folder, const struct stat& link, std::string& why) {
  const uid_t me = ::geteuid();
  if (link.st_uid != me) {
    why = "a link of " + user_called(link.st_uid) + ", not of " + user_called(me) + ", who runs the program";
    return -1;
  }
  const auto parent = folder.has_parent_path() ? folder.parent_path() : std::filesystem::path(".");
  struct stat above{};
  if (::stat(parent.c_str(), &above) != 0 || above.st_uid != me || (above.st_mode & 022) != 0) {
    why = "a link in " + parent.string() + ", a folder that others may write to";
    return -1;
  }
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(folder, ec);
  const std::string to = "a link to " + (ec ? std::string("a folder") : target.string());
  const int fd = open_folder(AT_FDCWD, folder.c_str(), true);
  if (fd < 0) {
    why = to + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_uid != me) {
    why = to + ", a folder of " + user_called(st.st_uid) + ", not of " + user_called(me) + ", who runs the program";
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::expected<void, std::string> check_folder_to_write(const std::filesystem::path& folder) {
  auto path = folder.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();  // a trailing slash
  for (;;) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
      if (st.st_uid == ::geteuid() || shared_by_everyone(st)) return {};
      return std::unexpected(not_this_users(path, st.st_uid));
    }
    // Missing, or not to be looked into: the folder above decides.
    auto parent = path.parent_path();
    if (parent.empty() || parent == path) return {};
    path = std::move(parent);
  }
}

std::expected<void, std::string> make_folder_private(const std::filesystem::path& folder) {
  int fd = open_folder(AT_FDCWD, folder.c_str(), false);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    const int error = errno;
    struct stat link{};
    std::string why = std::strerror(error);
    if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) fd = open_linked_folder(folder, link, why);
    if (fd < 0) return std::unexpected(one_line(folder.string() + ": " + why));
  }
  struct stat st{};
  std::string refused;
  if (::fstat(fd, &st) != 0) {
    refused = folder.string() + ": " + std::strerror(errno);
  } else if (st.st_uid != ::geteuid()) {
    refused = not_this_users(folder, st.st_uid);
  }
  DIR* dir = refused.empty() ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (refused.empty()) refused = folder.string() + ": " + std::strerror(errno);
    ::close(fd);
    return std::unexpected(one_line(refused));
  }
  // Nothing changes until nothing in the folder is another user's.
  if (const auto entry = foreign_entry(dir, folder)) {
    ::closedir(dir);
    return std::unexpected(one_line(folder.string() + ": " + entry->first.string() + " belongs to " +
                                    user_called(entry->second) + ", not to " + user_called(::geteuid()) +
                                    ", who runs the program; " + give_back(folder)));
  }
  ::rewinddir(dir);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(::dirfd(dir), 0700) != 0) {
    const std::string why = std::strerror(errno);
    ::closedir(dir);
    return std::unexpected(one_line(folder.string() + ": cannot make it private: " + why));
  }
  make_entries_private(dir, folder);
  ::closedir(dir);
  return {};
}

}  // namespace zorv::platform
