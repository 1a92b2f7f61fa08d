// The pure functions between adb's text and the device operations: the
// device list and wireless-service list grammars, the readers of what
// `adb pair`, `dumpsys activity settings` and `pm path` print, and the checks
// on serials and phantom-process setting values. Addresses have their own
// grammar in device/address.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "device/address.hpp"

namespace zorv {

// One line of `adb devices -l`.
struct Device {
  std::string serial;
  std::string model;
  std::string status;     // device, offline, unauthorized, no_permissions
  std::string transport;  // usb, wireless, emulator

  friend bool operator==(const Device&, const Device&) = default;
};

// One line of `adb mdns services`.
struct MdnsService {
  std::string name;
  std::string address;  // normalized by parse_address
  std::string kind;     // pairing, connect

  friend bool operator==(const MdnsService&, const MdnsService&) = default;
};

nlohmann::json to_json(const Device& device);
nlohmann::json to_json(const MdnsService& service);
nlohmann::json to_json(const std::vector<Device>& devices);
nlohmann::json to_json(const std::vector<MdnsService>& services);

std::optional<Device> parse_device_line(std::string_view line);
std::vector<Device> parse_devices(std::string_view text);
// The record of one service instance: the kind from its type (pairing before
// connect), the address normalized; nothing for another type, a refused
// address, an address no phone has (loopback, broadcast, reserved) or a name
// with control characters or bidirectional overrides.
std::optional<MdnsService> service_record(std::string_view name, std::string_view type, std::string_view address);
std::optional<MdnsService> parse_service_line(std::string_view line);
std::vector<MdnsService> parse_services(std::string_view text);
std::vector<MdnsService> connect_services(std::vector<MdnsService> services);

// The guid `adb pair` reports for the paired phone: the text after the first
// "[guid=" up to the next "]" (or, without one, up to the next "[guid=" or the
// end); nothing when absent or empty.
std::optional<std::string> pairing_guid(std::string_view output);

// The first line of `dumpsys activity settings` that reads
// "max_phantom_processes=<u32>" once trimmed, e.g. "  max_phantom_processes=32".
std::optional<std::uint32_t> find_framework_limit(std::string_view probe_output);

// True when some line of `pm path` output starts with "package:".
bool lists_package(std::string_view pm_path_output);

Result<void> validate_serial(std::string_view serial);
// key is "limit" or "monitor"; "null" passes for every key.
Result<void> validate_config_value(std::string_view key, std::string_view value);

}  // namespace zorv
