/*
 * Wraps the POSIX file calls so that a written record lasts through a power cut and stays private
 * to its owner. A record goes through a WritableFile with write_all, sync and close, and then
 * rename_and_sync_folder, because the final name must not reach the disk before the content.
 * ReadableFile, the append opener and restrict_to_owner check the type on the opened descriptor
 * and not on the path, so the file checked is the file used. Errors are taken from errno before a
 * later call can change it. The process's file mask is the one shared state.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace zorv::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The mask the process was started with, once keep_new_files_private took it.
mode_t started_file_mask = 0;
// Kept apart from the mask because 0 is itself a valid mask.
bool file_mask_kept = false;

}  // namespace

void keep_new_files_private() {
  // A second call still sets 077 but keeps the mask noted first: a process started with 022 would
  // otherwise note 077 as its starting mask.
  const mode_t before = ::umask(077);
  if (file_mask_kept) return;
  started_file_mask = before;
  file_mask_kept = true;
}

void restore_started_file_mask() {
  if (file_mask_kept) ::umask(started_file_mask);
}

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder, const FolderSynced& on_synced) {
  // The parent path of a bare file name is empty and stands for the current folder; the callback
  // then gets "." too.
  const auto& name = folder.empty() ? std::filesystem::path(".") : folder;
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  const bool synced = ::fsync(fd) == 0;
  const auto error = last_error();
  ::close(fd);
  if (!synced) return std::unexpected(error);
  if (on_synced) on_synced(name);
  return {};
}

std::expected<void, std::error_code> rename_and_sync_folder(const std::filesystem::path& from,
                                                            const std::filesystem::path& to,
                                                            const FolderSynced& on_synced) {
  // A record is never replaced by a link, whoever put it at the temporary name.
  struct stat st{};
  if (::lstat(from.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return sync_folder(to.parent_path(), on_synced);
}

std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& folder) {
  auto path = folder.lexically_normal();
  // "a/b/" has no file name and becomes "a/b"; the root has no relative part and stays as it is.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();  // a trailing slash
  // The folders to make, the innermost first.
  std::vector<std::filesystem::path> missing;
  // Climbs to the nearest existing folder: for /a/b/c with only /a there, missing holds /a/b/c and
  // /a/b, and the loop below makes them in reverse. A relative path ends at the empty parent, an
  // absolute one at the root, which is its own parent.
  while (!path.empty()) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
      break;
    }
    if (errno != ENOENT) return std::unexpected(last_error());
    missing.push_back(path);
    auto parent = path.parent_path();
    if (parent == path) break;
    path = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno != EEXIST) return std::unexpected(last_error());
      // Made meanwhile by another part of the program: it stays as it is.
      struct stat st{};
      if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
      }
      continue;
    }
    // The umask may have taken bits off the new folder; it gets exactly 0700.
    int fd;
    do {
      fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    struct stat st{};
    // The special bits are compared too: a umask of 0177 leaves 0600, and a set-group-id bit taken
    // over from the parent folder gives 02700; both become 0700.
    const bool mended = ::fstat(fd, &st) == 0 && ((st.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0);
    const auto error = last_error();
    ::close(fd);
    if (!mended) return std::unexpected(error);
  }
  return {};
}

std::expected<WritableFile, std::error_code> WritableFile::open(const std::filesystem::path& path, Mode mode) {
  // O_EXCL with O_CREAT also refuses a link at the path, even a dangling one.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (mode == Mode::create_fresh) {
    struct stat st{};
    // lstat looks at a link itself, so a link is refused whatever it leads to. Should another file
    // take the name after the unlink, O_EXCL makes the open fail instead of using it.
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return std::unexpected(std::make_error_code(std::errc::file_exists));
      }
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    } else if (errno != ENOENT) {
      return std::unexpected(last_error());
    }
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return WritableFile(fd);
}

std::expected<WritableFile::Unique, std::error_code> WritableFile::create_unique(const std::filesystem::path& folder,
                                                                                std::string_view prefix) {
  std::string path = (folder / (std::string(prefix) + "XXXXXX")).string();
  // mkostemp writes the chosen characters over the X's in path's own buffer, so path then holds
  // the real name; it also creates the file with 0600 itself.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return Unique{WritableFile(fd), std::filesystem::path(std::move(path))};
}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  // Without this check a self-assignment would close the file. An error from closing the old file
  // is dropped here, so a caller that needs it calls close first.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::expected<void, std::error_code> WritableFile::write_all(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  // If 4 of 10 bytes go out, the next round writes the other 6. After an error the file may hold a
  // first part of the bytes.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // Without this, a write that takes nothing would be repeated for ever.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> WritableFile::sync() {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> WritableFile::set_permissions(std::filesystem::perms permissions) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (::fchmod(fd_, static_cast<mode_t>(permissions & std::filesystem::perms::mask)) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::error_code> WritableFile::close() {
  if (fd_ < 0) return {};
  // Not retried on EINTR: the descriptor is released either way.
  const bool closed = ::close(fd_) == 0;
  const auto error = last_error();
  // Done after a failure too, so that the destructor does not close a number that may by then
  // belong to another file.
  fd_ = -1;
  if (!closed) return std::unexpected(error);
  return {};
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  // Opened as ReadableFile opens: a regular file only, and a pipe is never waited on.
  auto file = ReadableFile::open(path);
  if (!file) return std::unexpected(file.error());
  std::string out;
  char buffer[8192];
  for (;;) {
    // The count of bytes held is the next offset: a file of 20000 bytes is read as 8192, 8192 and
    // 3616, and the short last count ends the loop. One of exactly 8192 takes a second read that
    // gives 0.
    const auto n = file->read_at(out.size(), buffer);
    if (!n) return std::unexpected(n.error());
    out.append(buffer, *n);
    if (*n < sizeof buffer) break;
  }
  return out;
}

std::expected<WritableFile, std::error_code> open_owner_only_for_append(const std::filesystem::path& path) {
  // O_NONBLOCK: a pipe without a reader fails at once instead of waiting for one.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  // Takes the descriptor before the checks, so that each early return closes it; the error is
  // built before that close.
  WritableFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Made 0600 whatever it was: the umask may have narrowed a new file's mode
  // further, and a file left by an earlier version may be readable by others.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return std::unexpected(last_error());
  return file;
}

std::expected<ReadableFile, std::error_code> ReadableFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    // A link is followed here, and the checks below judge the file it leads to.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  ReadableFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // What another user put there (root, say) is not the user's record.
  if (st.st_uid != ::geteuid()) return std::unexpected(std::make_error_code(std::errc::permission_denied));
  return file;
}

std::expected<std::uintmax_t, std::error_code> ReadableFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uintmax_t>(st.st_size);
}

std::expected<std::size_t, std::error_code> ReadableFile::read_at(std::uintmax_t offset, std::span<char> buffer) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // pread leaves the file position alone, so calls do not depend on each other. An offset at or
    // past the end gives a count of 0, not an error.
    const ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::error_code> restrict_to_owner(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  std::error_code error;
  // The error is collected instead of returned, so that one close serves every outcome and cannot
  // change it.
  if (::fstat(fd, &st) != 0) {
    error = last_error();
  } else if (!S_ISREG(st.st_mode)) {
    error = std::make_error_code(std::errc::invalid_argument);
  } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    error = last_error();
  }
  ::close(fd);
  if (error) return std::unexpected(error);
  return {};
}

std::size_t remove_own_files(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& matches) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  // On success dir owns dir_fd: closedir closes it, and until then it still serves the lookups
  // below.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Asked about each entry by its bare name, "." and ".." and folders included; the type and
    // owner are checked only afterwards.
    if (!matches(entry->d_name)) continue;
    struct stat st{};
    // Looked up relative to the open folder, so the check and the removal stay in this folder even
    // if its path is renamed meanwhile.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace zorv::platform
