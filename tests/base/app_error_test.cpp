#include "base/app_error.hpp"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(AppErrorValidation, CodeFollowsTheWordingInRuleOrder) {
  struct Case {
    const char* message;
    const char* code;
  };
  const Case cases[] = {
      {"请输入六位数字配对码", "invalid_input"},
      {"此系统尚未适配，不执行修改", "unsupported"},
      {"后台设置恢复记录损坏，请保留记录并反馈问题", "backup_conflict"},
      {"恢复记录无效", "backup_conflict"},  // first rule wins
      {"地址无效", "invalid_input"},
      {"另一项操作正在进行", "busy"},
      {"无线地址对应另一台设备，已停止切换", "state_conflict"},
      {"", "state_conflict"},
  };
  for (const auto& c : cases) {
    const auto e = AppError::validation(c.message);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.stage, "validation");
    EXPECT_EQ(e.message, c.message);
    EXPECT_FALSE(e.retryable);
  }
}

TEST(AppErrorJson, KeysComeOutInByteOrder) {
  const auto e = AppError::new_("busy", "validation", "设备忙", true);
  EXPECT_EQ(AppError::to_json(e).dump(),
            R"({"code":"busy","message":"设备忙","retryable":true,"stage":"validation"})");
  EXPECT_TRUE(AppError::to_json(std::optional<AppError>{}).is_null());
}

TEST(AppErrorJson, ReadsObjectAndArrayForms) {
  using nlohmann::json;
  const AppError want{"offline", "devices", "设备离线", true};

  auto extra = AppError::from_json(
      json::parse(R"({"stage":"devices","code":"offline","message":"设备离线","retryable":true,"x":[1]})"));
  ASSERT_TRUE(extra.has_value()) << extra.error();
  EXPECT_EQ(*extra, want);

  auto array = AppError::from_json(json::parse(R"(["offline","devices","设备离线",true])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, want);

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
