// Services announced by mDNS on the local network, found through the
// desktop's mDNS service (Avahi on Linux).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

namespace zorv::platform {

// One announced service instance, resolved to an IPv4 address.
struct FoundService {
  std::string name;     // the instance name, as announced
  std::string type;     // the service type browsed for, as "_name._tcp"
  std::string address;  // dotted IPv4
  std::uint16_t port = 0;

  friend auto operator<=>(const FoundService&, const FoundService&) = default;
};

enum class BrowseError {
  unavailable,  // no mDNS service to ask (not installed, not running, no system bus)
  failed,       // it was reached but the browse broke off
};

// Browses every type in the local domain for at most `window` and returns the
// instances resolved to an IPv4 address by then, each once, in ascending
// order. Ends earlier once the mDNS service reports that it has nothing more
// for now and every resolution has finished; ends at once when `stop` is
// requested. Instances without an IPv4 address are left out.
std::expected<std::vector<FoundService>, BrowseError> browse_services(const std::vector<std::string>& types,
                                                                     std::chrono::milliseconds window,
                                                                     std::stop_token stop = {});

}  // namespace zorv::platform
