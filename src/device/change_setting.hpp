// Moving a phone's phantom-process setting to its target, or back to the value
// saved in its restore record, with a readback after every write.
#pragma once

#include "device/adb_runner.hpp"
#include "device/inspection_record.hpp"
#include "device/runtime.hpp"

namespace zorv {

// The shell arguments that write `desired` for `strategy` ("limit" or
// "monitor"); the value "null" deletes the setting instead.
ArgList phantom_write_command(std::string_view strategy, std::string_view desired);

// Checks the phone against `expected`, saves a record before the first change,
// writes, reads back, and removes the record after a restore. Returns the
// readback inspection (or the current one when the target is already set).
Result<Inspection> change_setting(const Runtime& rt, AdbContext& ctx, const Inspection& expected, bool restore);

}  // namespace zorv
