// The words of the line and names as they are shown (see the header).
#include "platform/linux/user_folders_words.hpp"

#include <glib.h>

#include <cstdio>

#include "platform/locale.hpp"

namespace zorv::platform::folders {

thread_local bool chinese = false;

Speaking::Speaking() { chinese = prefers_chinese(); }

std::string say(const Words& words, std::initializer_list<std::string_view> parts) {
  const std::string_view pattern = chinese ? words.zh : words.en;
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto n = static_cast<std::size_t>(pattern[i + 1 < pattern.size() ? i + 1 : i] - '0');
    if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}' && n < parts.size()) {
      out += parts.begin()[n];
      i += 2;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string colon() { return chinese ? "：" : ": "; }
std::string semicolon() { return chinese ? "；" : "; "; }

namespace {

// The length of the UTF-8 sequence that `s` starts with, and its code point;
// 0 when it starts with no valid sequence (overlong, a surrogate, too large).
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned first = byte(0);
  if (first < 0x80) {
    cp = first;
    return 1;
  }
  std::size_t length;
  char32_t least;
  if ((first & 0xe0) == 0xc0) {
    length = 2, cp = first & 0x1f, least = 0x80;
  } else if ((first & 0xf0) == 0xe0) {
    length = 3, cp = first & 0x0f, least = 0x800;
  } else if ((first & 0xf8) == 0xf0) {
    length = 4, cp = first & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return length;
}

// Every character that is no mark to be read: the controls (Cc: C0 and C1
// and DEL, which a terminal acts on), the format characters (Cf: the controls
// of bidirectional text, which make a name read as another, a folder named
// U+202E "gnp.evil" showing as "live.png"; zero-width characters such as
// U+200B and U+FEFF; the soft hyphen; the tag characters), and the line and
// paragraph separators (Zl, Zp), which break the line in the window.
bool is_control(char32_t cp) {
  switch (g_unichar_type(static_cast<gunichar>(cp))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool printable(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    const auto length = utf8_sequence(s, cp);
    if (length == 0 || is_control(cp)) return false;
    s.remove_prefix(length);
  }
  return true;
}

// $'...', in which each byte of `s` stands as itself or escaped.
std::string escaped_word(std::string_view s) {
  std::string out = "$'";
  while (!s.empty()) {
    char32_t cp;
    const auto length = utf8_sequence(s, cp);
    if (length > 0 && !is_control(cp)) {
      if (cp == '\\' || cp == '\'') out += '\\';
      out.append(s.substr(0, length));
      s.remove_prefix(length);
      continue;
    }
    const auto byte = static_cast<unsigned char>(s.front());
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\t') {
      out += "\\t";
    } else {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(byte));
      out += octal;
    }
    s.remove_prefix(1);
  }
  return out + "'";
}

// A name from the disk or the user database as the line shows it.
std::string shown(std::string_view name) { return printable(name) ? std::string(name) : escaped_word(name); }
std::string shown(const std::string& name) { return shown(std::string_view(name)); }
std::string shown(const std::filesystem::path& path) { return shown(std::string_view(path.native())); }

// A word for a POSIX shell that names `word` exactly.
std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                              "0123456789/._-+,:@%") == std::string_view::npos;
  if (plain) return std::string(word);
  if (!printable(word)) return escaped_word(word);
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace zorv::platform::folders
