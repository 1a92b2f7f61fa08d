// Opening a settings screen on the phone itself, for what the user checks or
// changes by hand. A phone gone during `am start` (nothing printed, and no
// longer listed online) fails as `offline` or `unauthorized`.
#pragma once

#include "device/adb_runner.hpp"
#include "device/inspection_record.hpp"
#include "device/runtime.hpp"

namespace zorv {

// The app's details screen. Only on the phone `expected` describes, with the app installed.
Result<void> open_app_settings(const Runtime& rt, AdbContext& ctx, const Inspection& expected);
// The developer options.
Result<void> open_developer_settings(const Runtime& rt, AdbContext& ctx, const Inspection& expected);

}  // namespace zorv
