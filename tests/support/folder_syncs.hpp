// Records, in order, the folders synced by the code that is handed hook():
// platform::sync_folder calls it after each sync it was given it for. The
// syncs under test happen on the test's own thread.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "platform/files.hpp"

namespace zorv::test {

class FolderSyncs {
 public:
  FolderSyncs() = default;
  FolderSyncs(const FolderSyncs&) = delete;
  FolderSyncs& operator=(const FolderSyncs&) = delete;

  // Records into this object, which must outlive every call given it.
  platform::FolderSynced hook() {
    return [this](const std::filesystem::path& folder) {
      folders.push_back(folder);
      if (at_sync) at_sync(folder);
    };
  }

  std::vector<std::filesystem::path> folders;
  // Also called at each sync, to look at the files at that moment.
  std::function<void(const std::filesystem::path& folder)> at_sync;
};

}  // namespace zorv::test
