#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorv {
namespace {

TEST(Utf8, WellFormedOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"中文 \u00e9 \U0001F600", true},
      {"\xC2\x80", true},          // U+0080, the first two-byte character
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xED\x9F\xBF", true},      // U+D7FF, just below the surrogates
      {"\x80", false},             // a lone continuation byte
      {"\xC0\xAF", false},         // overlong '/'
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},     // overlong three bytes
      {"\xF0\x8F\xBF\xBF", false}, // overlong four bytes
      {"\xED\xA0\x80", false},     // surrogate U+D800
      {"\xF4\x90\x80\x80", false}, // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"ab\xE4\xB8", false},       // cut short at the end
      {"\xE4\x41\xAD", false},     // a continuation byte missing
  };
  for (const auto& c : cases) EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(text::decode_utf8_lossy("ok \xE4\xB8\xAD"), "ok \xE4\xB8\xAD");
  EXPECT_EQ(text::decode_utf8_lossy("a\xE4\xB8" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text::decode_utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(WhiteSpace, TrimUsesTheUnicodeSetAndLeavesInvalidBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000 60:feedback\u2029", "60:feedback"},
      {"\u00a0a b\u0085", "a b"},
      {"\u200b x \u200b", "\u200b x \u200b"},  // zero-width space is not white space
      {"\x85 x", "\x85 x"},                    // a stray byte is not U+0085
      {"\xC2\x05x", "\xC2\x05x"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << testing::PrintToString(c.in);
  for (char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u1680', U'\u200a', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(text::is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'\u0008', U'\u000e', U'\u200b', U'\u180e', U'\ufeff', U'a'}) {
    EXPECT_FALSE(text::is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_TRUE(text::equal_ignoring_ascii_case("urn:UUID:", "URN:uuid:"));
  EXPECT_FALSE(text::equal_ignoring_ascii_case("inf", "infinity"));
  EXPECT_FALSE(text::equal_ignoring_ascii_case("\xC3\xA9", "\xC3\x89"));  // é and É stay apart
  EXPECT_FALSE(text::equal_ignoring_ascii_case("[", "{"));
  EXPECT_EQ(text::ascii_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
}

TEST(CodePoints, CountsScalarValues) {
  EXPECT_EQ(text::count_code_points(""), 0u);
  EXPECT_EQ(text::count_code_points("a\u00e9\u4e2d\U0001F600"), 4u);
}

}  // namespace
}  // namespace zorv
