// The one failure value of the application core and the device operations.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv {

struct AppError {
  std::string code;
  std::string stage;
  std::string message;
  bool retryable = false;

  // Copies the three texts; checks nothing.
  static AppError new_(std::string_view code, std::string_view stage, std::string_view message,
                       bool retryable);
  // The device side's checks build theirs with validation_error
  // (device/validation_error.hpp).

  // Free-form JSON object: keys come out in byte order (code, message, retryable, stage).
  static nlohmann::json to_json(const AppError& error);
  static nlohmann::json to_json(const std::optional<AppError>& error);
  // Reads the object form (extra keys skipped) or the four-element array form.
  // A read error is returned as its description.
  static std::expected<AppError, std::string> from_json(const nlohmann::json& value);

  friend bool operator==(const AppError&, const AppError&) = default;
};

template <typename T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError error) { return std::unexpected(std::move(error)); }

}  // namespace zorv
