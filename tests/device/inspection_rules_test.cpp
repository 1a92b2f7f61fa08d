/*
 * Checks the rules that choose a read command for an API level, build a write command, parse a
 * decimal and accept an identity. They are plain functions of their arguments, so no phone is
 * simulated. The strategy word chosen for an API level is also what phantom_write_command takes to
 * pick between device_config and settings.
 */
#include <gtest/gtest.h>

#include <string>

#include "device/change_setting.hpp"
#include "device/decimal.hpp"
#include "device/inspection.hpp"

namespace zorv {
namespace {

TEST(PhantomStrategy, ChosenByApiLevel) {
  struct Row {
    std::uint32_t sdk;
    const char* word;
    const char* target;
    bool reads;
  };
  // Each change of strategy is tested on both sides: 30 and 31, 31 and 32, 36 and 37. An
  // unsupported level has an empty target and an empty read command.
  for (const Row& r : {Row{0, "unsupported", "", false}, Row{30, "unsupported", "", false},
                       Row{31, "limit", "2147483647", true}, Row{32, "monitor", "false", true},
                       Row{33, "monitor", "false", true}, Row{36, "monitor", "false", true},
                       Row{37, "unsupported", "", false}, Row{4294967295u, "unsupported", "", false}}) {
    SCOPED_TRACE(r.sdk);
    const auto s = strategy_for_sdk(r.sdk);
    EXPECT_EQ(s.word, r.word);
    EXPECT_EQ(s.target, r.target);
    EXPECT_EQ(!s.read.empty(), r.reads);
  }
  EXPECT_EQ(strategy_for_sdk(31).read, (ArgList{"device_config", "get", "activity_manager", "max_phantom_processes"}));
  EXPECT_EQ(strategy_for_sdk(33).read, (ArgList{"settings", "get", "global", "settings_enable_monitor_phantom_procs"}));
}

TEST(PhantomStrategy, WriteCommandsUseTheDeleteFormForNull) {
  EXPECT_EQ(phantom_write_command("limit", "2147483647"),
            (ArgList{"device_config", "put", "activity_manager", "max_phantom_processes", "2147483647"}));
  // The word null removes the key and is not passed on as a value, so the command is one argument
  // shorter than the put form.
  EXPECT_EQ(phantom_write_command("limit", "null"),
            (ArgList{"device_config", "delete", "activity_manager", "max_phantom_processes"}));
  EXPECT_EQ(phantom_write_command("monitor", "false"),
            (ArgList{"settings", "put", "global", "settings_enable_monitor_phantom_procs", "false"}));
  EXPECT_EQ(phantom_write_command("monitor", "null"),
            (ArgList{"settings", "delete", "global", "settings_enable_monitor_phantom_procs"}));
  EXPECT_EQ(phantom_write_command("monitor", "NULL").back(), "NULL");  // only the exact word deletes
}

TEST(InspectionRules, UnsignedDecimal) {
  struct Row {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  // A single plus and leading zeros are accepted, so "+33" gives 33 and "007" gives 7. 4294967296
  // is one past the 32-bit limit, and the last row exceeds even 64 bits, so overflow must be
  // caught while digits are being added up.
  for (const Row& r : {Row{"33", 33u}, Row{"+33", 33u}, Row{"0", 0u}, Row{"007", 7u}, Row{"4294967295", 4294967295u},
                       Row{"", std::nullopt}, Row{"+", std::nullopt}, Row{"-", std::nullopt}, Row{"-1", std::nullopt},
                       Row{"33.0", std::nullopt}, Row{"3 3", std::nullopt}, Row{"4294967296", std::nullopt},
                       Row{"++3", std::nullopt}, Row{"99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(parse_u32_decimal(r.text), r.value) << r.text;
  }
}

// The limit is 64 characters inclusive. The word unknown is refused only in lower case, since the
// comparison is case-sensitive.
TEST(InspectionRules, UsableIdentity) {
  EXPECT_TRUE(is_usable_identity(std::string(64, 'a')));
  EXPECT_FALSE(is_usable_identity(std::string(65, 'a')));
  EXPECT_FALSE(is_usable_identity(""));
  EXPECT_FALSE(is_usable_identity("unknown"));
  EXPECT_TRUE(is_usable_identity("Unknown"));
  EXPECT_TRUE(is_usable_identity("UNKNOWN"));
}

}  // namespace
}  // namespace zorv
