// Readers shared by the JSON records and requests the program reads back.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv {

// `v` as a string; otherwise "invalid type for field `NAME`: expected a string".
std::expected<std::string, std::string> json_string_field(const nlohmann::json& v, std::string_view name);

// How deeply a JSON text that comes from outside the process (a server's reply,
// a record file, a journal line) may nest arrays and objects inside one
// another. Every text the program reads nests three levels at most; 64 is
// generous for any real reply or record, and it keeps every later walk of a
// parsed value (a copy, a dump, a comparison) a short recursion.
inline constexpr std::size_t max_json_depth = 64;

// The arrays and objects open around a SAX reader's place in a JSON text.
class JsonNesting {
 public:
  explicit constexpr JsonNesting(std::size_t limit = max_json_depth) : limit_(limit) {}
  // One more array or object opens; false once that is more than the limit.
  constexpr bool open() { return ++depth_ <= limit_; }
  constexpr void close() {
    if (depth_ > 0) --depth_;
  }
  constexpr std::size_t depth() const { return depth_; }
  constexpr std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::size_t depth_ = 0;
};

// True when `text` opens more than `limit` arrays and objects inside one
// another before its first syntax fault (a text that is not JSON is left to
// the parse that follows). Reads the tokens only: no value is built, so a
// reader calls it before it parses a text from outside the process.
bool json_nests_deeper_than(std::string_view text, std::size_t limit = max_json_depth);

// Parses a whole JSON text, refusing a key repeated in the outermost object,
// anything but white space around the value (a byte-order mark included) and
// a value nested deeper than max_json_depth. Errors: "malformed JSON",
// "duplicate field", "nested deeper than 64 levels". Nested values are not
// checked for repeated keys.
std::expected<nlohmann::json, std::string> parse_json_text_once(std::string_view text);

// The error of a reader that refuses a text nested deeper than max_json_depth.
std::string json_too_deep_error();

// The words a reader's error message uses for the type of the value it met.
enum class JsonTypeWords {
  bare,          // null, boolean, integer, floating point, string, array, object
  with_value,    // null, boolean `true`, integer `5`, floating point `0.5`, string "x", sequence, map
  with_article,  // null, boolean `true`, number 5, string "x", an array, an object
};
std::string json_type_name(const nlohmann::json& v, JsonTypeWords words);

// What a record reader does with an object key that is none of its fields.
enum class UnknownKeys {
  skip,
  refuse,  // "unknown field `KEY`, expected one of `A`, `B`, ..."
};

// The members of record NAME, which may be written in either of two forms: an
// object (every key required, by name) or an array of exactly one element per
// key (in key order). Errors: for an object, the first unknown key met (when
// refused), else "missing field `KEY`" for the first key missing in key order;
// for a short array "invalid length N, expected struct NAME with M elements",
// for a long one "trailing elements: expected struct NAME"; for any other
// value "invalid type: expected struct NAME".
template <std::size_t N>
std::expected<std::array<const nlohmann::json*, N>, std::string> json_record_members(
    const nlohmann::json& value, std::string_view record, const std::array<const char*, N>& keys,
    UnknownKeys unknown);

namespace detail {
std::expected<void, std::string> json_record_members(const nlohmann::json& value, std::string_view record,
                                                     std::span<const char* const> keys, UnknownKeys unknown,
                                                     std::span<const nlohmann::json*> members);
}  // namespace detail

template <std::size_t N>
std::expected<std::array<const nlohmann::json*, N>, std::string> json_record_members(
    const nlohmann::json& value, std::string_view record, const std::array<const char*, N>& keys,
    UnknownKeys unknown) {
  std::array<const nlohmann::json*, N> members{};
  if (auto read = detail::json_record_members(value, record, keys, unknown, members); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return members;
}

}  // namespace zorv
