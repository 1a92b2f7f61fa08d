/*
 * Reads the app's battery and background settings over adb as plain words and keeps their first
 * values in a JSON record. A reading goes from the shell command through the parser for its
 * setting; the value check covers parsed permission modes and, again, loaded records. Saving
 * writes and syncs a pending file, then renames it, and stops if a record already exists, so a
 * caller loads first and saves only when nothing was there.
 */
#include "device/setup/background_settings.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "device/adb_runner.hpp"
#include "device/backup.hpp"
#include "device/presence.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

using Fault = std::unexpected<std::string>;

constexpr std::array<std::string_view, 2> battery_values{"true", "false"};
constexpr std::array<std::string_view, 5> permission_values{"deny", "allow", "ignore", "default", "foreground"};

bool is_permission(std::string_view setting) {
  return setting == "RUN_IN_BACKGROUND" || setting == "RUN_ANY_IN_BACKGROUND";
}

}  // namespace

Result<std::vector<std::string>> item_settings(std::string_view item) {
  if (item == "background") return std::vector<std::string>{"RUN_IN_BACKGROUND", "RUN_ANY_IN_BACKGROUND"};
  if (item == "battery") return std::vector<std::string>{"battery"};
  return fail(validation_error("未知的设置项"));
}

// Names other than "battery" all get "allow", unknown ones too, so callers take the name from
// item_settings.
std::string_view setting_target(std::string_view setting) { return setting == "battery" ? "true" : "allow"; }

// A name that is neither battery nor a permission leaves ok false and is refused like a bad value.
// "default" passes for a permission but not for battery.
Result<void> validate_setting_value(std::string_view setting, std::string_view value) {
  bool ok = false;
  if (setting == "battery") {
    ok = std::ranges::find(battery_values, value) != battery_values.end();
  } else if (is_permission(setting)) {
    ok = std::ranges::find(permission_values, value) != permission_values.end();
  }
  if (!ok) return fail(validation_error("后台设置恢复值不合法，已停止操作"));
  return {};
}

// Lines of the allow-list look like "user,com.zorv.plus,10234".
Result<std::string> parse_allow_list(std::string_view output) {
  bool recognised = false;
  bool listed = false;
  for (const auto line : text::split_lines(output)) {
    // One line with two commas is enough to accept the output as the list. Without such a line, as
    // with empty output, the answer is a failure and not "false", because the app's absence would
    // prove nothing.
    if (std::ranges::count(line, ',') >= 2) recognised = true;
    const auto first = line.find(',');
    if (first == std::string_view::npos) continue;
    const auto rest = line.substr(first + 1);
    // The whole second field is compared: "user,com.zorv.plus,10234" gives "com.zorv.plus,10234"
    // and then "com.zorv.plus", while a longer package name that starts the same way does not
    // match.
    if (rest.substr(0, rest.find(',')) == app_package) listed = true;
  }
  if (!recognised) return fail(validation_error("系统未返回可识别的电池优化名单，请在手机上检查"));
  return std::string(listed ? "true" : "false");
}

// "RUN_IN_BACKGROUND: allow; time=+5d1h2m3s ago", or, for an app that never had
// the operation set, "No operations." followed by "Default mode: allow".
Result<std::string> parse_appops_mode(std::string_view output, std::string_view setting) {
  const std::string prefix = std::string(setting) + ": ";
  const auto all = text::split_lines(output);
  std::optional<std::string> value;
  for (const auto raw : all) {
    const auto line = text::trim(raw);
    if (line.starts_with(prefix)) {
      const auto rest = line.substr(prefix.size());
      // "RUN_IN_BACKGROUND: allow; time=+5d1h2m3s ago" is cut to "allow". Without a semicolon find
      // gives npos and substr keeps the whole rest.
      value = std::string(text::trim(rest.substr(0, rest.find(';'))));
      break;
    }
  }
  // The default counts only when the operation has no line of its own and the output says "No
  // operations."; a default line by itself is not taken as an answer.
  if (!value && output.find("No operations.") != std::string_view::npos) {
    static constexpr std::string_view default_mode = "Default mode: ";
    for (const auto raw : all) {
      const auto line = text::trim(raw);
      if (line.starts_with(default_mode)) {
        value = std::string(line.substr(default_mode.size()));
        break;
      }
    }
  }
  if (!value) return fail(validation_error("系统未返回可识别的后台权限，请在手机上检查"));
  if (auto valid = validate_setting_value(setting, *value); !valid) return fail(valid.error());
  return std::move(*value);
}

Result<std::string> read_background_setting(const Runtime& rt, AdbContext& ctx, std::string_view serial, std::string_view setting) {
  // A reading refused by its parser may be a phone that went away during the call.
  auto checked = [&](const ArgList& command, auto parse) -> Result<std::string> {
    auto out = run_shell(rt, ctx, serial, command);
    if (!out) return fail(out.error());
    auto value = parse(*out);
    if (value) return value;
    return unless_gone(rt, ctx, serial, shell_stage(serial, command), std::move(value));
  };
  if (setting == "battery") {
    return checked({"dumpsys", "deviceidle", "whitelist"}, [](std::string_view out) { return parse_allow_list(out); });
  }
  if (is_permission(setting)) {
    return checked({"cmd", "appops", "get", std::string(app_package), std::string(setting)},
                   [&](std::string_view out) { return parse_appops_mode(out, setting); });
  }
  return fail(validation_error("未知的后台设置项"));
}

std::filesystem::path setting_backup_path(const Runtime& rt, std::string_view identity, std::string_view item) {
  return rt.backups_dir() / (identity_hex(identity) + "." + std::string(item) + ".setup.json");
}

std::filesystem::path setting_backup_pending_path(const Runtime& rt, std::string_view identity,
                                                  std::string_view item) {
  return rt.backups_dir() / (identity_hex(identity) + "." + std::string(item) + ".setup.pending");
}

std::expected<std::string, std::string> encode_setting_backup(const SettingBackup& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["identity"] = record.identity;
  out["fingerprint"] = record.fingerprint;
  auto& original = out["original"] = nlohmann::ordered_json::object();
  for (const auto& [name, value] : record.original) original[name] = value;  // std::map: byte order
  // dump throws on a string that is not valid UTF-8; the catch turns that into the error value
  // this function promises.
  try {
    return out.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fault(e.what());
  }
}

std::expected<SettingBackup, std::string> parse_setting_backup(std::string_view text) {
  auto value = parse_json_text_once(text);
  if (!value) return Fault(value.error());
  if (!value->is_object()) return Fault("invalid type: expected struct SettingBackup");
  SettingBackup out;
  // Presence and type are checked before the values are taken, because at and get throw on a
  // missing key or a wrong type. Fields beyond these three are ignored.
  for (const char* key : {"identity", "fingerprint", "original"}) {
    if (!value->contains(key)) return Fault(std::string("missing field `") + key + "`");
  }
  const auto& identity = value->at("identity");
  const auto& fingerprint = value->at("fingerprint");
  const auto& original = value->at("original");
  if (!identity.is_string() || !fingerprint.is_string()) return Fault("invalid type: expected a string");
  if (!original.is_object()) return Fault("invalid type: expected a map");
  out.identity = identity.get<std::string>();
  out.fingerprint = fingerprint.get<std::string>();
  for (const auto& [name, v] : original.items()) {
    if (!v.is_string()) return Fault("invalid type: expected a string");
    out.original[name] = v.get<std::string>();
  }
  return out;
}

Result<std::optional<SettingBackup>> load_setting_backup(const Runtime& rt, const Inspection& inspection,
                                                         std::string_view item) {
  const auto path = setting_backup_path(rt, inspection.identity, item);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // No file is a success with an empty optional, not a failure: setup_item then saves the present
  // values as the originals, or refuses if it was asked to restore.
  if (ec || !std::filesystem::exists(status)) return std::optional<SettingBackup>{};

  auto content = platform::read_whole_file(path);
  if (!content) return fail(validation_error("无法读取后台设置恢复记录"));
  auto record = parse_setting_backup(*content);
  if (!record) return fail(validation_error("后台设置恢复记录损坏，请保留记录并反馈问题"));
  // The file name depends on identity and item but not on the fingerprint, so a record from
  // another build is found under the same name and must be refused by its content.
  if (record->identity != inspection.identity || record->fingerprint != inspection.fingerprint) {
    return fail(validation_error("后台设置恢复记录与当前系统不一致，已停止修改"));
  }
  // A restore writes these values to the phone, so one bad value refuses the whole record before
  // any is used. Unknown setting names fail here too.
  for (const auto& [name, value] : record->original) {
    if (auto valid = validate_setting_value(name, value); !valid) return fail(valid.error());
  }
  return std::optional<SettingBackup>(std::move(*record));
}

Result<void> save_setting_backup(const Runtime& rt, const Inspection& inspection, std::string_view item,
                                 const SettingBackup& record) {
  if (!platform::create_private_folders(rt.backups_dir())) return fail(validation_error("无法创建后台设置恢复目录"));

  const auto pending = setting_backup_pending_path(rt, inspection.identity, item);
  const auto final_path = setting_backup_path(rt, inspection.identity, item);
  // The temporary file is kept on failure; the next save removes it and makes
  // it anew. A link at its name is refused, never written through.
  auto file = platform::WritableFile::open(pending, platform::WritableFile::Mode::create_fresh);
  if (!file) return fail(validation_error("无法保存后台设置原值"));
  auto content = encode_setting_backup(record);
  if (!content) return fail(validation_error("无法编码恢复记录"));
  // The content is synced before the rename, so that the final name does not come to stand for a
  // half-written record.
  if (!file->write_all(*content) || !file->sync()) return fail(validation_error("无法保存后台设置原值"));

  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link at the final name counts as a
  // record. The check keeps the first originals: a later save could otherwise store values that
  // were already changed.
  const auto existing = std::filesystem::symlink_status(final_path, ec);
  if (!ec && std::filesystem::exists(existing)) return fail(validation_error("恢复记录已存在，请重新检测"));
  if (!platform::rename_and_sync_folder(pending, final_path, rt.options().folder_synced)) {
    return fail(validation_error("无法完成后台设置原值备份"));
  }
  return {};
}

}  // namespace zorv
