#include "device/setup/settings_pages.hpp"

#include "device/adb_runner.hpp"
#include "device/setup/checklist.hpp"

namespace zorv {
namespace {

Result<void> open_page(const Runtime& rt, AdbContext& ctx, const Inspection& expected, const ArgList& command) {
  auto fresh = confirm_expected_phone(rt, ctx, expected);
  if (!fresh) return fail(fresh.error());
  if (auto started = run_shell(rt, ctx, fresh->serial, command); !started) return fail(started.error());
  return {};  // what `am start` prints is not examined
}

}  // namespace

Result<void> open_app_settings(const Runtime& rt, AdbContext& ctx, const Inspection& expected) {
  return open_page(rt, ctx, expected,
                   {"am", "start", "--activity-clear-top", "-a", "android.settings.APPLICATION_DETAILS_SETTINGS", "-d",
                    "package:com.zorv.plus"});
}

Result<void> open_developer_settings(const Runtime& rt, AdbContext& ctx, const Inspection& expected) {
  return open_page(rt, ctx, expected,
                   {"am", "start", "--activity-clear-top", "-a", "android.settings.APPLICATION_DEVELOPMENT_SETTINGS"});
}

}  // namespace zorv
