// Text helpers for what adb prints: lossy UTF-8 decoding, Unicode white space,
// lines and words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv::text {

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Without Unicode white space at both ends. Invalid bytes count as ordinary
// characters.
std::string_view trim(std::string_view s);

// Maximal runs of characters that are not Unicode white space.
std::vector<std::string_view> split_words(std::string_view line);

// The pieces between line feeds, one trailing carriage return dropped from
// each; a last piece without a line feed is a line; "" has no lines.
std::vector<std::string_view> split_lines(std::string_view s);

// ASCII letters lowered; every other byte unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace zorv::text
