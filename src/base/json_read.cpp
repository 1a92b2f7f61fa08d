#include "base/json_read.hpp"

#include <set>

namespace zorv {

std::expected<std::string, std::string> json_string_field(const nlohmann::json& v, std::string_view name) {
  if (!v.is_string()) {
    return std::unexpected("invalid type for field `" + std::string(name) + "`: expected a string");
  }
  return v.get<std::string>();
}

std::expected<nlohmann::json, std::string> parse_json_text_once(std::string_view text) {
  // The parser would skip a leading UTF-8 byte-order mark as if it were white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("malformed JSON"));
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
        if (depth == 1 && !seen.insert(parsed.get<std::string>()).second) repeated = true;
        break;
      case E::value:
        break;
    }
    return true;
  };
  auto value = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(std::string("malformed JSON"));
  if (repeated) return std::unexpected(std::string("duplicate field"));
  return value;
}

}  // namespace zorv
