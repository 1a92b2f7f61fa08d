// Unsigned decimals as the phone prints them (API levels, process limits).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorv {

// One optional leading "+", then digits only, at least one, no overflow of 32 bits.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

}  // namespace zorv
