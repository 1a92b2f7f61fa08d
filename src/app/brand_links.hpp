// The maker's four brand links, opened in the user's default browser.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/call.hpp"

namespace zorv {

class Runtime;

struct BrandLink {
  std::string_view target;     // the page's word
  std::string_view address;    // HTTPS, a build setting
  std::string_view operation;  // journal operation
};

// The link for `target` (compared exactly), or nullopt.
std::optional<BrandLink> brand_link(std::string_view target);

inline constexpr const char* invalid_brand_message = "无效的品牌入口";
inline constexpr const char* browser_failed_message = "无法打开浏览器，请稍后重试";

// Hands the target's address to the default browser and journals the
// opening once the browser has been started (it is not waited for). Rejects
// with a JSON string.
shell::CommandReply open_brand_link(Runtime& rt, std::string_view target);

}  // namespace zorv
