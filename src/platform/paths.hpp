// Where the program's files live on this operating system.
#pragma once

#include <filesystem>
#include <optional>

namespace zorv::platform {

// The XDG base folders below are taken from their variables only when these
// hold an absolute path, as the XDG rules say; the home is HOME only when
// that is an absolute path.

// The per-user application-data folder ($XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> user_data_dir();
// The per-user cache folder ($XDG_CACHE_HOME, else ~/.cache), where
// fontconfig and the web engine keep their caches.
std::optional<std::filesystem::path> user_cache_dir();
// The folder where adb keeps the user's keys and its server's log (~/.android).
std::optional<std::filesystem::path> adb_user_dir();
// Removes from the environment each XDG base folder variable (XDG_DATA_HOME,
// XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR) that is
// empty or a relative path. The program's folders ignore such a value, and
// the folder check at start looks at what they use instead, but a library
// that takes the value as it is (the graphics library's shader cache) would
// write relative to the working folder; once the variable is gone, the
// libraries and the children use what was checked. Call it first in main,
// before any thread runs or any library has read the environment.
void drop_relative_base_folders();
// The path of the running executable. Read it before an installation can
// replace the file there: afterwards it may name the replaced file.
std::optional<std::filesystem::path> executable_path();
// The folder of the running executable.
std::optional<std::filesystem::path> executable_dir();

}  // namespace zorv::platform
