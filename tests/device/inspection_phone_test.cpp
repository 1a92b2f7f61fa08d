// Inspection against the simulated phone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/backup.hpp"
#include "device/inspection.hpp"
#include "support/fake_phone.hpp"
#include "support/temp_dir.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using test::sample_state_with;
using namespace test::sample;

// The SDK level selects the strategy, so changing this one property is enough to move the sample
// phone from one to another.
json state_with_sdk(const std::string& sdk) {
  return sample_state_with([&](json& p) { p["props"]["ro.build.version.sdk"] = sdk; });
}

// Gives the recorded commands in the order they ran, which lets a test compare the order as well
// as the content.
std::vector<std::vector<std::string>> arg_lists(const test::FakePhone& phone) {
  std::vector<std::vector<std::string>> out;
  for (const auto& call : phone.calls()) out.push_back(call.args);
  return out;
}

// Takes the arguments by value and puts the device selection in front: {"getprop", "x"} becomes
// {"-s", serial, "shell", "getprop", "x"}.
std::vector<std::string> shell(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", serial, "shell"});
  return args;
}

// Fixes the full command sequence: six properties, then the strategy's own reading if there is
// one, then the dumpsys probe. An unsupported SDK skips only the middle step; the probe still
// runs.
TEST(InspectDevice, StepsInOrderForEachStrategy) {
  AdbContext ctx;
  struct Row {
    const char* sdk;
    std::uint32_t read_as;
    const char* strategy;
    const char* target;
    std::vector<std::string> read;  // empty: no read command
    const char* value;
  };
  // The rows sit on the edges of each strategy: 31 alone uses the limit, 32 to 36 use the monitor
  // switch, and 30 and 37 have none. "+33" shows that a leading plus sign is accepted and read as
  // 33.
  const std::vector<Row> rows = {
      {"30", 30, "unsupported", "", {}, ""},
      {"31", 31, "limit", "2147483647", {"device_config", "get", "activity_manager", "max_phantom_processes"}, "null"},
      {"32", 32, "monitor", "false", {"settings", "get", "global", "settings_enable_monitor_phantom_procs"}, "null"},
      {"36", 36, "monitor", "false", {"settings", "get", "global", "settings_enable_monitor_phantom_procs"}, "null"},
      {"37", 37, "unsupported", "", {}, ""},
      {"+33", 33, "monitor", "false", {"settings", "get", "global", "settings_enable_monitor_phantom_procs"}, "null"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sdk);
    // A new phone for each row starts with an empty call record, so the comparison at the end sees
    // this inspection alone.
    test::FakePhone phone(state_with_sdk(r.sdk));
    auto rt = phone.runtime();
    auto got = inspect_device(*rt, ctx, serial);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->serial, serial);
    EXPECT_EQ(got->identity, serial);
    EXPECT_EQ(got->fingerprint, fingerprint);
    EXPECT_EQ(got->model, "SM-A525F");
    EXPECT_EQ(got->brand, "samsung");
    EXPECT_EQ(got->android, "13");
    EXPECT_EQ(got->sdk, r.read_as);
    EXPECT_EQ(got->strategy, r.strategy);
    EXPECT_EQ(got->target, r.target);
    EXPECT_EQ(got->value, r.value);
    EXPECT_EQ(got->backup_status, "none");
    EXPECT_FALSE(got->can_restore);
    // The limit comes from the probe, so it is 32 even where the SDK is unsupported. The
    // capability still says "unsupported" there, because having no strategy outweighs a limit that
    // was found.
    EXPECT_EQ(got->framework_limit, 32u);
    EXPECT_FALSE(got->capability_error.has_value());
    EXPECT_EQ(got->capability, std::string(r.strategy) == "unsupported" ? "unsupported" : "framework_detected");
    // Finding a limit is not a confirmation. On API 31 the configured value reads "null", which
    // gives no number to match against 32, and the monitor switch is not a limit at all.
    EXPECT_EQ(got->runtime_status, "configuration_only");

    std::vector<std::vector<std::string>> expected_calls = {
        shell({"getprop", "ro.product.model"}),  shell({"getprop", "ro.product.brand"}),
        shell({"getprop", "ro.build.version.release"}), shell({"getprop", "ro.build.version.sdk"}),
        shell({"getprop", "ro.serialno"}),       shell({"getprop", "ro.build.fingerprint"}),
    };
    // The strategy's reading belongs between the properties and the probe; pushing it later would
    // expect the wrong order.
    if (!r.read.empty()) expected_calls.push_back(shell(r.read));
    expected_calls.push_back(shell({"dumpsys", "activity", "settings"}));
    EXPECT_EQ(arg_lists(phone), expected_calls);
  }
}

// Covers the checks that stop an inspection: the SDK number, the identity, the fingerprint and the
// configured value. Accepted rows stand beside refused ones to mark where each limit lies.
TEST(InspectDevice, RefusesWhatCannotIdentifyThePhone) {
  AdbContext ctx;
  const AppError bad_sdk = validation_error("无法识别 Android 版本");
  const AppError bad_identity = validation_error("无法取得可靠的设备标识，不能建立恢复记录");
  struct Row {
    const char* name;
    json state;
    std::optional<AppError> error;  // nullopt: accepted
  };
  // 4294967296 is 2^32, one more than the 32-bit SDK field can hold. An identity may have 64 bytes
  // but not 65, and only the exact lower-case "unknown" is refused. The accepted identities differ
  // from the serial used to address the phone, so the two need not be equal.
  const std::vector<Row> rows = {
      {"sdk_empty", state_with_sdk(""), bad_sdk},
      {"sdk_negative", state_with_sdk("-1"), bad_sdk},
      {"sdk_fraction", state_with_sdk("33.0"), bad_sdk},
      {"sdk_too_big", state_with_sdk("4294967296"), bad_sdk},
      {"identity_64", sample_state_with([](json& p) { p["props"]["ro.serialno"] = std::string(64, 'A'); }), {}},
      {"identity_65", sample_state_with([](json& p) { p["props"]["ro.serialno"] = std::string(65, 'A'); }), bad_identity},
      {"identity_unknown", sample_state_with([](json& p) { p["props"]["ro.serialno"] = "unknown"; }), bad_identity},
      {"identity_Unknown", sample_state_with([](json& p) { p["props"]["ro.serialno"] = "Unknown"; }), {}},
      {"identity_empty", sample_state_with([](json& p) { p["props"].erase("ro.serialno"); }), bad_identity},
      {"fingerprint_empty", sample_state_with([](json& p) { p["props"].erase("ro.build.fingerprint"); }),
       validation_error("无法读取系统构建信息")},
      {"monitor_reading_1",
       sample_state_with([](json& p) { p["settings"]["global"]["settings_enable_monitor_phantom_procs"] = "1"; }),
       validation_error("系统返回了未知配置，已停止修改")},
      {"limit_reading_negative",
       sample_state_with([](json& p) {
         // The sample phone is API 33, where the monitor switch would be read instead. API 31
         // makes the inspection read the process limit, so that "-1" is seen and refused.
         p["props"]["ro.build.version.sdk"] = "31";
         p["device_config"]["activity_manager"]["max_phantom_processes"] = "-1";
       }),
       validation_error("系统返回了未知配置，已停止修改")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test::FakePhone phone(r.state);
    auto rt = phone.runtime();
    auto got = inspect_device(*rt, ctx, serial);
    if (!r.error) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *r.error);
    }
  }
  // The failures above reach their step's code.
  EXPECT_EQ(bad_sdk.code, "state_conflict");
  // validation_error is given nothing but the message, yet the two messages lead to different
  // codes. The code therefore depends on the text, and rewording a message can change it.
  EXPECT_EQ(bad_identity.code, "backup_conflict");
}

// The space makes the serial invalid. The refusal comes before any adb process is started, as the
// empty call record shows.
TEST(InspectDevice, AnInvalidSerialFailsAtTheFirstCommand) {
  AdbContext ctx;
  test::FakePhone phone;
  auto rt = phone.runtime();
  auto got = inspect_device(*rt, ctx, "bad serial");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "invalid_input");
  EXPECT_TRUE(phone.calls().empty());
}

// Compares the saved record with the phone's present state. Each row changes one thing, so that
// the status can be traced to it, and only "available" may offer a restore.
TEST(InspectDevice, BackupStatusFromTheRecordFiles) {
  AdbContext ctx;
  // Phone: API 33, monitoring switch "true", no record by default.
  const json state = sample_state_with([](json& p) { p["settings"]["global"]["settings_enable_monitor_phantom_procs"] = "true"; });
  // The last two fields are the original and the target value. The phone reads "true", which
  // equals the original here, and the target "false" is the one API 33 calls for, so this record
  // matches in every respect.
  const Backup fits{serial, fingerprint, 33, "monitor", "true", "false"};
  struct Row {
    const char* name;
    std::optional<Backup> record;
    const char* raw_record;  // written instead when set
    bool pending;
    const char* sdk;
    const char* status;
  };
  Backup other_sdk = fits;
  other_sdk.sdk = 32;
  // With the original changed to "null" and the target still "false", the phone's "true" is
  // neither of the two values, so something else must have set it: "external_change".
  Backup other_original = fits;
  other_original.original = "null";
  // API 33 calls for the target "false" but this record holds "true". The mismatch gives
  // "system_changed", even though the reading matches a value in the record.
  Backup at_target = fits;
  at_target.original = "null";
  at_target.target = "true";  // phone's value equals this record's target, but targets differ
  // A pending file counts as "incomplete" only when no record exists; beside a good record it
  // changes nothing. The last row's record has the phone's own SDK, 37, but that SDK has no
  // strategy, so a monitor record cannot apply to it.
  const std::vector<Row> rows = {
      {"none", {}, nullptr, false, "33", "none"},
      {"incomplete", {}, nullptr, true, "33", "incomplete"},
      {"available", fits, nullptr, false, "33", "available"},
      {"available_beside_pending", fits, nullptr, true, "33", "available"},
      {"external_change", other_original, nullptr, false, "33", "external_change"},
      {"system_changed_sdk", other_sdk, nullptr, false, "33", "system_changed"},
      {"system_changed_target", at_target, nullptr, false, "33", "system_changed"},
      {"unreadable", {}, "{not json", false, "33", "unreadable"},
      {"unsupported_with_a_monitor_record", Backup{serial, fingerprint, 37, "monitor", "true", "false"}, nullptr, false,
       "37", "system_changed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    json s = state;
    s["phones"][0]["props"]["ro.build.version.sdk"] = r.sdk;
    test::FakePhone phone(s);
    auto rt = phone.runtime();
    if (r.record) {
      // The record paths are derived from the runtime, so the files can be put in place only once
      // it exists, and before the inspection reads them.
      ASSERT_TRUE(save_backup(*rt, *r.record).has_value());
    }
    // Writing the file directly bypasses save_backup, which takes a Backup and so could not be
    // given text that is not JSON.
    if (r.raw_record) test::write_file(backup_path(*rt, serial), r.raw_record);
    // Written after the save, so that saving the record cannot replace or remove it. The file is
    // empty: its presence is what counts.
    if (r.pending) test::write_file(backup_pending_path(*rt, serial), "");
    auto got = inspect_device(*rt, ctx, serial);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->backup_status, r.status);
    EXPECT_EQ(got->can_restore, std::string(r.status) == "available");
  }
}

// Confirmation needs a limit in the probe's output and an equal number in the configuration. A
// limit without a match still counts as "framework_detected", while output with no readable limit
// leaves the capability "unconfirmed".
TEST(InspectDevice, FrameworkLimitAndRuntimeStatusFromTheProbe) {
  AdbContext ctx;
  const std::string header = "ACTIVITY MANAGER SETTINGS (dumpsys activity settings) activity_manager_constants:\n";
  struct Row {
    const char* name;
    const char* value;        // device_config reading on an API 31 phone; nullptr: unset
    std::string probe;        // what dumpsys prints
    std::optional<std::uint32_t> limit;
    const char* capability;
    const char* runtime_status;
  };
  // Values are compared as numbers, so "+32" matches 32, and blanks after the equals sign are
  // skipped. An empty first entry does not end the search: the 64 on the next line is found. The
  // name must match in lower case, and "many" is no number, so those rows yield no limit.
  const std::vector<Row> rows = {
      {"confirmed", "32", header + "  max_phantom_processes=32\n", 32u, "framework_detected", "limit_confirmed"},
      {"plus_value", "+32", header + "  max_phantom_processes=32\n", 32u, "framework_detected", "limit_confirmed"},
      {"unset_value", nullptr, header + "  max_phantom_processes=32\n", 32u, "framework_detected", "configuration_only"},
      {"differs", "64", header + "  max_phantom_processes=32\n", 32u, "framework_detected", "configuration_only"},
      {"blanks_around", "32", "  max_phantom_processes=  32", 32u, "framework_detected", "limit_confirmed"},
      {"empty_then_64", "64", "max_phantom_processes=\nmax_phantom_processes=64", 64u, "framework_detected",
       "limit_confirmed"},
      {"letters", "32", "max_phantom_processes=many", {}, "unconfirmed", "configuration_only"},
      {"capitals", "32", "MAX_PHANTOM_PROCESSES=32", {}, "unconfirmed", "configuration_only"},
      {"absent", "32", header, {}, "unconfirmed", "configuration_only"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    json s = sample_state_with([&](json& p) {
      // API 31 is the level whose strategy reads max_phantom_processes, the only reading that can
      // be matched against the probe's number.
      p["props"]["ro.build.version.sdk"] = "31";
      // A null value leaves the setting out of the phone's state, and the reading is then the text
      // "null".
      if (r.value) p["device_config"]["activity_manager"]["max_phantom_processes"] = r.value;
    });
    // The fault replaces what this one command prints; the property and configuration reads before
    // it still answer from the state.
    s["faults"] = json::array({{{"when", {"dumpsys", "activity", "settings"}}, {"stdout", r.probe}}});
    test::FakePhone phone(s);
    auto rt = phone.runtime();
    auto got = inspect_device(*rt, ctx, serial);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->value, r.value ? r.value : "null");
    EXPECT_EQ(got->framework_limit, r.limit);
    EXPECT_EQ(got->capability, r.capability);
    EXPECT_EQ(got->runtime_status, r.runtime_status);
  }
}

// The probe is the one step allowed to fail. Its error is kept in capability_error and written to
// the journal, while the inspection itself still succeeds. API 30 shows that this also holds
// without a strategy.
TEST(InspectDevice, AProbeThatTimesOutStillGivesAnInspectionAndOneJournalEntry) {
  AdbContext ctx;
  for (const char* sdk : {"33", "30"}) {
    SCOPED_TRACE(sdk);
    json s = state_with_sdk(sdk);
    s["faults"] = json::array({{{"when", {"dumpsys", "activity"}}, {"hang", true}}});
    test::FakePhone phone(s);
    // Ends the hanging dumpsys after 1.5 seconds. The reads before it run under the same runtime
    // and must still have time to finish.
    auto rt = phone.runtime(std::chrono::milliseconds(1500));
    auto got = inspect_device(*rt, ctx, serial);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_FALSE(got->framework_limit.has_value());
    // A failed probe leaves a supported phone "unconfirmed", but on API 30 the answer is
    // "unsupported" with or without a probe.
    EXPECT_EQ(got->capability, std::string(sdk) == "30" ? "unsupported" : "unconfirmed");
    ASSERT_TRUE(got->capability_error.has_value());
    EXPECT_EQ(got->capability_error->code, "adb_timeout");
    EXPECT_EQ(got->capability_error->stage, "runtime_probe");
    EXPECT_TRUE(got->capability_error->retryable);
    EXPECT_EQ(got->to_json()["framework_limit"], nullptr);

    const auto entries = rt->journal().entries();
    // The reads that succeeded leave no entries of their own, so the failed probe is the only one.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].operation, "capability_probe");
    EXPECT_EQ(entries[0].result, "error");
    EXPECT_EQ(entries[0].code, "adb_timeout");
    EXPECT_EQ(entries[0].stage, "runtime_probe");
    // The entry carries a duration of 0 although the probe ran until its timeout, so this field
    // does not tell how long the probe took.
    EXPECT_EQ(entries[0].duration_ms, 0u);
  }
}

TEST(InspectDevice, AFailedReadEndsTheInspection) {
  AdbContext ctx;
  json s = state_with_sdk("33");
  // The fault matches on the property name alone, so the other getprop calls still succeed.
  s["faults"] = json::array({{{"when", {"ro.serialno"}}, {"stderr", "error: device offline\n"}, {"exit_code", 1}}});
  test::FakePhone phone(s);
  auto rt = phone.runtime();
  auto got = inspect_device(*rt, ctx, serial);
  ASSERT_FALSE(got.has_value());
  // The code is taken from adb's error text, "device offline", and the stage names the step that
  // was reading.
  EXPECT_EQ(got.error().code, "offline");
  EXPECT_EQ(got.error().stage, "identity");
  // Model, brand, release, SDK and serial number make five. The fingerprint, the configuration and
  // the probe are never asked for, unlike a failed probe, which does not end the inspection.
  EXPECT_EQ(phone.calls().size(), 5u);  // nothing after the failed read
}

}  // namespace
}  // namespace zorv
