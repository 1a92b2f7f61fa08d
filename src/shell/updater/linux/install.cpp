/*
 * Installs a release with the platform's file helpers and clears what broken-off installs left.
 * Both public functions build names from leftover_prefix, so the files one creates are those the
 * other recognises. The new file is written, synced, given its permissions and closed before it is
 * renamed over the program, and it sits in the same folder because a rename cannot cross file
 * systems.
 */
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "shell/updater/install.hpp"

namespace zorv::updater {
namespace {

AppError io_failure(std::string_view step, const std::error_code& error) {
  const int code = error.value();
  return AppError::new_(code == EACCES || code == EPERM || code == EROFS ? "permission_denied" : "unexpected",
                        "validation", "无法安装更新（" + std::string(step) + "：" + std::strerror(code) + "）", false);
}

// For "/opt/app/tool" this gives ".tool.update-".
std::string leftover_prefix(const std::filesystem::path& executable) {
  return "." + executable.filename().string() + ".update-";
}

// The six characters that the unique name adds to the prefix.
bool unique_suffix(std::string_view s) {
  // The exact length keeps similar names out: ".tool.update-aB3x9Z" fits, ".tool.update-notes" has
  // five characters and stays.
  if (s.size() != 6) return false;
  for (const char c : s) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) return false;
  }
  return true;
}

}  // namespace

std::size_t remove_install_leftovers(const std::filesystem::path& executable) {
  const auto folder = executable.has_parent_path() ? executable.parent_path() : std::filesystem::path(".");
  const std::string prefix = leftover_prefix(executable);
  return platform::remove_own_files(folder, [&prefix](std::string_view name) {
    return name.starts_with(prefix) && unique_suffix(name.substr(prefix.size()));
  });
}

Result<void> replace_executable(std::span<const std::uint8_t> release, const std::filesystem::path& executable,
                                const platform::FolderSynced& synced) {
  namespace fs = std::filesystem;
  const auto folder = executable.has_parent_path() ? executable.parent_path() : fs::path(".");
  // Has to come before the new file is created, whose name would match as well.
  static_cast<void>(remove_install_leftovers(executable));
  auto created = platform::WritableFile::create_unique(folder, leftover_prefix(executable));
  if (!created) return fail(io_failure("创建文件", created.error()));
  auto& [file, temporary] = *created;

  // The new program keeps the permissions of the old one, and is executable.
  auto permissions = fs::perms(0755);
  std::error_code ec;
  // If there is no current program, or its status cannot be read, 0755 stays.
  if (const auto current = fs::status(executable, ec); !ec && fs::exists(current)) {
    permissions = (current.permissions() & fs::perms::mask) | fs::perms::owner_exec | fs::perms::group_exec |
                  fs::perms::others_exec;
  }

  const std::string_view bytes(reinterpret_cast<const char*>(release.data()), release.size());
  std::expected<void, std::error_code> done;
  const char* step = nullptr;
  // The chain stops at the first step that fails; `step` then names it and `done` holds its error.
  if (!(done = file.write_all(bytes))) {
    step = "写入";
  } else if (!(done = file.sync())) {
    step = "同步";
  } else if (!(done = file.set_permissions(permissions))) {
    step = "设置权限";
  } else if (!(done = file.close())) {
    step = "关闭";
  } else if (fs::rename(temporary, executable, ec); ec) {
    // Copied into `done` because the clean-up below reuses `ec`.
    done = std::unexpected(ec);
    step = "替换程序";
  }
  if (step != nullptr) {
    fs::remove(temporary, ec);
    return fail(io_failure(step, done.error()));
  }
  // The rename is durable once the folder is synced; a failure here leaves the
  // new program in place, so it is not reported.
  static_cast<void>(platform::sync_folder(folder, synced));
  return {};
}

}  // namespace zorv::updater
