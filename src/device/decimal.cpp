#include "device/text_lines.hpp"

#include <limits>

namespace zorv::lines {
namespace {

// Length of the white-space character at the start of `t`, or 0.
std::size_t space_at_start(std::string_view t) {
  if (t.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(t[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (t.size() >= 2 && b0 == 0xc2) {
    const auto b1 = static_cast<unsigned char>(t[1]);
    if (b1 == 0x85 || b1 == 0xa0) return 2;  // U+0085, U+00A0
  }
  if (t.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(t[1]);
    const auto b2 = static_cast<unsigned char>(t[2]);
    if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;                // U+1680
    if (b0 == 0xe2 && b1 == 0x80 && (b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) {
      return 3;                                                          // U+2000..200A, 2028, 2029, 202F
    }
    if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;                // U+205F
    if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;                // U+3000
  }
  return 0;
}

std::size_t space_at_end(std::string_view t) {
  for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (t.size() >= len && space_at_start(t.substr(t.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  while (const auto n = space_at_start(text)) text.remove_prefix(n);
  while (const auto n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace zorv::lines
