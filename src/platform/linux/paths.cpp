#include "platform/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace zorv::platform {

namespace {

// HOME, when it is an absolute path: one relative to the working folder is
// no home (the start refuses it).
std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return std::filesystem::path(home);
  return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path, else
// `fallback` in the home folder.
std::optional<std::filesystem::path> base_dir(const char* variable, const std::filesystem::path& fallback) {
  if (const char* xdg = std::getenv(variable); xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg);
  if (auto home = home_dir()) return *home / fallback;
  return std::nullopt;
}

}  // namespace

void drop_relative_base_folders() {
  for (const char* variable :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '/') ::unsetenv(variable);
  }
}

std::optional<std::filesystem::path> user_data_dir() { return base_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> user_cache_dir() { return base_dir("XDG_CACHE_HOME", ".cache"); }

std::optional<std::filesystem::path> adb_user_dir() {
  if (auto home = home_dir()) return *home / ".android";
  return std::nullopt;
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<std::filesystem::path> executable_dir() {
  auto exe = executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

}  // namespace zorv::platform
