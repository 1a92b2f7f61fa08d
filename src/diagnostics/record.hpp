// One diagnostics journal entry, its compact writer and its two readers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv {

struct Record {
  std::uint64_t time = 0;
  std::string operation;
  std::string result;
  std::string code;
  std::string stage;
  std::uint64_t duration_ms = 0;

  // True when operation, result, code and stage are each a vocabulary word.
  bool is_known() const;

  // Compact JSON text with the keys in field order.
  std::string to_json_text() const;
  // The same object as a free-form value (its keys then sort by byte order;
  // use to_json_text wherever the field order must survive).
  nlohmann::json to_json() const;

  // Reads the object form (six keys once each, others ignored) or the six-element
  // array form from JSON text; a repeated key rejects the text.
  static std::expected<Record, std::string> from_json_text(std::string_view text);
  // The same rules on a value already parsed (no repeated keys can reach it).
  static std::expected<Record, std::string> from_json(const nlohmann::json& value);

  friend bool operator==(const Record&, const Record&) = default;
};

// Appends `text` as a JSON string: only the quotation mark, the backslash and
// the control characters below U+0020 are escaped.
void append_json_string(std::string& out, std::string_view text);

}  // namespace zorv
