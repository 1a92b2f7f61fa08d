/*
 * Builds a list of language tags from the environment, most wanted first: the colon-separated
 * LANGUAGE entries, then LC_ALL, LC_MESSAGES and LANG, with repeats kept.
 */
#include "platform/locale.hpp"

#include <cstdlib>
#include <string_view>

#include "base/text.hpp"

namespace zorv::platform {

namespace {

void add_entry(std::vector<std::string>& out, std::string_view entry) {
  if (entry.empty() || !text::is_valid_utf8(entry)) return;
  std::string name = language_name_from_locale(std::string(entry));
  if (!name.empty()) out.push_back(std::move(name));
}

}  // namespace

std::string language_name_from_locale(const std::string& entry) {
  // Cuts off codeset and modifier: "zh_CN.UTF-8" gives "zh_CN", then "zh-CN" below; with neither,
  // npos keeps the whole entry.
  std::string name = entry.substr(0, entry.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return {};
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

std::vector<std::string> preferred_ui_languages() {
  std::vector<std::string> out;
  if (const char* language = std::getenv("LANGUAGE"); language != nullptr) {
    std::string_view list(language);
    while (!list.empty()) {
      const auto colon = list.find(':');
      add_entry(out, list.substr(0, colon));
      // The last entry has no colon; npos + 1 would wrap to 0 and loop forever.
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(var); value != nullptr) add_entry(out, value);
  }
  return out;
}

bool prefers_chinese() {
  const auto languages = preferred_ui_languages();
  if (languages.empty()) return false;
  const std::string_view first = languages.front();
  // Takes "zh" and "zh-TW" but not "zho"; the size test keeps first[2] in range.
  return first.starts_with("zh") && (first.size() == 2 || first[2] == '-');
}

}  // namespace zorv::platform
