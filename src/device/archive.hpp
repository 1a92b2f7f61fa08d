// Moving a phantom-process restore record that no longer fits its phone (and a
// temporary file left beside it) into backups/archive, so the phone can start
// afresh.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "device/adb_runner.hpp"
#include "device/inspection_record.hpp"
#include "device/runtime.hpp"

namespace zorv {

// "<nanoseconds since 1970>-<old name>"; 0 when the clock stands before 1970.
std::string archive_name(std::chrono::system_clock::time_point now, const std::filesystem::path& source);

// Re-inspects, checks the phone still matches `expected` and that its record
// needs archiving, moves the files and returns a fresh inspection. The archive
// names come from the Runtime's archive clock.
Result<Inspection> archive_backup(const Runtime& rt, AdbContext& ctx, const Inspection& expected);

}  // namespace zorv
