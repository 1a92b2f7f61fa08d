/*
 * Checks, decodes and splits text on raw bytes, without a locale. One decoder for UTF-8 sequences
 * underlies validation, lossy decoding, trimming and word splitting, so they agree on what is
 * invalid. Trimming and splitting return views into the caller's bytes, which must outlive the
 * results.
 */
#include "base/text.hpp"

namespace zorv::text {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the valid sequence starting at s[i], or, when invalid, 0 and the
// length of the maximal invalid subpart in `bad`.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  // Reads without a bounds check, so i must be below s.size(); the loops that lead here test that
  // first.
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // These bounds apply to the second byte only and shut out what the lead byte alone cannot: E0 80
  // would be overlong, ED A0 would start a surrogate, and F4 90 would pass U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 == 0xE0) {
    len = 3, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    len = 3;
  } else if (b0 == 0xED) {
    len = 3, hi = 0x9F;
  } else if (b0 == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    len = 4;
  } else if (b0 == 0xF4) {
    len = 4, hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : continuation(b);
    if (!ok) {
      // The offending byte is not part of the bad run. For E2 82 41, k is 2, so two bytes become
      // one replacement and 41 is read afresh as A.
      bad = k;
      return 0;
    }
  }
  return len;
}

// Decodes one character at s[i]; invalid bytes come back as themselves (one
// byte, not white space).
char32_t next_char(std::string_view s, std::size_t& i) {
  std::size_t bad = 0;
  std::size_t len = sequence_length(s, i, bad);
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 0) {
    i += 1;
    // Lies above U+10FFFF, so is_white_space is false for it and trimming keeps the byte.
    return 0xFFFFFFFF;
  }
  char32_t c = 0;
  if (len == 1) {
    c = b0;
  } else {
    // Keeps the lead byte's payload bits: for E3 80 80, len 3 gives the mask 0x0F, and c goes 3,
    // 0xC0, 0x3000.
    c = b0 & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequence_length(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t len = sequence_length(bytes, i, bad);
    if (len == 0) {
      out += replacement;
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  // s.size() stands for no ordinary character seen yet. For " a b " begin becomes 1 and end
  // finishes at 4, giving "a b".
  std::size_t begin = s.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = next_char(s, i);
    if (!is_white_space(c)) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  if (begin == s.size()) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    std::size_t at = i;
    char32_t c = next_char(line, i);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) {
        words.push_back(line.substr(start, at - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A final line feed leaves start at s.size() and adds no empty line: "a\n" gives one line,
  // "a\n\nb" three.
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    std::string_view line = nl == std::string_view::npos ? s.substr(start) : s.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::size_t count_code_points(std::string_view s) {
  std::size_t count = 0;
  for (char c : s) {
    // Counts the bytes that begin a character, so a two-byte letter adds one.
    if (!continuation(static_cast<unsigned char>(c))) ++count;
  }
  return count;
}

namespace {

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = lower(ch);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Lowering never changes the number of bytes, so different sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace zorv::text
