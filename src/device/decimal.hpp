// Small text helpers for reading what a phone prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zorv::lines {

// Removes Unicode white space (the White_Space property) at both ends of UTF-8 text.
std::string_view trim(std::string_view text);
// Pieces between line feeds, one trailing carriage return dropped from each;
// a last piece without a line feed is a line; an empty text has no lines.
std::vector<std::string_view> split(std::string_view text);
// An unsigned 32-bit decimal: one optional leading "+", then digits only, at
// least one, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace zorv::lines
