/*
 * Converts journal entries to and from JSON. Writing as text is done by hand so that the keys keep
 * their field order, while reading goes through the JSON library: from_json_text parses and hands
 * over to from_json, which picks out the members, and from_fields checks their types. Reading
 * doesn't check the words themselves; callers ask is_known for that.
 */
#include "diagnostics/record.hpp"

#include <array>
#include <charconv>

#include "diagnostics/vocabulary.hpp"
#include "base/json_read.hpp"

namespace zorv {

// Time and duration are not judged. The journal drops an entry that fails this, while a feedback
// request holding one is refused as a whole.
bool Record::is_known() const {
  return vocabulary::is_operation(operation) && vocabulary::is_result(result) &&
         vocabulary::is_code(code) && vocabulary::is_stage(stage);
}

// Bytes from 0x80 up are copied unchanged and not checked, so invalid UTF-8 comes out as it went
// in, without an exception; a caller that needs valid JSON has to test the text first, as
// build_envelope does.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(hex[u >> 4]);
          out.push_back(hex[u & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

namespace {

void append_number(std::string& out, std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so to_chars can't run out of room and its error code
  // needs no check.
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  out.append(buf.data(), end);
}

// The order is part of the format: from_fields finds each member by its position here, 0 and 5
// being the numbers and 1 to 4 the texts.
constexpr std::array<const char*, 6> keys{"time", "operation", "result", "code", "stage", "duration_ms"};

std::expected<std::uint64_t, std::string> number_field(const nlohmann::json& v, const char* name) {
  // Plain non-negative integers only: the parser keeps 1.0, 1e3 and anything
  // above 2^64-1 as floating point and a leading minus as signed.
  if (!v.is_number_unsigned()) {
    return std::unexpected(std::string("invalid type for field `") + name + "`: expected u64");
  }
  return v.get<std::uint64_t>();
}

std::expected<Record, std::string> from_fields(const std::array<const nlohmann::json*, 6>& f) {
  Record r;
  auto time = number_field(*f[0], keys[0]);
  if (!time) return std::unexpected(time.error());
  r.time = *time;
  // Must stay in the order of `keys`: texts[i] receives the member named keys[i + 1], so i = 2
  // fills `code` from "code".
  std::array<std::string*, 4> texts{&r.operation, &r.result, &r.code, &r.stage};
  for (std::size_t i = 0; i < 4; ++i) {
    auto t = json_string_field(*f[i + 1], keys[i + 1]);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  auto duration = number_field(*f[5], keys[5]);
  if (!duration) return std::unexpected(duration.error());
  r.duration_ms = *duration;
  return r;
}

}  // namespace

std::string Record::to_json_text() const {
  std::string out;
  out.reserve(128);
  out += "{\"time\":";
  append_number(out, time);
  out += ",\"operation\":";
  append_json_string(out, operation);
  out += ",\"result\":";
  append_json_string(out, result);
  out += ",\"code\":";
  append_json_string(out, code);
  out += ",\"stage\":";
  append_json_string(out, stage);
  out += ",\"duration_ms\":";
  append_number(out, duration_ms);
  out += '}';
  return out;
}

nlohmann::json Record::to_json() const {
  return nlohmann::json{{"time", time}, {"operation", operation}, {"result", result},
                        {"code", code}, {"stage", stage},         {"duration_ms", duration_ms}};
}

std::expected<Record, std::string> Record::from_json(const nlohmann::json& value) {
  // Unknown keys are skipped, so a line with additional members still loads.
  auto fields = json_record_members(value, "Record", keys, UnknownKeys::skip);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return from_fields(*fields);
}

std::expected<Record, std::string> Record::from_json_text(std::string_view text) {
  // A key repeated in the outermost object rejects the record, and so does a
  // line nested deeper than max_json_depth, before any value is built (nested
  // values are otherwise skipped whatever they hold).
  auto value = parse_json_text_once(text);
  if (!value) return std::unexpected(value.error() + ": expected struct Record");
  return from_json(*value);
}

}  // namespace zorv
