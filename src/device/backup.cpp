/*
 * Turns a restore record into a small JSON file and back, one file per phone identity. Saving
 * writes a pending file first and gives it the final name only after its bytes are synced, so a
 * half-written record never stands under the name that loading reads. Loading keeps "no file"
 * apart from "cannot be read or parsed", because a missing record is a normal state while the
 * other must stop a change.
 */
#include "device/backup.hpp"

#include <limits>
#include <system_error>
#include <vector>

#include "base/json_read.hpp"
#include "platform/files.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

void reached(const Runtime& rt, SaveStep step) {
  if (auto hook = rt.options().save_step) hook(step);
}

constexpr const char* read_failed = "无法读取恢复记录，已停止修改";
constexpr const char* parse_failed = "恢复记录无法读取，已停止修改";
constexpr const char* folder_failed = "无法建立恢复记录目录";
constexpr const char* create_failed = "无法创建恢复记录；请检查目录权限或上次未完成的操作";
constexpr const char* encode_failed = "恢复记录编码失败";
constexpr const char* save_failed = "保存恢复记录失败";

using Fault = std::unexpected<std::string>;

// The range test runs on 64 bits before narrowing, so 4294967296 is refused instead of wrapping to
// 0; -1 and 35.0 fail the unsigned test.
std::expected<std::uint32_t, std::string> u32_of(const nlohmann::json& v, const char* name) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  return Fault(std::string("invalid value for field `") + name + "`: expected u32");
}

}  // namespace

std::string identity_hex(std::string_view identity) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(identity.size() * 2);
  for (const char c : identity) {
    // Where char is signed, a byte such as 0xE9 is negative and would index outside the digits;
    // the cast makes it 233, which gives "e9".
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
  }
  return out;
}

std::filesystem::path backup_path(const Runtime& rt, std::string_view identity) {
  return rt.backups_dir() / (identity_hex(identity) + ".json");
}

std::filesystem::path backup_pending_path(const Runtime& rt, std::string_view identity) {
  return rt.backups_dir() / (identity_hex(identity) + ".pending");
}

std::expected<std::string, std::string> encode_backup(const Backup& backup) {
  // ordered_json keeps insertion order, so these assignments fix the key order in the file; plain
  // json would sort the keys.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["identity"] = backup.identity;
  out["fingerprint"] = backup.fingerprint;
  out["sdk"] = backup.sdk;
  out["strategy"] = backup.strategy;
  out["original"] = backup.original;
  out["target"] = backup.target;
  try {
    return out.dump();  // throws on text that is not UTF-8
  } catch (const nlohmann::json::exception& e) {
    return Fault(e.what());
  }
}

std::expected<Backup, std::string> parse_backup(std::string_view text) {
  auto value = parse_json_text_once(text);
  if (!value) return Fault(value.error());

  static constexpr const char* names[6] = {"identity", "fingerprint", "sdk", "strategy", "original", "target"};
  std::vector<const nlohmann::json*> fields(6, nullptr);
  if (value->is_object()) {
    for (std::size_t i = 0; i < 6; ++i) {
      const auto it = value->find(names[i]);
      // The first missing key is reported by name, while keys beyond the six are ignored.
      if (it == value->end()) return Fault(std::string("missing field `") + names[i] + "`");
      fields[i] = &*it;
    }
  } else if (value->is_array() && value->size() == 6) {
    for (std::size_t i = 0; i < 6; ++i) fields[i] = &(*value)[i];
  } else {
    return Fault("invalid type: expected struct Backup");
  }

  Backup out;
  // The null slot marks sdk, the one number. The order must match names, because one index walks
  // both lists.
  std::string* texts[6] = {&out.identity, &out.fingerprint, nullptr, &out.strategy, &out.original, &out.target};
  for (std::size_t i = 0; i < 6; ++i) {
    if (texts[i] == nullptr) {
      auto sdk = u32_of(*fields[i], names[i]);
      if (!sdk) return Fault(sdk.error());
      out.sdk = *sdk;
      continue;
    }
    auto t = json_string_field(*fields[i], names[i]);
    if (!t) return Fault(t.error());
    *texts[i] = std::move(*t);
  }
  return out;
}

Result<std::optional<Backup>> load_backup(const Runtime& rt, std::string_view identity) {
  auto content = platform::read_whole_file(backup_path(rt, identity));
  if (!content) {
    // Only a missing file means "no record". Any other read failure is an error, so that a record
    // that exists but cannot be read is not taken for an absent one.
    if (content.error() == std::errc::no_such_file_or_directory) return std::optional<Backup>{};
    return fail(validation_error(read_failed));
  }
  auto backup = parse_backup(*content);
  if (!backup) return fail(validation_error(parse_failed));
  return std::optional<Backup>(std::move(*backup));
}

Result<void> save_backup(const Runtime& rt, const Backup& backup) {
  if (!platform::create_private_folders(rt.backups_dir())) return fail(validation_error(folder_failed));
  reached(rt, SaveStep::folder_ready);

  const auto pending = backup_pending_path(rt, backup.identity);
  // create_new refuses an existing pending file, so what an earlier unfinished save left is not
  // overwritten. This failure returns before give_up is defined, and so leaves that file in place.
  auto file = platform::WritableFile::open(pending, platform::WritableFile::Mode::create_new);
  if (!file) return fail(validation_error(create_failed));
  reached(rt, SaveStep::temp_opened);

  // From here on the temporary file is ours: any failure removes it again.
  auto give_up = [&](const char* message) {
    // Closed before removal because Windows may refuse to delete an open file. A failed removal is
    // ignored so that the caller still gets the message of the step that failed.
    file->close();
    std::error_code ignored;
    std::filesystem::remove(pending, ignored);
    return fail(validation_error(message));
  };

  auto content = encode_backup(backup);
  if (!content) return give_up(encode_failed);
  if (!file->write_all(*content)) return give_up(save_failed);
  reached(rt, SaveStep::written);
  // The bytes must reach the disk before the rename; otherwise a power cut could leave the final
  // name on an empty or partial record.
  if (!file->sync()) return give_up(save_failed);
  reached(rt, SaveStep::synced);
  // The record counts as saved only once its new name is on the disk too.
  if (!platform::rename_and_sync_folder(pending, backup_path(rt, backup.identity), rt.options().folder_synced)) {
    return give_up(save_failed);
  }
  reached(rt, SaveStep::renamed);
  file->close();
  return {};
}

}  // namespace zorv
