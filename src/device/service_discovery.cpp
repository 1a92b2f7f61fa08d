/*
 * Browses the desktop's mDNS for the two adb TLS service types and turns what it finds into
 * records, skipping entries that have no name or do not parse.
 */
#include "device/service_discovery.hpp"


namespace zorv {

std::vector<MdnsService> service_records(const std::vector<platform::FoundService>& found) {
  std::vector<MdnsService> out;
  for (const auto& f : found) {
    if (f.name.empty()) continue;
    // A refused address or record drops this entry alone, so the rest of the list still comes
    // through.
    auto address = parse_ipv4_address(f.address, f.port);
    if (!address) continue;
    if (auto s = service_record(f.name, f.type, *address)) out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<MdnsService>> discover_desktop_services(std::stop_token stop) {
  auto found =
      platform::browse_services({"_adb-tls-pairing._tcp", "_adb-tls-connect._tcp"}, desktop_browse_window, stop);
  if (!found) {
    return fail(AppError::new_("unsupported", "discovery",
                               "未能通过电脑的 mDNS 服务（Avahi）查找手机，请确认它已安装并在运行，或手动输入配对地址",
                               true));
  }
  return service_records(*found);
}

}  // namespace zorv
