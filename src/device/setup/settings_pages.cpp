#include "device/setup/settings_pages.hpp"

#include "device/adb_runner.hpp"
#include "device/presence.hpp"
#include "device/setup/checklist.hpp"

namespace zorv {
namespace {

Result<void> open_page(const Runtime& rt, AdbContext& ctx, const Inspection& expected, const ArgList& command) {
  auto fresh = confirm_expected_phone(rt, ctx, expected);
  if (!fresh) return fail(fresh.error());
  // `am start` always prints its "Starting: Intent { ... }" line, so an empty
  // output may be a phone gone during the command: it counts as the page
  // opened only while the device list still shows the phone online. Beyond
  // that, what it prints is not examined.
  if (auto started = read_shell(rt, ctx, fresh->serial, command); !started) return fail(started.error());
  return {};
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
