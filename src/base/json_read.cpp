/*
 * Reads JSON text and picks record fields out of parsed values, returning faults as text. A text
 * is scanned token by token for nesting depth before it is parsed, and a callback during the parse
 * watches for repeated outermost keys. Record reading maps an object or an array onto one list of
 * keys and hands back pointers into the value, so the value must outlive them and stay unchanged.
 */
#include "base/json_read.hpp"

#include <set>

namespace zorv {

std::expected<std::string, std::string> json_string_field(const nlohmann::json& v, std::string_view name) {
  if (!v.is_string()) {
    return std::unexpected("invalid type for field `" + std::string(name) + "`: expected a string");
  }
  return v.get<std::string>();
}

namespace {

// Follows the tokens of a text, values unbuilt, and stops where the nesting
// goes past its limit or the syntax fails.
class DepthScan {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit DepthScan(std::size_t limit) : nesting_(limit) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool key(string_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Ends the scan without setting too_deep_, so a syntax fault is not mistaken for excess depth.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool too_deep() const { return too_deep_; }

 private:
  // Returning false makes the parser stop at once. With a limit of 64 the 65th nested opening sets
  // too_deep_ and nothing after it is read.
  bool open() {
    if (nesting_.open()) return true;
    too_deep_ = true;
    return false;
  }
  bool close() {
    nesting_.close();
    return true;
  }

  JsonNesting nesting_;
  bool too_deep_ = false;
};

}  // namespace

bool json_nests_deeper_than(std::string_view text, std::size_t limit) {
  DepthScan scan(limit);
  // The last argument turns off the check for text after the value, which parse_json_text_once
  // leaves to its own parse. The result is dropped because false may mean a syntax fault as well
  // as excess depth; only too_deep tells them apart.
  nlohmann::json::sax_parse(text.begin(), text.end(), &scan, nlohmann::json::input_format_t::json, false);
  return scan.too_deep();
}

std::string json_too_deep_error() { return "nested deeper than " + std::to_string(max_json_depth) + " levels"; }

std::expected<nlohmann::json, std::string> parse_json_text_once(std::string_view text) {
  // The parser would skip a leading UTF-8 byte-order mark as if it were white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("malformed JSON"));
  if (json_nests_deeper_than(text)) return std::unexpected(json_too_deep_error());
  int depth = 0;
  bool repeated = false;
  std::set<std::string> seen;  // the outermost object's keys
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        ++depth;
        break;
      case E::object_end:
      case E::array_end:
        --depth;
        break;
      case E::key:
        // Depth 1 is inside the outermost container, and only objects have keys. In
        // {"a":1,"b":{"a":2}} the inner a arrives at depth 2 and is not compared; in {"a":1,"a":2}
        // the second insert fails.
        if (depth == 1 && !seen.insert(parsed.get<std::string>()).second) repeated = true;
        break;
      case E::value:
        break;
    }
    return true;
  };
  auto value = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  // With exceptions off, a syntax fault gives a discarded value. It is tested first, so a text
  // that is both malformed and has a repeated key reports malformed JSON.
  if (value.is_discarded()) return std::unexpected(std::string("malformed JSON"));
  if (repeated) return std::unexpected(std::string("duplicate field"));
  return value;
}

std::string json_type_name(const nlohmann::json& v, JsonTypeWords words) {
  using T = nlohmann::json::value_t;
  const bool bare = words == JsonTypeWords::bare;
  const bool article = words == JsonTypeWords::with_article;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return bare ? "boolean" : "boolean `" + v.dump() + "`";
    // The replace handler matters for strings that are not valid UTF-8: the default one makes dump
    // throw.
    case T::string: return bare ? "string" : "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case T::number_integer:
    case T::number_unsigned:
      if (bare) return "integer";
      return article ? "number " + v.dump() : "integer `" + v.dump() + "`";
    case T::number_float:
      if (bare) return "floating point";
      return article ? "number " + v.dump() : "floating point `" + v.dump() + "`";
    case T::array: return bare ? "array" : article ? "an array" : "sequence";
    case T::object: return bare ? "object" : article ? "an object" : "map";
    default: return article ? "an unreadable value" : "value";
  }
}

namespace detail {

std::expected<void, std::string> json_record_members(const nlohmann::json& value, std::string_view record,
                                                     std::span<const char* const> keys, UnknownKeys unknown,
                                                     std::span<const nlohmann::json*> members) {
  const std::string name(record);
  // Null marks a key not met yet, which the missing-field pass below relies on. A key present with
  // a JSON null still counts as met, since its pointer is set.
  for (auto& member : members) member = nullptr;
  if (value.is_object()) {
    // Members in the order the reader meets them; an unknown key fails at
    // once, missing ones are named afterwards in key order.
    for (const auto& [key, member] : value.items()) {
      std::size_t index = keys.size();
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (key == keys[i]) index = i;
      }
      if (index < keys.size()) {
        members[index] = &member;
      } else if (unknown == UnknownKeys::refuse) {
        // nlohmann::json keeps object keys sorted, so of several unknown keys the lowest in byte
        // order is named, whatever their order in the text.
        std::string expected;
        for (std::size_t i = 0; i < keys.size(); ++i) expected += std::string(i > 0 ? ", `" : "`") + keys[i] + "`";
        return std::unexpected("unknown field `" + key + "`, expected one of " + expected);
      }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (members[i] == nullptr) return std::unexpected(std::string("missing field `") + keys[i] + "`");
    }
    return {};
  }
  if (value.is_array()) {
    if (value.size() < keys.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " + name +
                             " with " + std::to_string(keys.size()) + " elements");
    }
    // An array has no names to skip by, so extra elements are refused even under
    // UnknownKeys::skip.
    if (value.size() > keys.size()) return std::unexpected("trailing elements: expected struct " + name);
    for (std::size_t i = 0; i < keys.size(); ++i) members[i] = &value[i];
    return {};
  }
  return std::unexpected("invalid type: expected struct " + name);
}

}  // namespace detail

}  // namespace zorv
