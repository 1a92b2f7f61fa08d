// What a data folder holds: the entries of other users in it, found by a
// walk that never follows a link, and the folder made private.
#pragma once

#include <sys/stat.h>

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
  };
  std::vector<Entry> taken;
  std::vector<Entry> odd;
  bool any() const { return !taken.empty() || !odd.empty(); }
};

// The data folder behind `found` (an O_PATH descriptor): read through for
// entries of other users (`make` false), or made private (`make`, once it was
// read through: an entry of another user's put there since is named all the
// same).
std::optional<Refusal> claim_data_folder(const Fd& found, const std::filesystem::path& folder, bool make);

}  // namespace zorv::platform::folders
