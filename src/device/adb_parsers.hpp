// The pure functions between adb's text and the device operations: the
// device list and wireless-service list grammars, and the checks on serials,
// addresses and phantom-process setting values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"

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
// connect), the address normalized; nothing for another type or a refused address.
std::optional<MdnsService> service_record(std::string_view name, std::string_view type, std::string_view address);
std::optional<MdnsService> parse_service_line(std::string_view line);
std::vector<MdnsService> parse_services(std::string_view text);
std::vector<MdnsService> connect_services(std::vector<MdnsService> services);

// A parsed socket address, before the rejections of parse_address.
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  std::uint32_t zone = 0;
  std::uint16_t port = 0;

  bool is_loopback() const;
  std::string to_string() const;  // the normal form
};

// The IPv4 and bracketed IPv6 textual forms, the whole text and nothing else.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

Result<void> validate_serial(std::string_view serial);
// The normalized address text, or invalid_input.
Result<std::string> parse_address(std::string_view text);
// key is "limit" or "monitor"; "null" passes for every key.
Result<void> validate_config_value(std::string_view key, std::string_view value);

}  // namespace zorv
