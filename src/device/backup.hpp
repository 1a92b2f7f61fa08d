// The restore record of a phone's phantom-process setting: one small JSON file
// per phone identity in the backups folder, written through a temporary file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "device/runtime.hpp"
#include "base/app_error.hpp"

namespace zorv {

struct Backup {
  std::string identity;
  std::string fingerprint;
  std::uint32_t sdk = 0;
  std::string strategy;  // "limit" or "monitor"
  std::string original;  // "null" when the setting was unset
  std::string target;

  friend bool operator==(const Backup&, const Backup&) = default;
};

// Two lower-case hex digits per byte of the identity ("abc" -> "616263").
std::string identity_hex(std::string_view identity);
// backups_dir / "<hex>.json"; touches no file.
std::filesystem::path backup_path(const Runtime& rt, std::string_view identity);
// The record's temporary file: backup_path with the extension "pending".
std::filesystem::path backup_pending_path(const Runtime& rt, std::string_view identity);

// Nothing when the file does not exist; an error when it cannot be read or parsed.
Result<std::optional<Backup>> load_backup(const Runtime& rt, std::string_view identity);
// Writes a new record for backup.identity: exclusive temporary file, all bytes,
// sync, rename over the final name. Never leaves a half-written final file.
Result<void> save_backup(const Runtime& rt, const Backup& backup);

// The exact file content: compact JSON with the keys in field order.
std::expected<std::string, std::string> encode_backup(const Backup& backup);
// Reads file content (object with the six keys in any order, or the array of six).
std::expected<Backup, std::string> parse_backup(std::string_view text);

// The steps of save_backup; the Runtime's save_step hook is called after each.
enum class SaveStep { folder_ready, temp_opened, written, synced, renamed };

}  // namespace zorv
