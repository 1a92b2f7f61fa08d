#include "device/archive.hpp"

#include <system_error>

#include "device/backup.hpp"
#include "device/inspection.hpp"
#include "platform/files.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

std::chrono::system_clock::time_point now(const Runtime& rt) {
  if (auto clock = rt.options().archive_clock) return clock();
  return std::chrono::system_clock::now();
}

// Copies one file into the archive folder under its new name and removes it.
Result<void> archive_file(const Runtime& rt, const std::filesystem::path& source, const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::exists(source, ec) || ec) return {};  // nothing to move

  const auto& synced = rt.options().folder_synced;
  const auto destination = folder / archive_name(now(rt), source);
  auto content = platform::read_whole_file(source);
  if (!content) return fail(validation_error("无法读取恢复记录进行归档"));
  auto file = platform::WritableFile::open(destination, platform::WritableFile::Mode::create_new);
  if (!file) return fail(validation_error("无法归档恢复记录"));
  // The copy's name is on the disk before the original goes, so a power cut
  // never loses both.
  if (!file->write_all(*content) || !file->sync() || !platform::sync_folder(folder, synced)) {
    return fail(validation_error("无法保存恢复记录归档"));
  }
  if (!std::filesystem::remove(source, ec) || ec) return fail(validation_error("已归档，但无法清理原恢复记录"));
  // A removal lost to a power cut only brings the old record back beside its copy.
  static_cast<void>(platform::sync_folder(source.parent_path(), synced));
  file->close();
  return {};
}

}  // namespace

std::string archive_name(std::chrono::system_clock::time_point when, const std::filesystem::path& source) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  return std::to_string(ns > 0 ? static_cast<unsigned long long>(ns) : 0ULL) + "-" + source.filename().string();
}

Result<Inspection> archive_backup(const Runtime& rt, AdbContext& ctx, const Inspection& expected) {
  auto fresh = inspect_device(rt, ctx, expected.serial);
  if (!fresh) return fail(fresh.error());
  if (fresh->identity != expected.identity || fresh->fingerprint != expected.fingerprint ||
      fresh->value != expected.value || fresh->backup_status != expected.backup_status) {
    return fail(validation_error("设备或记录已变化，请重新检查"));
  }
  if (fresh->backup_status == "available" || fresh->backup_status == "none") {
    return fail(validation_error("当前恢复记录不需要归档"));
  }

  const auto folder = rt.backups_dir() / "archive";
  if (!platform::create_private_folders(folder)) return fail(validation_error("无法创建恢复记录归档目录"));

  for (const auto& source : {backup_path(rt, fresh->identity), backup_pending_path(rt, fresh->identity)}) {
    if (auto moved = archive_file(rt, source, folder); !moved) return fail(moved.error());
  }
  return inspect_device(rt, ctx, expected.serial);
}

}  // namespace zorv
