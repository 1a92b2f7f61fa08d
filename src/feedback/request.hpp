// The feedback command's argument and the crash-report endpoint's receipt.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/record.hpp"

namespace zorv::feedback {

struct FeedbackRequest {
  std::string request_key;
  std::string description;
  std::string contact;
  std::vector<Record> logs;

  // A version-4 UUID key, a trimmed description of 5 to 3000 characters, a
  // contact of at most 120 characters and at most 100 known journal entries.
  bool is_valid() const;

  // The object form (exactly the four keys, any order) or the four-element
  // array form; the failure is the reader's reason.
  static std::expected<FeedbackRequest, std::string> from_json(const nlohmann::json& value);
};

struct Receipt {
  std::string id;

  // The reply body: one JSON value holding an object with a string `id` (once)
  // or an array of exactly one string.
  static std::expected<Receipt, std::string> from_body(std::string_view body);
  nlohmann::json to_json() const { return nlohmann::json{{"id", id}}; }
};

// The event id of a request key: hyphens removed, ASCII letters in lower case.
std::string event_id_of(std::string_view request_key);

}  // namespace zorv::feedback
