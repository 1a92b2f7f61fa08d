/*
 * Builds the application's failure value and carries it to and from JSON. Writing gives an object
 * with four fixed keys. Reading takes either of two forms, first settles that all four parts are
 * present, then hands them to one shared type check, so both forms report a wrong type in the same
 * words.
 */
#include "base/app_error.hpp"

#include <utility>

#include "base/json_read.hpp"

namespace zorv {

AppError AppError::new_(std::string_view code, std::string_view stage, std::string_view message,
                        bool retryable) {
  return AppError{std::string(code), std::string(stage), std::string(message), retryable};
}

nlohmann::json AppError::to_json(const AppError& error) {
  nlohmann::json out = nlohmann::json::object();
  out["code"] = error.code;
  out["stage"] = error.stage;
  out["message"] = error.message;
  out["retryable"] = error.retryable;
  return out;
}

// An absent error becomes JSON null, which from_json does not read back: null is neither an object
// nor an array, so it ends in the invalid type error.
nlohmann::json AppError::to_json(const std::optional<AppError>& error) {
  return error ? to_json(*error) : nlohmann::json(nullptr);
}

namespace {

std::expected<bool, std::string> bool_field(const nlohmann::json& v, std::string_view name) {
  if (!v.is_boolean()) {
    return std::unexpected("invalid type for field `" + std::string(name) + "`: expected a boolean");
  }
  return v.get<bool>();
}

// Checks in the order code, stage, message, retryable and stops at the first failure, so only the
// earliest wrong type is reported.
std::expected<AppError, std::string> from_parts(const nlohmann::json& code, const nlohmann::json& stage,
                                                const nlohmann::json& message,
                                                const nlohmann::json& retryable) {
  auto c = json_string_field(code, "code");
  if (!c) return std::unexpected(c.error());
  auto s = json_string_field(stage, "stage");
  if (!s) return std::unexpected(s.error());
  auto m = json_string_field(message, "message");
  if (!m) return std::unexpected(m.error());
  auto r = bool_field(retryable, "retryable");
  if (!r) return std::unexpected(r.error());
  return AppError{std::move(*c), std::move(*s), std::move(*m), *r};
}

}  // namespace

std::expected<AppError, std::string> AppError::from_json(const nlohmann::json& value) {
  if (value.is_object()) {
    // Presence comes before any type check: {"code": 5} reports the missing stage, not the wrong
    // type of code. The at() calls below therefore find their keys.
    for (const char* key : {"code", "stage", "message", "retryable"}) {
      if (!value.contains(key)) return std::unexpected(std::string("missing field `") + key + "`");
    }
    return from_parts(value.at("code"), value.at("stage"), value.at("message"), value.at("retryable"));
  }
  if (value.is_array()) {
    if (value.size() < 4) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct AppError with 4 elements");
    }
    if (value.size() > 4) {
      return std::unexpected("trailing elements: expected struct AppError with 4 elements");
    }
    return from_parts(value[0], value[1], value[2], value[3]);
  }
  return std::unexpected(std::string("invalid type: expected struct AppError"));
}

}  // namespace zorv
