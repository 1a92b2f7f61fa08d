// Reading one phone: identity, build, the phantom-process setting that its
// Android version uses, the state of its restore record and whether the
// running system reports a phantom-process limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/adb_runner.hpp"
#include "device/backup.hpp"
#include "device/inspection_record.hpp"
#include "device/runtime.hpp"

namespace zorv {

// Which phantom-process setting an API level uses and what a change writes.
struct PhantomStrategy {
  std::string_view word;    // "limit", "monitor" or "unsupported"
  ArgList read;             // shell arguments reading the setting; empty for "unsupported"
  std::string_view target;  // empty for "unsupported"
};
PhantomStrategy strategy_for_sdk(std::uint32_t sdk);

// 1 to 64 bytes and not exactly "unknown".
bool is_usable_identity(std::string_view identity);

// "none", "incomplete", "unreadable", "system_changed", "available" or
// "external_change" for the phone described by `phone` (its identity,
// fingerprint, sdk, strategy, target and value are read).
std::string backup_status_of(const Runtime& rt, const Inspection& phone);

// The shell command of the inspection's first reading (the phone's model).
ArgList first_inspection_read();

// Eight shell commands one after another (seven for "unsupported"); the
// device list besides when a reading is empty or refused, to tell a phone
// that went away (see device/presence.hpp). Writes nothing; journals
// `capability_probe` when the probe fails.
Result<Inspection> inspect_device(const Runtime& rt, AdbContext& ctx, std::string_view serial);

}  // namespace zorv
