// Text helpers shared by the whole program: UTF-8 checks and lossy decoding,
// the Unicode White_Space set, trimming, lines and words, ASCII case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The characters with the Unicode White_Space property: U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool is_white_space(char32_t c);

// Without Unicode white space at both ends. Invalid bytes count as ordinary
// characters.
std::string_view trim(std::string_view s);

// Maximal runs of characters that are not Unicode white space.
std::vector<std::string_view> split_words(std::string_view line);

// The pieces between line feeds, one trailing carriage return dropped from
// each; a last piece without a line feed is a line; "" has no lines.
std::vector<std::string_view> split_lines(std::string_view s);

// Unicode scalar values in `s` (valid UTF-8).
std::size_t count_code_points(std::string_view s);

// ASCII letters lowered; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// Equal once ASCII letters are lowered on both sides.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace zorv::text
