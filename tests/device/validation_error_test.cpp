/*
 * Checks that validation_error chooses the code from the wording of the message, with
 * state_conflict for the empty one, while the stage stays validation, the message comes back
 * unchanged and retryable is false whichever code was chosen.
 */
#include "device/validation_error.hpp"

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
    const auto e = validation_error(c.message);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.stage, "validation");
    EXPECT_EQ(e.message, c.message);
    EXPECT_FALSE(e.retryable);
  }
}

}  // namespace
}  // namespace zorv
