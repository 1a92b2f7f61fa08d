// Where the wireless-debugging services come from: adb's own mDNS when the adb
// has one, otherwise the desktop's mDNS service.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "device/adb_parsers.hpp"
#include "platform/mdns_browse.hpp"

namespace zorv {

// How long one discovery listens to the desktop's mDNS service at most: the
// pairing wait runs up to five discoveries, so this stays short.
inline constexpr std::chrono::milliseconds desktop_browse_window{1500};

// The records of what the desktop's mDNS service found, in its order; an
// entry of another type or with a refused address is left out.
std::vector<MdnsService> service_records(const std::vector<platform::FoundService>& found);

// Both wireless-debugging service types through the desktop's mDNS service,
// within desktop_browse_window. Fails in the discovery stage when that service
// cannot be reached or breaks off.
Result<std::vector<MdnsService>> discover_desktop_services(std::stop_token stop);

}  // namespace zorv
