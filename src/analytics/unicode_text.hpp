// UTF-8 checks, code-point counting and trimming by the Unicode White_Space set.
#pragma once

#include <cstddef>
#include <string_view>

namespace zorv::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// `s` (valid UTF-8) without white space at either end.
std::string_view trim_white_space(std::string_view s);

// Unicode scalar values in `s` (valid UTF-8).
std::size_t count_code_points(std::string_view s);

}  // namespace zorv::text
