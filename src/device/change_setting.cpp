/*
 * Changes the phantom-process setting, or restores it, as one guarded sequence: inspect, compare
 * with what the caller saw, consult the restore record, write, inspect again. The record ties the
 * two directions together: a change saves the old value before writing, and a restore reads it
 * back and deletes the record at the end. The checks before the write return without touching the
 * phone's setting.
 */
#include "device/change_setting.hpp"

#include <system_error>

#include "device/adb_parsers.hpp"
#include "device/backup.hpp"
#include "device/inspection.hpp"
#include "device/validation_error.hpp"

namespace zorv {

ArgList phantom_write_command(std::string_view strategy, std::string_view desired) {
  // With "limit" and "32" the result is device_config put activity_manager max_phantom_processes
  // 32; with "null" it is the delete form without a value. Any strategy other than "limit" takes
  // the settings branch, so callers must rule out "unsupported" first.
  const bool erase = desired == "null";
  ArgList args = strategy == "limit"
                     ? ArgList{"device_config", erase ? "delete" : "put", "activity_manager", "max_phantom_processes"}
                     : ArgList{"settings", erase ? "delete" : "put", "global", "settings_enable_monitor_phantom_procs"};
  if (!erase) args.emplace_back(desired);
  return args;
}

Result<Inspection> change_setting(const Runtime& rt, AdbContext& ctx, const Inspection& expected, bool restore) {
  auto inspected = inspect_device(rt, ctx, expected.serial);
  if (!inspected) return fail(inspected.error());
  const Inspection& current = *inspected;

  if (current.identity != expected.identity || current.fingerprint != expected.fingerprint ||
      current.value != expected.value || current.strategy != expected.strategy) {
    return fail(validation_error("设备或设置已变化，请重新检查后再操作"));
  }
  if (current.strategy == "unsupported") return fail(validation_error("此系统尚未适配，不执行修改"));
  // A restore skips this check, so a saved value can be put back even when the probe finds no
  // limit.
  if (!restore && current.capability != "framework_detected") {
    return fail(AppError::new_("unknown_runtime", "runtime_probe", "未检测到系统幻影进程管理能力，已停止修改", false));
  }
  if (current.backup_status != "available" && current.backup_status != "none") {
    return fail(AppError::new_("backup_conflict", "backup", "恢复记录与当前系统不一致，请先归档旧记录并重新检查", false));
  }

  // The inspection carries only a status word, so the record itself is loaded for its original
  // value.
  auto record = load_backup(rt, current.identity);
  if (!record) return fail(record.error());

  std::string desired;
  if (restore) {
    if (!record->has_value()) return fail(validation_error("此电脑没有该设备的恢复记录"));
    const Backup& b = **record;
    // The phone may hold the target, as after a change, or already the original, as when an
    // earlier restore wrote it but left the record. A third value means someone else changed it.
    if (b.identity != current.identity || b.fingerprint != current.fingerprint || b.sdk != current.sdk ||
        b.strategy != current.strategy || (current.value != b.target && current.value != b.original)) {
      return fail(validation_error("系统或配置已在外部更改，已停止恢复，请人工核对"));
    }
    desired = b.original;  // written even when the phone already holds it
  } else {
    if (current.value == current.target) return current;
    if (!record->has_value()) {
      const Backup fresh{current.identity, current.fingerprint, current.sdk,
                         current.strategy, current.value,       current.target};
      // The old value must be on disk before the phone is written, or a failure in between would
      // lose it.
      if (auto saved = save_backup(rt, fresh); !saved) return fail(saved.error());
    } else {
      const Backup& b = **record;
      // A matching record whose original equals the current value is reused, for instance when an
      // earlier attempt saved it but the write failed.
      if (b.identity != current.identity || b.fingerprint != current.fingerprint || b.sdk != current.sdk ||
          b.strategy != current.strategy || b.target != current.target || b.original != current.value) {
        return fail(validation_error("已有不同的恢复记录，已停止修改，请先核对记录"));
      }
    }
    desired = current.target;
  }

  if (auto valid = validate_config_value(current.strategy, desired); !valid) return fail(valid.error());
  if (auto written = run_shell(rt, ctx, expected.serial, phantom_write_command(current.strategy, desired)); !written) {
    return fail(written.error());
  }

  // A shell command that succeeds does not prove the value took hold, so the phone is read again.
  // On a mismatch the record stays, keeping the original value available.
  auto readback = inspect_device(rt, ctx, expected.serial);
  if (!readback) return fail(readback.error());
  if (readback->identity != current.identity || readback->fingerprint != current.fingerprint ||
      readback->value != desired) {
    return fail(AppError::new_("readback_mismatch", "readback",
                               "未能确认配置写入，恢复记录已保留。请重新连接并检查，勿视为成功", true));
  }

  if (restore) {
    std::error_code ec;
    // remove returns false for a file that is already gone, so that counts as a failure too. The
    // phone has its original value by now.
    if (!std::filesystem::remove(backup_path(rt, current.identity), ec) || ec) {
      return fail(validation_error("已恢复配置，但本地恢复记录清理失败"));
    }
    // The readback was taken while the record still existed, so its record fields are brought up
    // to date here.
    readback->backup_status = "none";
    readback->can_restore = false;
  }
  return std::move(*readback);
}

}  // namespace zorv
