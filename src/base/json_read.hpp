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

// Parses a whole JSON text, refusing a key repeated in the outermost object and
// anything but white space around the value (a byte-order mark included).
// Errors: "malformed JSON", "duplicate field". Nested values are not checked
// for repeated keys.
std::expected<nlohmann::json, std::string> parse_json_text_once(std::string_view text);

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
