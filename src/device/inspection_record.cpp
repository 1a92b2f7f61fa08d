/*
 * Converts an Inspection to JSON and back, so that a caller can hold one and hand it in again as
 * the expected state of a later action. Reading is strict about types and ranges and stops at the
 * first fault with a message that names the field. Some fields may be absent and then keep their
 * defaults, while the others are required.
 */
#include "device/inspection_record.hpp"

#include <limits>
#include <string_view>

#include "base/json_read.hpp"

namespace zorv {

nlohmann::json Inspection::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["serial"] = serial;
  out["identity"] = identity;
  out["fingerprint"] = fingerprint;
  out["model"] = model;
  out["brand"] = brand;
  out["android"] = android;
  out["sdk"] = sdk;
  out["value"] = value;
  out["strategy"] = strategy;
  out["target"] = target;
  out["can_restore"] = can_restore;
  out["backup_status"] = backup_status;
  out["capability"] = capability;
  out["runtime_status"] = runtime_status;
  // Null is written for an empty limit, so the key is present either way. Both branches are
  // wrapped in json because the conditional needs one common type.
  out["framework_limit"] = framework_limit ? nlohmann::json(*framework_limit) : nlohmann::json(nullptr);
  out["capability_error"] = AppError::to_json(capability_error);
  return out;
}

namespace {

using Fault = std::unexpected<std::string>;

// Returns the bare error type, which converts to the result type of whichever reader calls it.
Fault invalid(const nlohmann::json& v, std::string_view field, std::string_view expected) {
  return Fault("invalid type: " + json_type_name(v, JsonTypeWords::with_value) + ", expected " +
               std::string(expected) + " for field `" + std::string(field) + "`");
}

std::expected<std::string, std::string> read_text(const nlohmann::json& v, std::string_view field) {
  if (!v.is_string()) return invalid(v, field, "a string");
  return v.get<std::string>();
}

// The sdk value 34 passes; 4294967296 and -1 are reported as invalid values, and 34.5 or "34" as
// an invalid type. The value is held in 64 bits until the range is checked, so nothing is cut off
// silently.
std::expected<std::uint32_t, std::string> read_u32(const nlohmann::json& v, std::string_view field) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      return Fault("invalid value: integer `" + v.dump() + "`, expected u32 for field `" + std::string(field) + "`");
    }
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {  // only negative integers reach here
    return Fault("invalid value: integer `" + v.dump() + "`, expected u32 for field `" + std::string(field) + "`");
  }
  return invalid(v, field, "u32");
}

}  // namespace

// Only an object is accepted, and keys it does not know are ignored. The result is returned only
// when every check has passed, so callers never see a partly filled Inspection.
std::expected<Inspection, std::string> Inspection::from_json(const nlohmann::json& value) {
  if (!value.is_object()) {
    return Fault("invalid type: " + json_type_name(value, JsonTypeWords::with_value) + ", expected struct Inspection");
  }

  Inspection out;
  // Fields are read in declaration order, so the first fault reported is stable.
  auto text = [&](std::string_view name, std::string& into, bool required) -> std::expected<void, std::string> {
    const auto it = value.find(name);
    if (it == value.end()) {
      if (required) return Fault("missing field `" + std::string(name) + "`");
      return {};  // defaulted to empty
    }
    auto t = read_text(*it, name);
    if (!t) return Fault(t.error());
    into = std::move(*t);
    return {};
  };
  // Gives a pointer into value rather than a copy, so it is valid only while value lives and is
  // unchanged.
  auto required_member = [&](std::string_view name) -> std::expected<const nlohmann::json*, std::string> {
    const auto it = value.find(name);
    if (it == value.end()) return Fault("missing field `" + std::string(name) + "`");
    return &*it;
  };

  // One variable is reused for each text field; every call is tested at once, so an earlier fault
  // is not overwritten by a later success.
  std::expected<void, std::string> step;
  if (!(step = text("serial", out.serial, true))) return Fault(step.error());
  if (!(step = text("identity", out.identity, true))) return Fault(step.error());
  if (!(step = text("fingerprint", out.fingerprint, true))) return Fault(step.error());
  if (!(step = text("model", out.model, true))) return Fault(step.error());
  // Brand is optional, as are backup_status, capability and runtime_status below; without them the
  // object is still accepted and the fields stay empty.
  if (!(step = text("brand", out.brand, false))) return Fault(step.error());
  if (!(step = text("android", out.android, true))) return Fault(step.error());
  {
    auto member = required_member("sdk");
    if (!member) return Fault(member.error());
    auto sdk = read_u32(**member, "sdk");
    if (!sdk) return Fault(sdk.error());
    out.sdk = *sdk;
  }
  if (!(step = text("value", out.value, true))) return Fault(step.error());
  if (!(step = text("strategy", out.strategy, true))) return Fault(step.error());
  if (!(step = text("target", out.target, true))) return Fault(step.error());
  {
    auto member = required_member("can_restore");
    if (!member) return Fault(member.error());
    // Checked by hand because get<bool> throws on another type, while this function reports faults
    // through its return value.
    if (!(*member)->is_boolean()) return invalid(**member, "can_restore", "a boolean");
    out.can_restore = (*member)->get<bool>();
  }
  if (!(step = text("backup_status", out.backup_status, false))) return Fault(step.error());
  if (!(step = text("capability", out.capability, false))) return Fault(step.error());
  if (!(step = text("runtime_status", out.runtime_status, false))) return Fault(step.error());

  // An absent key and an explicit null mean the same, no limit known, which matches the null that
  // to_json writes.
  if (const auto it = value.find("framework_limit"); it != value.end() && !it->is_null()) {
    auto limit = read_u32(*it, "framework_limit");
    if (!limit) return Fault(limit.error());
    out.framework_limit = *limit;
  }
  if (const auto it = value.find("capability_error"); it != value.end() && !it->is_null()) {
    auto error = AppError::from_json(*it);
    // The nested reader does not know where its object sits, so the field name is added here.
    if (!error) return Fault(error.error() + " for field `capability_error`");
    out.capability_error = std::move(*error);
  }
  return out;
}

}  // namespace zorv
