// Installing a release on this platform: the release file is the program
// itself, and it replaces the running executable in one rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/app_error.hpp"
#include "platform/files.hpp"

namespace zorv::updater {

// Writes `release` to a new file beside `executable`, syncs it, makes it
// executable and renames it over `executable`, then syncs the folder. On any
// failure the executable is untouched and the new file is removed. The caller
// has verified the release. `synced` is called with the folder once it is synced.
Result<void> replace_executable(std::span<const std::uint8_t> release, const std::filesystem::path& executable,
                                const platform::FolderSynced& synced = {});

// Removes what an install killed before its rename left beside `executable`:
// files of this user named as the install names its new file
// (`.<name>.update-` and six letters or digits). Links, folders and every other
// name stay; nothing is followed. Gives how many were removed. An install does
// it first, and the updater once at start.
std::size_t remove_install_leftovers(const std::filesystem::path& executable);

}  // namespace zorv::updater
