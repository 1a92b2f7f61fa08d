/*
 * Checks the nesting limit that guards JSON parsing. The depth check works on raw text and reports
 * only excess depth, leaving syntax faults to the parser; the parse function then has to refuse
 * what is too deep with an error of its own.
 */
#include "base/json_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv {
namespace {

// arrays(3) gives [[[]]], whose depth is 3.
std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonDepth, CountsArraysAndObjectsInsideOneAnother) {
  static_assert(max_json_depth == 64);
  struct Case {
    const char* name;
    std::string text;
    bool too_deep;
  };
  std::string wide = "[";  // 100,000 arrays side by side, two levels deep
  for (int i = 0; i < 100000; ++i) wide += "[],";
  wide += "[]]";
  std::string objects;  // 65 objects inside one another
  for (int i = 0; i < 65; ++i) objects += R"({"a":)";
  objects += "1" + std::string(65, '}');
  // Depth is what is open at one moment, not the number of brackets: an object around 63 arrays
  // makes 64 and passes. Counting needs no closing bracket, so 65 open ones are already too deep.
  // It stops at a syntax fault, so [[x ends at depth 2 and the 100 arrays after it do not count.
  const std::vector<Case> cases = {
      {"64 arrays", arrays(64), false},
      {"65 arrays", arrays(65), true},
      {"64 levels of arrays and objects", R"({"a":)" + arrays(63) + "}", false},
      {"65 objects", objects, true},
      {"many side by side", wide, false},
      {"brackets inside a string", R"({"a":")" + std::string(1000, '[') + R"("})", false},
      {"60,000 arrays", arrays(60000), true},
      {"unclosed past the limit", std::string(65, '['), true},
      {"syntax fault before the depth", "[[x" + arrays(100), false},
      {"not JSON", "not json", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nests_deeper_than(c.text), c.too_deep) << c.name;
  }
  // The second argument replaces the default limit, and a depth equal to the limit is still
  // allowed.
  EXPECT_FALSE(json_nests_deeper_than(arrays(3), 3));
  EXPECT_TRUE(json_nests_deeper_than(arrays(4), 3));
}

TEST(JsonDepth, ParseOnceRefusesATextNestedTooDeep) {
  const auto at_limit = parse_json_text_once(R"({"a":)" + arrays(63) + "}");
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_TRUE(at_limit->is_object());
  const auto deep = parse_json_text_once(R"({"a":)" + arrays(60000) + "}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "nested deeper than 64 levels");
}

}  // namespace
}  // namespace zorv
