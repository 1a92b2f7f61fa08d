// The app's battery and background settings of the checklist items `battery`
// and `background`: their names, how they are read from the phone, which
// values they may hold, and their restore records (one per phone and item).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/inspection_record.hpp"
#include "device/runtime.hpp"
#include "base/app_error.hpp"
#include "device/adb_runner.hpp"

namespace zorv {

inline constexpr std::string_view app_package = "com.zorv.plus";

struct SettingBackup {
  std::string identity;
  std::string fingerprint;
  std::map<std::string, std::string> original;  // setting name -> value before the first change

  friend bool operator==(const SettingBackup&, const SettingBackup&) = default;
};

// "battery" -> {battery}; "background" -> {RUN_IN_BACKGROUND, RUN_ANY_IN_BACKGROUND}.
Result<std::vector<std::string>> item_settings(std::string_view item);
// The value a change brings the setting to: "true" for battery, "allow" otherwise.
std::string_view setting_target(std::string_view setting);

Result<std::string> read_background_setting(const Runtime& rt, AdbContext& ctx, std::string_view serial, std::string_view setting);
Result<void> validate_setting_value(std::string_view setting, std::string_view value);

// The value of `dumpsys deviceidle whitelist` for the app: "true" or "false".
Result<std::string> parse_allow_list(std::string_view output);
// The mode of one permission in `cmd appops get <package> <setting>` output.
Result<std::string> parse_appops_mode(std::string_view output, std::string_view setting);

// backups_dir / "<hex>.<item>.setup.json"; its temporary file ends ".setup.pending".
std::filesystem::path setting_backup_path(const Runtime& rt, std::string_view identity, std::string_view item);
std::filesystem::path setting_backup_pending_path(const Runtime& rt, std::string_view identity, std::string_view item);

// Compact JSON: identity, fingerprint, original (its keys in byte order).
std::expected<std::string, std::string> encode_setting_backup(const SettingBackup& record);
std::expected<SettingBackup, std::string> parse_setting_backup(std::string_view text);

// Nothing when the file is not there. A record for another identity or build,
// or one holding a value its setting cannot have, is refused.
Result<std::optional<SettingBackup>> load_setting_backup(const Runtime& rt, const Inspection& inspection,
                                                         std::string_view item);
// Writes the record through its temporary file; refuses to replace a record.
Result<void> save_setting_backup(const Runtime& rt, const Inspection& inspection, std::string_view item,
                                 const SettingBackup& record);

}  // namespace zorv
