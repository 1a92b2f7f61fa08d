/*
 * Builds the user's language list from the environment, the colon-separated LANGUAGE first, then
 * LC_ALL, LC_MESSAGES and LANG. Each entry must be valid UTF-8 and loses its encoding and
 * modifier; one that names no language is dropped. Duplicates are kept.
 */
#include "platform/locale.hpp"

#include <cstdlib>
#include <string_view>

namespace zorv::platform {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Only the shortest form passes: C0 AF decodes to 0x2F, below 0x80, and is refused.
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void add_entry(std::vector<std::string>& out, std::string_view entry) {
  if (entry.empty() || !valid_utf8(entry)) return;
  std::string name = language_name_from_locale(std::string(entry));
  if (!name.empty()) out.push_back(std::move(name));
}

}  // namespace

std::string language_name_from_locale(const std::string& entry) {
  // "de_DE.UTF-8" becomes "de_DE" here and "de-DE" below; "C.UTF-8" becomes "C" and yields
  // nothing.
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
      // The last entry has no colon; npos + 1 would wrap to 0 and the loop would never end.
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(var); value != nullptr) add_entry(out, value);
  }
  return out;
}

}  // namespace zorv::platform
