// The walk through a data folder (see the header).
#include "platform/linux/user_folders_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/linux/user_folders_words.hpp"

namespace zorv::platform::folders {

namespace fs = std::filesystem;

namespace {

// Walks the entries in `dir`, the folder `path`, depth first, never through
// a link: `visit` sees each (the folder's descriptor and path, the entry's
// name, own status and depth); the folders that `enter` accepts (given their
// descriptor and status) are walked in turn, at most deepest_walk levels down.
template <typename Visit, typename Enter>
void walk(DIR* dir, const fs::path& path, int depth, Visit& visit, Enter& enter) {
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    visit(fd, path, entry->d_name, st, depth);
    if (!S_ISDIR(st.st_mode) || depth >= deepest_walk) continue;
    const int sub = open_retrying(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (sub < 0) continue;
    DIR* inner = enter(sub, st) ? ::fdopendir(sub) : nullptr;
    if (inner == nullptr) {
      ::close(sub);
      continue;
    }
    walk(inner, path / entry->d_name, depth + 1, visit, enter);
    ::closedir(inner);
  }
}

// One walk through `dir`, the data folder `path` whose own status is `top`:
// its entries of other users, and whether make_entries_private would change
// anything there. Nothing is changed.
Survey survey(DIR* dir, const fs::path& path, const struct stat& top) {
  Survey found;
  auto& foreign = found.foreign;
  found.to_make_private = (top.st_mode & 07777) != 0700;
  const uid_t me = ::geteuid();
  // The folder of another user's (its index in `taken`) that the walk is
  // inside, or -1 outside every such folder. The mark at index d is that of
  // the folder whose entries lie at depth d + 1 (index 0: the data folder).
  std::vector<std::ptrdiff_t> inside_theirs{-1};
  // The folders on the way down to the entry looked at, indexed as above:
  // each folder's inode, whether it is the user's, and whether it is known
  // to hold an entry of another user's (then so are the folders above it).
  struct Holder {
    ino_t inode;
    bool mine;
    bool holds_theirs = false;
  };
  std::vector<Holder> way{{top.st_ino, true}};
  const auto holds_theirs = [&] {
    for (auto folder = way.rbegin(); folder != way.rend() && !folder->holds_theirs; ++folder) {
      folder->holds_theirs = true;
      if (folder->mine) foreign.holding.push_back(folder->inode);
    }
  };
  auto visit = [&](int, const fs::path& in, const char* name, const struct stat& st, int depth) {
    inside_theirs.resize(static_cast<std::size_t>(depth));
    way.resize(static_cast<std::size_t>(depth));
    const std::ptrdiff_t theirs = inside_theirs.back();
    const bool other_device = st.st_dev != top.st_dev;
    if (theirs >= 0 && other_device) foreign.taken[static_cast<std::size_t>(theirs)].other_device = true;
    if (st.st_uid != me) {
      holds_theirs();
      if (std::ranges::find(foreign.owners, st.st_uid) == foreign.owners.end()) foreign.owners.push_back(st.st_uid);
    }
    if (st.st_uid == me) {
      // What make_entries_private changes; folders are judged as it enters them.
      if (theirs < 0 && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0) {
        found.to_make_private = true;
      }
      return;
    }
    const bool kept_kind = S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || S_ISREG(st.st_mode);
    if (!kept_kind || (S_ISREG(st.st_mode) && st.st_nlink > 1)) {
      foreign.odd.push_back({in / name, st, other_device});
    } else if (theirs < 0) {
      foreign.taken.push_back({in / name, st, other_device});
    }
  };
  auto enter = [&](int, const struct stat& st) {
    std::ptrdiff_t theirs = inside_theirs.back();
    if (theirs < 0 && st.st_uid != me) {
      theirs = static_cast<std::ptrdiff_t>(foreign.taken.size()) - 1;  // the folder, just taken by `visit`
    } else if (theirs < 0 && (st.st_mode & 07777) != 0700) {
      found.to_make_private = true;
    }
    inside_theirs.push_back(theirs);
    way.push_back({st.st_ino, st.st_uid == me});
    return true;
  };
  walk(dir, path, 1, visit, enter);
  // In the order of their names, whatever order the folder lists them in.
  const auto by_path = [](const Foreign::Entry& a, const Foreign::Entry& b) { return a.path < b.path; };
  std::sort(foreign.taken.begin(), foreign.taken.end(), by_path);
  std::sort(foreign.odd.begin(), foreign.odd.end(), by_path);
  return found;
}

// Takes group and other access off every entry of the user's own in `dir`,
// itself one of the user's own with mode 0700, and walks its folders the same
// way, each made 0700 first. No one else may create, rename or remove names
// in such a folder, so an entry found by name is still the one looked at when
// its mode is set. Gives whether it met an entry of another user's (one put
// there since the folder was read through), which it leaves as it is.
bool make_entries_private(DIR* dir, const fs::path& path) {
  const uid_t me = ::geteuid();
  bool met_theirs = false;
  auto visit = [&](int fd, const fs::path&, const char* name, const struct stat& st, int) {
    if (st.st_uid != me) {
      met_theirs = true;
    } else if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0) {
      static_cast<void>(::fchmodat(fd, name, st.st_mode & 0700, 0));
    }
  };
  auto enter = [&](int sub, const struct stat& st) {
    if (st.st_uid != me) return false;
    struct stat now{};
    return ::fstat(sub, &now) == 0 && now.st_uid == me && ((now.st_mode & 07777) == 0700 || ::fchmod(sub, 0700) == 0);
  };
  walk(dir, path, 1, visit, enter);
  return met_theirs;
}

// The data folder behind `found` (an O_PATH descriptor), open for reading.
std::expected<DIR*, Refusal> open_data_folder(const Fd& found, const fs::path& folder) {
  const int fd = open_retrying(found.get(), ".", O_RDONLY | O_DIRECTORY);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir != nullptr) return dir;
  const int error = errno;
  if (fd >= 0) ::close(fd);
  Refusal r = failed(folder, error);
  r.names_folder = true;
  return std::unexpected(std::move(r));
}

// Makes the data folder behind `found` private, once a survey found nothing
// of another user's in it; one put there since is named all the same.
std::optional<Refusal> make_private(const Fd& found, const fs::path& folder) {
  auto dir = open_data_folder(found, folder);
  if (!dir) return std::move(dir.error());
  std::optional<Refusal> refusal;
  struct stat st{};
  if (::fstat(::dirfd(*dir), &st) != 0 || ((st.st_mode & 07777) != 0700 && ::fchmod(::dirfd(*dir), 0700) != 0)) {
    Refusal r;
    r.names_folder = true;
    r.said = shown(folder) + colon() + say(private_failed_words, {std::strerror(errno)});
    refusal = std::move(r);
  } else if (make_entries_private(*dir, folder)) {
    ::rewinddir(*dir);
    if (auto again = survey(*dir, folder, st); again.foreign.any()) refusal = foreign_refusal(folder, again.foreign);
  }
  ::closedir(*dir);
  return refusal;
}

}  // namespace

std::expected<Survey, Refusal> survey_data_folder(const Fd& found, const fs::path& folder) {
  auto dir = open_data_folder(found, folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  struct stat st{};
  std::expected<Survey, Refusal> surveyed;
  if (::fstat(::dirfd(*dir), &st) == 0) {
    surveyed = survey(*dir, folder, st);
  } else {
    Refusal r = failed(folder, errno);
    r.names_folder = true;
    surveyed = std::unexpected(std::move(r));
  }
  ::closedir(*dir);
  return surveyed;
}

std::optional<Refusal> claim_data_folder(const Fd& found, const fs::path& folder, bool make,
                                         std::optional<bool>& to_make_private) {
  if (!to_make_private) {
    auto surveyed = survey_data_folder(found, folder);
    if (!surveyed) return std::move(surveyed.error());
    if (surveyed->foreign.any()) return foreign_refusal(folder, surveyed->foreign);
    to_make_private = surveyed->to_make_private;
  }
  if (make && *to_make_private) return make_private(found, folder);
  return std::nullopt;
}

}  // namespace zorv::platform::folders
