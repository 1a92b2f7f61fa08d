// The socket addresses a phone is paired and connected at: the IPv4 and
// bracketed IPv6 forms with a port, parsed, checked and put in one normal form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace zorv {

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

// A dotted IPv4 address alone (no port), the whole text, with `port`.
std::optional<SocketAddress> parse_ipv4_address(std::string_view text, std::uint16_t port);

// The normalized address text, or invalid_input.
Result<std::string> parse_address(std::string_view text);
// The same checks and normal form for an address already parsed.
Result<std::string> checked_address(const SocketAddress& address);

}  // namespace zorv
