// Durable file writes: a file opened for writing that can be synced to the
// disk before it is renamed into place, and a rename that lasts through a
// power cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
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
  friend std::expected<WritableFile, std::error_code> open_owner_only_for_append(const std::filesystem::path&);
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

// The whole content of a regular file of this user's own; a missing file
// gives errc::no_such_file_or_directory. Like ReadableFile, opening never
// waits on a special file (a pipe, a device): those give
// errc::invalid_argument; another user's file gives errc::permission_denied.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// Opens `path` for writing at its end, creating it when missing, and leaves it
// readable and writable by its owner alone (0600), whatever the umask and
// whatever mode an existing file had. Only a regular file is opened, never
// through a link, and never is a special file (a pipe) waited on. Fails, with
// nothing written, when the mode cannot be set.
std::expected<WritableFile, std::error_code> open_owner_only_for_append(const std::filesystem::path& path);

// A regular file of this user's own opened for reading at any offset, for
// readers that want only a part of a file (its end) and not the whole of it.
// Opening never waits on a special file (a pipe, a device): those are
// refused, and so is a file of another user (errc::permission_denied).
class ReadableFile {
 public:
  static std::expected<ReadableFile, std::error_code> open(const std::filesystem::path& path);

  // The file's size now.
  std::expected<std::uintmax_t, std::error_code> size() const;
  // Fills `buffer` from `offset` on (short reads are continued, interrupted
  // ones retried); fewer bytes only where the file ends. Gives the count read.
  std::expected<std::size_t, std::error_code> read_at(std::uintmax_t offset, std::span<char> buffer) const;

  ReadableFile(ReadableFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile();

 private:
  explicit ReadableFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Makes an existing regular file readable and writable by its owner alone
// (0600), never through a link; a missing file gives errc::no_such_file_or_directory.
std::expected<void, std::error_code> restrict_to_owner(const std::filesystem::path& path);

// Removes the regular files of this user in `folder` whose names `matches`
// accepts. Links, folders and other users' files stay, and nothing is followed.
// Gives how many were removed; a folder that cannot be read removes none.
std::size_t remove_own_files(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& matches);

// From now on whatever this process and its children create is its owner's
// alone, whatever mode the creator asks for (umask 077). The mask the process
// was started with is kept for the programs it starts on the user's behalf
// (restore_started_file_mask). Called once, first thing in main.
void keep_new_files_private();
// Puts back the mask the process was started with (nothing when
// keep_new_files_private was never called). Safe between fork and exec.
void restore_started_file_mask();

}  // namespace zorv::platform
