// Records the folders that platform::sync_folder syncs while it lives, in
// order. The syncs under test happen on the test's own thread.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "platform/files.hpp"

namespace zorv::test {

class FolderSyncs {
 public:
  FolderSyncs() {
    current() = this;
    platform::set_folder_sync_hook_for_test(&record);
  }
  ~FolderSyncs() {
    platform::set_folder_sync_hook_for_test(nullptr);
    current() = nullptr;
  }
  FolderSyncs(const FolderSyncs&) = delete;
  FolderSyncs& operator=(const FolderSyncs&) = delete;

  std::vector<std::filesystem::path> folders;
  // Also called at each sync, to look at the files at that moment.
  std::function<void(const std::filesystem::path& folder)> at_sync;

 private:
  static FolderSyncs*& current() {
    static FolderSyncs* instance = nullptr;
    return instance;
  }
  static void record(const std::filesystem::path& folder) {
    FolderSyncs* self = current();
    if (self == nullptr) return;
    self->folders.push_back(folder);
    if (self->at_sync) self->at_sync(folder);
  }
};

}  // namespace zorv::test
