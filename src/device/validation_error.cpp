/*
 * Turns a device-side message into an AppError by searching its text for marker phrases, so
 * rewording a message can change its code.
 */
#include "device/validation_error.hpp"

#include <array>
#include <utility>

namespace zorv {

AppError validation_error(std::string_view message) {
  // First match wins; the order matters ("恢复记录" beats "无效").
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> rules{{
      {"恢复记录", "backup_conflict"},
      {"无效", "invalid_input"},
      {"请输入", "invalid_input"},
      {"另一项", "busy"},
      {"尚未适配", "unsupported"},
  }};
  // Kept when no marker occurs, as with "请先通过 USB 连接手机并允许调试授权".
  std::string_view code = "state_conflict";
  for (const auto& [needle, word] : rules) {
    if (message.find(needle) != std::string_view::npos) {
      code = word;
      break;
    }
  }
  return AppError::new_(code, "validation", message, false);
}

}  // namespace zorv
