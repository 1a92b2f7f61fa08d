/*
 * Checks, trims and counts UTF-8 in place, without copying or allocating. Validation walks forward
 * one sequence at a time, takes the length from the lead byte and then checks the bytes after it.
 * Trimming and counting use the same byte classes but do not validate again, so their results are
 * meaningful only for text that is_valid_utf8 accepts.
 */
#include "analytics/unicode_text.hpp"

#include <cstdint>

namespace zorv::text {

namespace {

// Length of the sequence starting with `lead`, 0 for a byte that cannot lead.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which already
  // have a one-byte form.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Decodes the sequence at `s[i]` of valid UTF-8.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t len = sequence_length(lead);
    // Tested before the loop below reads the following bytes, so a sequence cut off at the end
    // returns false instead of being read past the view.
    if (len == 0 || i + len > bytes.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if (!continuation(static_cast<unsigned char>(bytes[i + k]))) return false;
    }
    if (len >= 3) {
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      if (lead == 0xE0 && second < 0xA0) return false;  // overlong
      if (lead == 0xED && second > 0x9F) return false;  // surrogate
      if (lead == 0xF0 && second < 0x90) return false;  // overlong
      if (lead == 0xF4 && second > 0x8F) return false;  // above U+10FFFF
    }
    i += len;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(s.front()));
    if (len == 0 || len > s.size()) len = 1;
    if (!is_white_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Steps back over at most three continuation bytes to find the lead. For U+3000, stored as E3
    // 80 80, start stops at E3, len is 3 and matches the lead, and the decoded 0x3000 is removed
    // whole.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && continuation(static_cast<unsigned char>(s[start]))) --start;
    const std::size_t len = s.size() - start;
    if (sequence_length(static_cast<unsigned char>(s[start])) != len) break;
    if (!is_white_space(decode_at(s, start, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

std::size_t count_code_points(std::string_view s) {
  std::size_t count = 0;
  for (char c : s) {
    // Each valid sequence has exactly one byte that is not a continuation, so E3 80 80 adds one.
    if (!continuation(static_cast<unsigned char>(c))) ++count;
  }
  return count;
}

}  // namespace zorv::text
