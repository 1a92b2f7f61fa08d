// Readers shared by the JSON records and requests the program reads back.
#pragma once

#include <expected>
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

}  // namespace zorv
