/*
 * Checks how the checklist's system item is derived from an Inspection, using hand-made
 * inspections and no phone. system_item gives the basic state from strategy, value, capability and
 * record status; system_item_from_switch then takes that item, the same inspection and a separate
 * reading of the switch, and produces the version used from API 34 on. The last test fixes the
 * JSON form of the complete checklist. The expected texts are literal, so a changed wording in the
 * rules has to be changed here as well.
 */
#include <gtest/gtest.h>

#include "device/setup/checklist.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

// Derives two fields so that rows can't contradict themselves: can_restore is true just for the
// record status "available", and the release name follows from sdk. Values other than 31, 33 and
// 34 become "17", which is why the API 30 row expects "Android 17 / API 30".
Inspection phone(std::uint32_t sdk, const char* strategy, const char* value, const char* target,
                 const char* capability, const char* backup_status, std::optional<std::uint32_t> limit) {
  Inspection i;
  i.serial = "S1";
  i.identity = "abc";
  i.fingerprint = "fp";
  i.android = sdk == 31 ? "12" : sdk == 33 ? "13" : sdk == 34 ? "14" : "17";
  i.sdk = sdk;
  i.strategy = strategy;
  i.value = value;
  i.target = target;
  i.capability = capability;
  i.backup_status = backup_status;
  i.can_restore = std::string_view(backup_status) == "available";
  i.framework_limit = limit;
  return i;
}

struct SystemRow {
  const char* name;
  Inspection inspection;
  // Compared as a whole; the initialisers run id, status, detail, can_apply, can_restore.
  SetupItemState item;
};

// An unconfirmed capability outweighs the value: unconfirmed_at_target already reads "false" and
// is still unknown. A record conflict works differently, since it keeps the pending or done status
// but replaces the detail and turns both actions off.
TEST(SystemItem, FromTheInspection) {
  for (const SystemRow& r : {
           SystemRow{"limit_done", phone(31, "limit", "2147483647", "2147483647", "framework_detected", "available", 32),
                     {"system", "done", "放宽子进程数量上限；当前值 2147483647", false, true}},
           SystemRow{"monitor_pending", phone(33, "monitor", "null", "false", "framework_detected", "none", 32),
                     {"system", "pending", "关闭幻影进程监控；当前值 null", true, false}},
           SystemRow{"unconfirmed", phone(33, "monitor", "null", "false", "unconfirmed", "none", {}),
                     {"system", "unknown", "未确认系统能力，停止自动修改。", false, false}},
           SystemRow{"unconfirmed_at_target", phone(33, "monitor", "false", "false", "unconfirmed", "none", {}),
                     {"system", "unknown", "未确认系统能力，停止自动修改。", false, false}},
           SystemRow{"record_conflict_pending", phone(33, "monitor", "true", "false", "framework_detected", "external_change", 32),
                     {"system", "pending", "恢复记录存在冲突，请先核对并归档旧记录。", false, false}},
           SystemRow{"record_conflict_done", phone(33, "monitor", "false", "false", "framework_detected", "system_changed", 32),
                     {"system", "done", "恢复记录存在冲突，请先核对并归档旧记录。", false, false}},
           SystemRow{"unsupported", phone(30, "unsupported", "", "", "unsupported", "none", {}),
                     {"system", "unsupported", "Android 17 / API 30 尚无适配的自动方案，请按手机系统提供的设置操作。", false, false}},
       }) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(system_item(r.inspection), r.item);
  }
}

struct SwitchRow {
  const char* name;
  Inspection inspection;
  // Holds either the switch's value or the error from reading it, so a failed read can be passed
  // straight to the rule.
  Result<std::string> reading;
  const char* status;
  bool can_apply;
  // Null when the text does not follow the usual title and tail pattern; those rows are compared
  // after the loop.
  const char* detail;
};

TEST(SystemItem, ApiLevel34AndAboveFromTheSwitch) {
  const std::string t14 = "Android 14 / API 34";
  const std::string tail = "。也可在手机开发者选项开启「停用/停止限制子进程」。";
  const auto unknown_config = fail(validation_error("系统返回了未知的子进程监控配置"));
  // The checks after the loop use rows[3] and rows[4], so new rows belong at the end. Unlike below
  // API 34, a record conflict here makes the item unknown instead of leaving it pending. A missing
  // limit wins even over a switch that reads "false".
  const std::vector<SwitchRow> rows = {
      {"switch_on_ready", phone(34, "monitor", "null", "false", "framework_detected", "none", 32), std::string("true"),
       "pending", true, "当前仍启用幻影进程监控，可在电脑一键解除；修改前备份原值，完成后回读"},
      {"switch_off", phone(34, "monitor", "false", "false", "framework_detected", "available", 32), std::string("false"),
       "done", false, "已回读：幻影进程监控已关闭"},
      {"switch_on_record_conflict", phone(34, "monitor", "null", "false", "framework_detected", "unreadable", 32),
       std::string("true"), "unknown", false, "恢复记录存在冲突，请先核对并归档旧记录，停止自动修改"},
      {"read_failed", phone(34, "monitor", "0", "false", "framework_detected", "none", 32), unknown_config, "unknown",
       false, nullptr},
      {"no_limit_even_when_off", phone(34, "monitor", "false", "false", "unconfirmed", "none", {}), std::string("false"),
       "unknown", false, nullptr},
      {"unsupported_with_limit", phone(37, "unsupported", "", "", "unsupported", "none", 32), std::string("true"),
       "manual", false, "当前版本尚未适配电脑自动写入，请在手机开启后重新检测"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto item = system_item_from_switch(system_item(r.inspection), r.inspection, r.reading);
    EXPECT_EQ(item.id, "system");
    EXPECT_EQ(item.status, r.status);
    EXPECT_EQ(item.can_apply, r.can_apply);
    // The switch reading must not affect restoring: switch_off is done and can still be restored,
    // because its record is available.
    EXPECT_EQ(item.can_restore, r.inspection.can_restore);
    const std::string title = "Android " + r.inspection.android + " / API " + std::to_string(r.inspection.sdk);
    if (r.detail) {
      EXPECT_EQ(item.detail, title + "：" + r.detail + tail);
    }
  }
  EXPECT_EQ(system_item_from_switch(system_item(rows[3].inspection), rows[3].inspection, rows[3].reading).detail,
            t14 + "：未能确认子进程监控状态。请在手机开发者选项检查「停用/停止限制子进程」，再重新检测。");
  EXPECT_EQ(system_item_from_switch(system_item(rows[4].inspection), rows[4].inspection, rows[4].reading).detail,
            t14 + "：尚未确认本机子进程管理能力。请打开手机开发者选项，查找「停用/停止限制子进程」并核对；不要修改「后台进程限制」。");
}

// nlohmann's default object type keeps its keys sorted, so the output order does not follow the
// order in which the fields are declared or set.
TEST(Checklist, JsonKeysInByteOrder) {
  SetupInspection s;
  s.inspection = phone(33, "monitor", "null", "false", "framework_detected", "none", 32);
  s.installed = true;
  s.items = {{"system", "pending", "d", true, false}};
  const auto j = s.to_json();
  EXPECT_EQ(j["items"][0].dump(), R"({"can_apply":true,"can_restore":false,"detail":"d","id":"system","status":"pending"})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"inspection", "installed", "items"}));
  EXPECT_EQ(j["inspection"], s.inspection.to_json());
}

}  // namespace
}  // namespace zorv
