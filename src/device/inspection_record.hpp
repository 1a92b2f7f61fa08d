// What the device operations know about one connected phone, and the page's
// copy of it (`expected`) that comes back with every later change.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"

namespace zorv {

struct Inspection {
  std::string serial;       // the ADB serial the inspection went through
  std::string identity;     // getprop ro.serialno
  std::string fingerprint;  // getprop ro.build.fingerprint
  std::string model;
  std::string brand;
  std::string android;      // ro.build.version.release
  std::uint32_t sdk = 0;    // ro.build.version.sdk
  std::string value;        // current reading of the phantom-process setting
  std::string strategy;     // "limit", "monitor" or "unsupported"
  std::string target;       // what a change writes
  bool can_restore = false;
  std::string backup_status;
  std::string capability;
  std::string runtime_status;
  std::optional<std::uint32_t> framework_limit;
  std::optional<AppError> capability_error;

  // Free-form object with all 16 keys (byte order); absent optionals are null.
  nlohmann::json to_json() const;

  // Reads the page's copy. Ten keys are required; brand, backup_status,
  // capability and runtime_status default to empty; framework_limit and
  // capability_error may be missing or null. Unknown keys are skipped.
  // A fault comes back as its description.
  static std::expected<Inspection, std::string> from_json(const nlohmann::json& value);

  friend bool operator==(const Inspection&, const Inspection&) = default;
};

}  // namespace zorv
