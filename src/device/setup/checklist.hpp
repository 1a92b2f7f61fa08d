// The phone setup checklist: the state of the three automatic items and what
// the computer may do about each, plus the phone check every change runs first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/inspection_record.hpp"
#include "device/runtime.hpp"
#include "base/app_error.hpp"
#include "device/adb_runner.hpp"

namespace zorv {

struct SetupItemState {
  std::string id;  // system, battery, background
  std::string status;
  std::string detail;
  bool can_apply = false;
  bool can_restore = false;

  nlohmann::json to_json() const;
  friend bool operator==(const SetupItemState&, const SetupItemState&) = default;
};

struct SetupInspection {
  Inspection inspection;
  bool installed = false;
  std::vector<SetupItemState> items;  // system, battery, background

  nlohmann::json to_json() const;
};

// The `system` item as the inspection alone shows it.
SetupItemState system_item(const Inspection& inspection);
// Reads the phantom-process monitoring switch on API level 34 and above:
// "true" or "false", or the failure that makes the item unknown.
Result<std::string> read_monitor_switch(const Runtime& rt, AdbContext& ctx, std::string_view serial);
// The `system` item rewritten for API level 34 and above from the switch reading.
SetupItemState system_item_from_switch(SetupItemState item, const Inspection& inspection,
                                       const Result<std::string>& monitor_switch);

Result<SetupInspection> inspect_setup(const Runtime& rt, AdbContext& ctx, std::string_view serial);
SetupItemState inspect_background_item(const Runtime& rt, AdbContext& ctx, const Inspection& inspection, std::string_view item,
                                       bool installed);
Result<bool> is_app_installed(const Runtime& rt, AdbContext& ctx, std::string_view serial);
// Re-inspects the phone: same identity and build as `expected`, app installed.
Result<Inspection> confirm_expected_phone(const Runtime& rt, AdbContext& ctx, const Inspection& expected);

}  // namespace zorv
