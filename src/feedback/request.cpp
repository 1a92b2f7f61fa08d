/*
 * Reads and checks the JSON on both sides of a feedback submission: the incoming request and the
 * endpoint's reply. Reading a request settles only its keys and types; is_valid applies the
 * content limits and has to be called separately. Receipt::from_body starts from raw text, so it
 * does its own depth check and parse. event_id_of derives from the request key the id that a
 * receipt is compared with.
 */
#include "feedback/request.hpp"

#include <array>

#include "base/json_read.hpp"
#include "base/text.hpp"

namespace zorv::feedback {

namespace {

constexpr std::array<const char*, 4> keys{"request_key", "description", "contact", "logs"};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Index 14 holds the UUID's version digit and index 19 its variant, whose top bits 10 leave 8, 9,
// a or b; those two letters are taken in lower case only. The length test comes first because the
// fixed indexes depend on it.
bool is_uuid_v4_text(std::string_view key) {
  if (key.size() != 36) return false;
  if (key[14] != '4') return false;
  if (key[19] != '8' && key[19] != '9' && key[19] != 'a' && key[19] != 'b') return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (key[i] != '-') return false;
    } else if (!is_hex(key[i])) {
      return false;
    }
  }
  return true;
}

std::expected<std::vector<Record>, std::string> logs_field(const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected(std::string("invalid type for field `logs`: expected a sequence"));
  std::vector<Record> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto record = Record::from_json(element);
    // One unreadable entry fails the whole request; none is left out silently.
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

std::expected<FeedbackRequest, std::string> from_fields(const std::array<const nlohmann::json*, 4>& f) {
  FeedbackRequest r;
  // Same order as `keys`, whose last name, `logs`, is read separately below.
  std::array<std::string*, 3> texts{&r.request_key, &r.description, &r.contact};
  for (std::size_t i = 0; i < 3; ++i) {
    auto t = json_string_field(*f[i], keys[i]);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  auto logs = logs_field(*f[3]);
  if (!logs) return std::unexpected(logs.error());
  r.logs = std::move(*logs);
  return r;
}

}  // namespace

bool FeedbackRequest::is_valid() const {
  if (!is_uuid_v4_text(request_key)) return false;
  if (!text::is_valid_utf8(description) || !text::is_valid_utf8(contact)) return false;
  // Lengths are in code points, not bytes, so five Chinese characters (15 bytes) are enough. The
  // description is measured after trimming, so spaces can't fill it up; the contact is measured
  // with its surrounding spaces.
  const std::size_t described = text::count_code_points(text::trim(description));
  if (described < 5 || described > 3000) return false;
  if (text::count_code_points(contact) > 120) return false;
  if (logs.size() > 100) return false;
  for (const Record& entry : logs) {
    if (!entry.is_known()) return false;
  }
  return true;
}

std::expected<FeedbackRequest, std::string> FeedbackRequest::from_json(const nlohmann::json& value) {
  // Unlike the records inside `logs`, which may carry unknown keys, the request itself is refused
  // for one.
  auto fields = json_record_members(value, "FeedbackRequest", keys, UnknownKeys::refuse);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return from_fields(*fields);
}

std::expected<Receipt, std::string> Receipt::from_body(std::string_view body) {
  // Checked on the raw text, before the parser builds any value from it.
  if (json_nests_deeper_than(body)) return std::unexpected(json_too_deep_error());
  // The parse callback sees every key of the outermost object: `id` given twice fails.
  int id_count = 0;
  // The library silently keeps just one value for a repeated key, so repeats can be seen only
  // while parsing. At depth 1 the keys are the outermost object's; an `id` nested further in isn't
  // counted. Returning true keeps every value.
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "id") ++id_count;
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body.begin(), body.end(), callback);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (value.is_object()) {
    if (id_count > 1) return std::unexpected(std::string("duplicate field `id`"));
    const auto it = value.find("id");
    if (it == value.end()) return std::unexpected(std::string("missing field `id`"));
    if (!it->is_string()) return std::unexpected(std::string("invalid type for field `id`: expected a string"));
    return Receipt{it->get<std::string>()};
  }
  if (value.is_array()) {
    // An empty array and one with two strings are both refused.
    if (value.size() != 1) return std::unexpected(std::string("invalid length: expected struct Receipt with 1 element"));
    if (!value[0].is_string()) return std::unexpected(std::string("invalid type for field `id`: expected a string"));
    return Receipt{value[0].get<std::string>()};
  }
  return std::unexpected(std::string("invalid type: expected struct Receipt"));
}

// A 36-character UUID key becomes 32 characters. Lower-casing makes keys that differ only in case
// give the same id.
std::string event_id_of(std::string_view request_key) {
  std::string out;
  out.reserve(32);
  for (char c : request_key) {
    if (c == '-') continue;
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace zorv::feedback
