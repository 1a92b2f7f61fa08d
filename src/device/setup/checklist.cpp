/*
 * Builds the three-item phone checklist from what adb reports; the shell commands issued here only
 * read. inspect_setup takes one inspection and the app's presence, derives the system item, lets
 * the monitor switch overrule it above API level 33, then compares the battery and background
 * settings with their targets and saved records. A failed inspection or app check ends the whole
 * call, while a failure inside an item only marks that item unknown. confirm_expected_phone stands
 * apart, as the check to run before acting on an earlier inspection.
 */
#include "device/setup/checklist.hpp"

#include "device/adb_parsers.hpp"
#include "device/adb_runner.hpp"
#include "device/inspection.hpp"
#include "device/presence.hpp"
#include "device/setup/background_settings.hpp"
#include "base/text.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

// Any other status is treated as a conflict and keeps can_apply false; "none" is fine because
// there is no old record to clash with.
bool record_usable(const Inspection& i) { return i.backup_status == "available" || i.backup_status == "none"; }

std::string version_title(const Inspection& i) { return "Android " + i.android + " / API " + std::to_string(i.sdk); }

std::string shown_value(const std::string& value) {
  if (value == "default") return "系统默认";
  if (value == "false") return "未加入";
  if (value == "allow") return "允许";
  if (value == "true") return "已加入";
  // Values without a label, such as "ignore" or "deny", are shown as read.
  return value;
}

}  // namespace

nlohmann::json SetupItemState::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = id;
  out["status"] = status;
  out["detail"] = detail;
  out["can_apply"] = can_apply;
  out["can_restore"] = can_restore;
  return out;
}

nlohmann::json SetupInspection::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["inspection"] = inspection.to_json();
  out["installed"] = installed;
  auto& list = out["items"] = nlohmann::json::array();
  for (const auto& item : items) list.push_back(item.to_json());
  return out;
}

// The status comes from strategy, capability and value only, so a record conflict can leave it
// "pending" while the detail names the conflict and can_apply is false. Unsupported is tested
// first and wins over a detected capability.
SetupItemState system_item(const Inspection& i) {
  SetupItemState item;
  item.id = "system";
  const bool unsupported = i.strategy == "unsupported";
  const bool detected = i.capability == "framework_detected";
  if (unsupported) {
    item.status = "unsupported";
  } else if (detected) {
    item.status = i.value == i.target ? "done" : "pending";
  } else {
    item.status = "unknown";
  }

  if (unsupported) {
    item.detail = version_title(i) + " 尚无适配的自动方案，请按手机系统提供的设置操作。";
  } else if (!detected) {
    item.detail = "未确认系统能力，停止自动修改。";
  } else if (!record_usable(i)) {
    item.detail = "恢复记录存在冲突，请先核对并归档旧记录。";
  } else {
    item.detail = std::string(i.strategy == "limit" ? "放宽子进程数量上限" : "关闭幻影进程监控") + "；当前值 " + i.value;
  }
  item.can_apply = !unsupported && detected && i.value != i.target && record_usable(i);
  item.can_restore = i.can_restore;
  return item;
}

Result<std::string> read_monitor_switch(const Runtime& rt, AdbContext& ctx, std::string_view serial) {
  const ArgList global_read{"settings", "get", "global", "settings_enable_monitor_phantom_procs"};
  auto global = run_shell(rt, ctx, serial, global_read);
  if (!global) return fail(global.error());
  if (*global == "true" || *global == "false") return std::move(*global);
  // "settings get" prints "null" for a key that is not set, and only that answer leads on to the
  // property. Other text is a failure, not a reason to assume the default.
  if (*global != "null") {
    return unless_gone<std::string>(rt, ctx, serial, shell_stage(serial, global_read),
                                    fail(validation_error("系统返回了未知的子进程监控配置")));
  }
  // An empty flag is the switch left at its default, on a phone still there.
  const ArgList flag_read{"getprop", "persist.sys.fflag.override.settings_enable_monitor_phantom_procs"};
  auto flag = read_shell(rt, ctx, serial, flag_read);
  if (!flag) return fail(flag.error());
  if (flag->empty()) return std::string("true");
  if (*flag == "true" || *flag == "false") return std::move(*flag);
  return unless_gone<std::string>(rt, ctx, serial, shell_stage(serial, flag_read),
                                  fail(validation_error("系统返回了未知的子进程监控开关状态")));
}

// Only status, detail and can_apply are rewritten; id and can_restore stay as they came in.
// can_apply is cleared first and turns true in one branch alone, so a new branch offers no change
// unless it sets the flag itself.
SetupItemState system_item_from_switch(SetupItemState item, const Inspection& i,
                                       const Result<std::string>& monitor_switch) {
  const bool monitoring_ready = i.strategy == "monitor" && i.capability == "framework_detected";
  item.can_apply = false;
  const std::string title = version_title(i);
  auto hint = [&](std::string_view text) {
    return title + "：" + std::string(text) + "。也可在手机开发者选项开启「停用/停止限制子进程」。";
  };
  if (!i.framework_limit) {
    item.status = "unknown";
    item.detail = title + "：尚未确认本机子进程管理能力。请打开手机开发者选项，查找「停用/停止限制子进程」并核对；不要修改「后台进程限制」。";
  } else if (!monitor_switch) {
    item.status = "unknown";
    item.detail = title + "：未能确认子进程监控状态。请在手机开发者选项检查「停用/停止限制子进程」，再重新检测。";
  } else if (*monitor_switch == "false") {
    // Off is done whatever the strategy or record says, so this comes before the tests that only
    // matter for a write.
    item.status = "done";
    item.detail = hint("已回读：幻影进程监控已关闭");
  } else if (monitoring_ready && record_usable(i)) {
    item.status = "pending";
    item.can_apply = true;
    item.detail = hint("当前仍启用幻影进程监控，可在电脑一键解除；修改前备份原值，完成后回读");
  } else if (monitoring_ready) {
    item.status = "unknown";
    item.detail = hint("恢复记录存在冲突，请先核对并归档旧记录，停止自动修改");
  } else {
    // The switch reads "true", but the strategy or capability rules out a write from the computer,
    // so the user is sent to the phone.
    item.status = "manual";
    item.detail = hint("当前版本尚未适配电脑自动写入，请在手机开启后重新检测");
  }
  return item;
}

Result<bool> is_app_installed(const Runtime& rt, AdbContext& ctx, std::string_view serial) {
  if (auto ok = validate_serial(serial); !ok) return fail(ok.error());
  const ArgList args = shell_call(serial, {"pm", "path", std::string(app_package)});
  // Run unclassified so that the silent exit 1 can be told apart below; other results still go
  // through classify_adb_output.
  auto run = run_adb_unclassified(rt, ctx, args);
  if (!run) return fail(run.error());
  // For a package that is not installed `pm path` prints nothing and exits 1;
  // that is the answer "no", not a failed command. It is also what a phone
  // that went away during the call leaves, so "no" needs the phone still there.
  if (run->exit_code == 1 && text::trim(run->out).empty() && text::trim(run->err).empty()) {
    return unless_gone<bool>(rt, ctx, serial, adb_stage(args), false);
  }
  auto out = classify_adb_output(args, run->exit_code, run->out, run->err);
  if (!out) return fail(out.error());
  if (lists_package(*out)) return true;
  // Accepted output that does not list the package also means "no", again only with the phone
  // still there.
  return unless_gone<bool>(rt, ctx, serial, adb_stage(args), false);
}

Result<Inspection> confirm_expected_phone(const Runtime& rt, AdbContext& ctx, const Inspection& expected) {
  auto fresh = inspect_device(rt, ctx, expected.serial);
  if (!fresh) return fail(fresh.error());
  // The serial alone is not enough: the same phone running another build is refused too, since
  // earlier findings may no longer hold.
  if (fresh->identity != expected.identity || fresh->fingerprint != expected.fingerprint) {
    return fail(validation_error("手机或系统已变化，请重新检测"));
  }
  auto installed = is_app_installed(rt, ctx, fresh->serial);
  if (!installed) return fail(installed.error());
  if (!*installed) return fail(validation_error("未安装 ZORV+，已停止操作"));
  return fresh;
}

SetupItemState inspect_background_item(const Runtime& rt, AdbContext& ctx, const Inspection& inspection, std::string_view item,
                                       bool installed) {
  SetupItemState state;
  state.id = std::string(item);
  state.status = "unknown";
  if (!installed) {
    state.status = "missing_app";
    state.detail = "未检测到 ZORV+，请先在手机安装并打开 ZORV+，再重新检测。";
    return state;
  }

  // Starts from a blank state, so a can_restore already set by an earlier name in the loop is not
  // carried into the failure.
  auto unknown = [&](const AppError& error) {
    SetupItemState failed;
    failed.id = std::string(item);
    failed.status = "unknown";
    failed.detail = error.message + "（" + error.code + "）。可打开手机设置检查。";
    return failed;
  };

  auto record = load_setting_backup(rt, inspection, item);
  if (!record) return unknown(record.error());
  auto names = item_settings(item);
  if (!names) return unknown(names.error());

  bool all_at_target = true;
  std::string detail;
  for (const auto& name : *names) {
    auto current = read_background_setting(rt, ctx, inspection.serial, name);
    if (!current) return unknown(current.error());
    const std::string_view target = setting_target(name);
    if (*current != target) all_at_target = false;
    if (record->has_value()) {
      const auto& original = (*record)->original;
      if (const auto it = original.find(name); it != original.end()) {
        // Only the original and the target are expected values. With original "ignore" and target
        // "allow", a reading of "ignore" or "allow" goes on and can be restored, while "deny" was
        // set elsewhere and makes the item unknown.
        if (*current != it->second && *current != target) {
          return unknown(validation_error("设置已在手机上改变，停止自动修改与恢复，请先人工核对"));
        }
        state.can_restore = true;
      }
    }
    if (!detail.empty()) detail += "；";
    detail += (item == "battery" ? std::string("电池优化白名单") : name) + "：" + shown_value(*current);
  }
  state.status = all_at_target ? "done" : "pending";
  state.detail = std::move(detail);
  state.can_apply = !all_at_target;
  return state;
}

Result<SetupInspection> inspect_setup(const Runtime& rt, AdbContext& ctx, std::string_view serial) {
  auto inspection = inspect_device(rt, ctx, serial);
  if (!inspection) return fail(inspection.error());
  auto installed = is_app_installed(rt, ctx, serial);
  if (!installed) return fail(installed.error());

  SetupInspection out;
  // From here on out.inspection is the one to read; the local one has been moved from.
  out.inspection = std::move(*inspection);
  out.installed = *installed;
  SetupItemState system = system_item(out.inspection);
  // API level 33 keeps the inspection's own view, 34 and up take the switch reading. A failed
  // reading is passed on as it is and makes the item unknown instead of ending the call.
  if (out.inspection.sdk > 33) {
    system = system_item_from_switch(std::move(system), out.inspection, read_monitor_switch(rt, ctx, serial));
  }
  out.items.push_back(std::move(system));
  out.items.push_back(inspect_background_item(rt, ctx, out.inspection, "battery", out.installed));
  out.items.push_back(inspect_background_item(rt, ctx, out.inspection, "background", out.installed));
  return out;
}

}  // namespace zorv
