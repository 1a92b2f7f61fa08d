/*
 * Checks that an AppError survives the trip to and from JSON in the exact shape its readers
 * expect. Writing is compared as dumped text, so key order counts; reading is compared as a whole
 * value, from an object or from a positional array. Malformed input must come back as an error
 * text that says what was wrong.
 */
#include "base/app_error.hpp"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(AppErrorJson, KeysComeOutInByteOrder) {
  const auto e = AppError::new_("busy", "validation", "设备忙", true);
  EXPECT_EQ(AppError::to_json(e).dump(),
            R"({"code":"busy","message":"设备忙","retryable":true,"stage":"validation"})");
  // An empty optional is written as JSON null, not as an object with empty fields.
  EXPECT_TRUE(AppError::to_json(std::optional<AppError>{}).is_null());
}

TEST(AppErrorJson, ReadsObjectAndArrayForms) {
  using nlohmann::json;
  // The fields stand in the order code, stage, message, retryable, which is also the order of the
  // array form below.
  const AppError want{"offline", "devices", "设备离线", true};

  // Members are found by key, so their order is free and the unknown x is ignored.
  auto extra = AppError::from_json(
      json::parse(R"({"stage":"devices","code":"offline","message":"设备离线","retryable":true,"x":[1]})"));
  ASSERT_TRUE(extra.has_value()) << extra.error();
  EXPECT_EQ(*extra, want);

  auto array = AppError::from_json(json::parse(R"(["offline","devices","设备离线",true])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, want);

  // No value is converted or filled in: the string "true" is no boolean, the number 1 is no code,
  // and an array must have exactly four elements.
  const char* refused[] = {
      R"({"code":"a","stage":"b","message":"c"})",
      R"({"code":"a","stage":"b","message":"c","retryable":"true"})",
      R"({"code":1,"stage":"b","message":"c","retryable":true})",
      R"(["a","b","c"])",
      R"(["a","b","c",true,1])",
      "null",
      R"("text")",
  };
  for (const char* text : refused) EXPECT_FALSE(AppError::from_json(json::parse(text))) << text;

  auto missing = AppError::from_json(json::parse(R"({"code":"a","stage":"b","message":"c"})"));
  EXPECT_NE(missing.error().find("retryable"), std::string::npos);
  auto short_array = AppError::from_json(json::parse(R"(["a"])"));
  EXPECT_NE(short_array.error().find("struct AppError with 4 elements"), std::string::npos);
}

}  // namespace
}  // namespace zorv
