/*
 * Pins the JSON form of an Inspection in both directions: the exact text that to_json dumps, and
 * what from_json accepts or refuses. Tests that need a record start from sample(), turn it into
 * JSON, edit that where needed and read it back. A refusal carries its fault as a string, and the
 * tests look for a fragment of it, so the wording around the fragment is free. A table of edits
 * drives one parameterized test; plain tests check what absent members become and that a value
 * which is no object is refused.
 */
#include "device/inspection_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_phone.hpp"

namespace zorv {
namespace {

using nlohmann::json;

// Read over Wi-Fi: the serial is not the identity.
Inspection sample() {
  Inspection i = test::sample_inspection();
  i.serial = "192.168.1.20:5555";
  return i;
}

TEST(InspectionJson, AllSixteenKeysInByteOrderWithNullsForAbsentOptionals) {
  Inspection i = sample();
  i.framework_limit.reset();
  // The comparison covers the whole text, so a renamed, added or dropped key fails here. An empty
  // optional keeps its key and is written as null.
  const std::string text = i.to_json().dump();
  EXPECT_EQ(text,
            R"({"android":"13","backup_status":"none","brand":"samsung","can_restore":false,)"
            R"("capability":"framework_detected","capability_error":null,)"
            R"("fingerprint":"samsung/a52qnsxx/a52q:13/TP1A.220624.014/A525FXXU4CWB1:user/release-keys",)"
            R"("framework_limit":null,"identity":"R5CT10ABC","model":"SM-A525F","runtime_status":"configuration_only",)"
            R"("sdk":33,"serial":"192.168.1.20:5555","strategy":"monitor","target":"false","value":"null"})");
}

TEST(InspectionJson, RoundTripsWithBothOptionalsPresent) {
  Inspection i = sample();
  // sample() leaves this optional empty, as the null in the test above shows, so it is filled
  // here. The arguments are code, stage, message and retryable.
  i.capability_error = AppError::new_("timeout", "adb", "ADB 命令超时", true);
  const json j = i.to_json();
  EXPECT_EQ(j["framework_limit"], 32);
  EXPECT_EQ(j["capability_error"].dump(),
            R"({"code":"timeout","message":"ADB 命令超时","retryable":true,"stage":"adb"})");
  auto back = Inspection::from_json(j);
  // The streamed error() is evaluated only when the assertion fails, so it is not asked of a
  // result that holds a value.
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, i);
}

// A plain function pointer is enough for edit because the lambdas in the table capture nothing.
struct ReadCase {
  const char* name;
  void (*edit)(json&);
  bool readable;
  const char* fault_contains;  // when not readable
};

// A case is shown by its name, so the listed test names are the same on every build.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// The rows show three groups. Texts such as brand may be missing, but a null brand is refused;
// framework_limit and capability_error may be absent; sdk, can_restore, serial and value must be
// there. sdk has to be a whole number in 32 unsigned bits: 4294967295 reads, while 4294967296, -1,
// 33.0 and "33" do not. In a braced list, {{"code", "x"}} becomes an object and {"timeout", "adb",
// "m", true} an array.
const std::vector<ReadCase> read_cases = {
    {"brand_missing_reads_empty", [](json& j) { j.erase("brand"); }, true, ""},
    {"defaulted_texts_missing", [](json& j) { j.erase("backup_status"); j.erase("capability"); j.erase("runtime_status"); }, true, ""},
    {"brand_null", [](json& j) { j["brand"] = nullptr; }, false, "`brand`"},
    {"sdk_missing", [](json& j) { j.erase("sdk"); }, false, "missing field `sdk`"},
    {"extra_key_ignored", [](json& j) { j["colour"] = {1, 2}; }, true, ""},
    {"framework_limit_null", [](json& j) { j["framework_limit"] = nullptr; }, true, ""},
    {"framework_limit_missing", [](json& j) { j.erase("framework_limit"); }, true, ""},
    {"capability_error_missing", [](json& j) { j.erase("capability_error"); }, true, ""},
    {"sdk_negative", [](json& j) { j["sdk"] = -1; }, false, "`sdk`"},
    {"sdk_too_big", [](json& j) { j["sdk"] = 4294967296ULL; }, false, "`sdk`"},
    {"sdk_max", [](json& j) { j["sdk"] = 4294967295ULL; }, true, ""},
    {"sdk_string", [](json& j) { j["sdk"] = "33"; }, false, "`sdk`"},
    {"sdk_float", [](json& j) { j["sdk"] = 33.0; }, false, "`sdk`"},
    {"can_restore_missing", [](json& j) { j.erase("can_restore"); }, false, "missing field `can_restore`"},
    {"can_restore_number", [](json& j) { j["can_restore"] = 1; }, false, "`can_restore`"},
    {"framework_limit_negative", [](json& j) { j["framework_limit"] = -5; }, false, "`framework_limit`"},
    {"framework_limit_string", [](json& j) { j["framework_limit"] = "32"; }, false, "`framework_limit`"},
    {"capability_error_bad", [](json& j) { j["capability_error"] = {{"code", "x"}}; }, false, "`capability_error`"},
    {"capability_error_array_form", [](json& j) { j["capability_error"] = {"timeout", "adb", "m", true}; }, true, ""},
    {"serial_missing", [](json& j) { j.erase("serial"); }, false, "missing field `serial`"},
    {"value_missing", [](json& j) { j.erase("value"); }, false, "missing field `value`"},
    {"target_number", [](json& j) { j["target"] = 1; }, false, "`target`"},
};

// The parameterized test is registered under Cases/InspectionRead, so the plain tests below can
// share the name InspectionRead without clashing with this fixture.
class InspectionRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(InspectionRead, FollowsTheRules) {
  const ReadCase& c = GetParam();
  json j = sample().to_json();
  c.edit(j);
  auto got = Inspection::from_json(j);
  if (c.readable) {
    ASSERT_TRUE(got.has_value()) << got.error();
  } else {
    ASSERT_FALSE(got.has_value());
    // An empty fragment would be found in any message, so a row that is not readable must name
    // one.
    EXPECT_NE(got.error().find(c.fault_contains), std::string::npos) << got.error();
  }
}

// gtest allows only letters, digits and underscores in these names and wants them distinct, so a
// new row's name must keep to that. The row sdk_max runs as
// Cases/InspectionRead.FollowsTheRules/sdk_max.
INSTANTIATE_TEST_SUITE_P(Cases, InspectionRead, ::testing::ValuesIn(read_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(InspectionRead, DefaultsAndAbsences) {
  json j = sample().to_json();
  j.erase("brand");
  j["framework_limit"] = nullptr;
  j.erase("capability_error");
  j.erase("runtime_status");
  auto got = Inspection::from_json(j);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->brand, "");
  EXPECT_EQ(got->runtime_status, "");
  EXPECT_FALSE(got->framework_limit.has_value());
  EXPECT_FALSE(got->capability_error.has_value());
  EXPECT_EQ(got->sdk, 33u);
}

TEST(InspectionRead, OnlyObjectsAreRead) {
  // The top-level array is refused here, although a nested capability_error can be read from an
  // array.
  for (const json& v : {json(nullptr), json("x"), json::array({1, 2}), json(3)}) {
    EXPECT_FALSE(Inspection::from_json(v).has_value()) << v.dump();
  }
}

}  // namespace
}  // namespace zorv
