// Durable file writes: a file opened for writing that can be synced to the
// disk before it is renamed into place, and a rename that lasts through a
// power cut.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace zorv::platform {

class WritableFile {
 public:
  enum class Mode {
    create_new,    // fails with file_exists when the path is taken
    create_fresh,  // a new file; a plain file of this user left at the path is removed first,
                   // anything else there (a link, a folder) fails with file_exists
  };
  // Either way the file is created anew (permissions 0600), never opened
  // through a symbolic link.

  static std::expected<WritableFile, std::error_code> open(const std::filesystem::path& path, Mode mode);

  // A new file (permissions 0600) in `folder` whose name is `prefix` followed
  // by six characters that no other file there has, and its path.
  struct Unique;
  static std::expected<Unique, std::error_code> create_unique(const std::filesystem::path& folder,
                                                              std::string_view prefix);

  // Writes every byte (short writes are continued, interrupted ones retried).
  std::expected<void, std::error_code> write_all(std::string_view bytes);
  // Flushes data and metadata to the disk.
  std::expected<void, std::error_code> sync();
  // Sets the file's permission bits.
  std::expected<void, std::error_code> set_permissions(std::filesystem::perms permissions);
  // Closes the file; the error is the operating system's report of a write
  // that did not reach the file. Closing a closed file does nothing.
  std::expected<void, std::error_code> close();

  WritableFile(WritableFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  WritableFile& operator=(WritableFile&& other) noexcept;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  ~WritableFile() { close(); }

 private:
  explicit WritableFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct WritableFile::Unique {
  WritableFile file;
  std::filesystem::path path;
};

// Called with the folder after a folder sync succeeded, by whoever asks for
// the sync and hands one in (tests watch the order of the syncs through it).
using FolderSynced = std::function<void(const std::filesystem::path& folder)>;

// Renames `from` to `to` (replacing a file of that name), then syncs the folder
// of `to` so that the new name is on the disk. The error is the rename's, or
// the folder sync's when the rename itself went through. A symbolic link at
// `from` is never renamed: it fails with too_many_symbolic_link_levels.
std::expected<void, std::error_code> rename_and_sync_folder(const std::filesystem::path& from,
                                                            const std::filesystem::path& to,
                                                            const FolderSynced& on_synced = {});

// Syncs a folder's entries (names created, renamed or removed in it) to the disk.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder,
                                                 const FolderSynced& on_synced = {});

// Creates `folder` and every missing folder above it with permissions 0700,
// whatever the umask; a folder that exists keeps its permissions. The error
// is not_a_directory when something else has one of the names.
std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& folder);

// The whole content of a file; a missing file gives errc::no_such_file_or_directory.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace zorv::platform
