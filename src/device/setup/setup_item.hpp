// Applying one checklist item, or putting it back to the phone's own value.
#pragma once

#include <string_view>

#include "device/adb_runner.hpp"
#include "device/inspection_record.hpp"
#include "device/runtime.hpp"
#include "device/setup/checklist.hpp"

namespace zorv {

// `system` goes through the phantom-process change; `battery` and `background`
// save their record before any write, plan every write before the first one,
// and read each write back. The reply is a freshly read checklist.
Result<SetupInspection> setup_item(const Runtime& rt, AdbContext& ctx, const Inspection& expected, std::string_view item,
                                   bool restore);

}  // namespace zorv
