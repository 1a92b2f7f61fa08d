// Where the program's files live on this operating system.
#pragma once

#include <filesystem>
#include <optional>

namespace zorv::platform {

// The per-user application-data folder ($XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> user_data_dir();
// The per-user cache folder ($XDG_CACHE_HOME, else ~/.cache), where
// fontconfig and the web engine keep their caches.
std::optional<std::filesystem::path> user_cache_dir();
// The folder where adb keeps the user's keys and its server's log (~/.android).
std::optional<std::filesystem::path> adb_user_dir();
// The path of the running executable. Read it before an installation can
// replace the file there: afterwards it may name the replaced file.
std::optional<std::filesystem::path> executable_path();
// The folder of the running executable.
std::optional<std::filesystem::path> executable_dir();

}  // namespace zorv::platform
