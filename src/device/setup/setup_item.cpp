/*
 * Brings one item to its target or back to its recorded original and returns a new checklist. The
 * system item is handed to change_setting; the others reuse the record of an earlier change or
 * make one from the present values. That record is not removed here, even after a restore, so
 * later calls still compare against the first originals.
 */
#include "device/setup/setup_item.hpp"

#include <string>
#include <vector>

#include "device/adb_runner.hpp"
#include "device/change_setting.hpp"
#include "device/setup/background_settings.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

struct PlannedWrite {
  std::string current;
  std::string name;
  std::string desired;
};

// For battery, anything but "true" takes the app off the list, so restoring an original "false"
// undoes an earlier add.
ArgList write_command(const std::string& name, const std::string& desired) {
  if (name == "battery") {
    return {"dumpsys", "deviceidle", "whitelist", desired == "true" ? "+com.zorv.plus" : "-com.zorv.plus"};
  }
  return {"cmd", "appops", "set", std::string(app_package), name, desired};
}

}  // namespace

Result<SetupInspection> setup_item(const Runtime& rt, AdbContext& ctx, const Inspection& expected, std::string_view item,
                                   bool restore) {
  if (item == "system") {
    if (auto changed = change_setting(rt, ctx, expected, restore); !changed) return fail(changed.error());
    return inspect_setup(rt, ctx, expected.serial);
  }

  auto names = item_settings(item);
  if (!names) return fail(names.error());
  auto confirmed = confirm_expected_phone(rt, ctx, expected);
  if (!confirmed) return fail(confirmed.error());
  const Inspection fresh = std::move(*confirmed);

  auto loaded = load_setting_backup(rt, fresh, item);
  if (!loaded) return fail(loaded.error());
  SettingBackup record;
  if (loaded->has_value()) {
    record = std::move(**loaded);
  } else {
    // Checked before a record is made: one created now would hold the present values as originals,
    // and the restore would change nothing.
    if (restore) return fail(validation_error("本机没有后台设置恢复记录"));
    record.identity = fresh.identity;
    record.fingerprint = fresh.fingerprint;
    for (const auto& name : *names) {
      auto value = read_background_setting(rt, ctx, fresh.serial, name);
      if (!value) return fail(value.error());
      record.original[name] = std::move(*value);
    }
    if (auto saved = save_setting_backup(rt, fresh, item, record); !saved) return fail(saved.error());
  }

  std::vector<PlannedWrite> plan;
  for (const auto& name : *names) {
    const auto original = record.original.find(name);
    if (original == record.original.end()) return fail(validation_error("恢复记录缺少原值"));
    auto current = read_background_setting(rt, ctx, fresh.serial, name);
    if (!current) return fail(current.error());
    const std::string target(setting_target(name));
    // With original "ignore" and target "allow", a reading of "deny" stops here, before a write
    // has been made for any name.
    if (*current != original->second && *current != target) {
      return fail(validation_error("设置已在外部改变，已停止操作，请重新检测并人工核对"));
    }
    plan.push_back({std::move(*current), name, restore ? original->second : target});
  }

  for (const auto& entry : plan) {
    // Skipping what is already right lets a call repeated after a failed write carry on with the
    // rest.
    if (entry.current == entry.desired) continue;
    // Earlier writes take time, so phone and value are checked again right before this one; a
    // value that differs from the plan stops the call.
    if (auto again = confirm_expected_phone(rt, ctx, fresh); !again) return fail(again.error());
    auto now = read_background_setting(rt, ctx, fresh.serial, entry.name);
    if (!now) return fail(now.error());
    if (*now != entry.current) return fail(validation_error("设置刚刚发生变化，请重新检测"));
    if (auto valid = validate_setting_value(entry.name, entry.desired); !valid) return fail(valid.error());
    if (auto written = run_shell(rt, ctx, fresh.serial, write_command(entry.name, entry.desired)); !written) {
      return fail(written.error());
    }
    auto readback = read_background_setting(rt, ctx, fresh.serial, entry.name);
    if (!readback) return fail(readback.error());
    // A command that ran without error does not prove the change; the value read back must match.
    if (*readback != entry.desired) {
      return fail(AppError::new_("readback_mismatch", "readback", "写入后未确认设置生效，原值记录已保留，请重新检测", true));
    }
  }
  return inspect_setup(rt, ctx, fresh.serial);
}

}  // namespace zorv
