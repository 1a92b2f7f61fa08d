// What a data folder holds: the entries of other users in it, found by a
// walk that never follows a link, and the folder made private.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/linux/user_folders_advice.hpp"
#include "platform/linux/user_folders_rules.hpp"

namespace zorv::platform::folders {

// The entries of other users in a data folder: those given back (the topmost
// of each branch) and those removed instead (one with more than one link,
// whose file may lie outside the folder, or one that is no file, folder or
// link). What lies in a folder of another user's that the user cannot read is
// given back with it, unseen.
struct Foreign {
  struct Entry {
    std::filesystem::path path;
    struct stat st;
    // The entry, or anything under it that the walk sees, lies on another
    // file system than the data folder.
    bool other_device = false;
  };
  std::vector<Entry> taken;
  std::vector<Entry> odd;
  // Whose entries the walk saw, in the order first seen: those of `taken`
  // and `odd`, and those it saw inside a folder of `taken`.
  std::vector<uid_t> owners;
  // The inodes of the user's own folders, the data folder among them, that hold
  // an entry of another user's at any depth: root's command enters them
  // whatever the user changes in them meanwhile.
  std::vector<ino_t> holding;
  bool any() const { return !taken.empty() || !odd.empty(); }
};

// What one walk through a data folder finds, with nothing changed: the
// entries of other users, and whether anything of the user's own in it is not
// yet private (the folder, or a folder in it, other than 0700; another entry
// that the group or others may use).
struct Survey {
  Foreign foreign;
  bool to_make_private = false;
};

// The data folder behind `found` (an O_PATH descriptor) read through once.
std::expected<Survey, Refusal> survey_data_folder(const Fd& found, const std::filesystem::path& folder);

// The data folder behind `found`: read through for entries of other users,
// with nothing changed, while `to_make_private` is empty, which then holds
// whether anything in it is not yet private; with `make`, made private when
// anything is (an entry of another user's put there since the read is named
// all the same). Every start after the first reads the folder through once.
std::optional<Refusal> claim_data_folder(const Fd& found, const std::filesystem::path& folder, bool make,
                                         std::optional<bool>& to_make_private);

}  // namespace zorv::platform::folders
