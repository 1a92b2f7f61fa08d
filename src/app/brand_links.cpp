/*
 * Looks the page's word up in a fixed table and opens the matching address; an unknown word and a
 * failed browser start each return their own message.
 */
#include "app/brand_links.hpp"

#include <array>

#include "build_settings.hpp"
#include "device/runtime.hpp"
#include "platform/default_browser.hpp"

namespace zorv {

std::optional<BrandLink> brand_link(std::string_view target) {
  static constexpr std::array<BrandLink, 4> links{{
      {"docs", build::link_docs, "brand_docs"},
      {"website", build::link_website, "brand_website"},
      {"download", build::link_download, "brand_download"},
      {"community", build::link_community, "brand_community"},
  }};
  for (const auto& link : links) {
    if (link.target == target) return link;
  }
  return std::nullopt;
}

shell::CommandReply open_brand_link(Runtime& rt, std::string_view target) {
  const auto link = brand_link(target);
  if (!link) return std::unexpected(nlohmann::json(invalid_brand_message));
  if (!platform::open_in_default_browser(std::string(link->address))) {
    return std::unexpected(nlohmann::json(browser_failed_message));
  }
  // Reached only when the browser call returned true, so neither rejection above leaves an entry.
  // The duration is a fixed 0, not a measurement.
  rt.journal().record(link->operation, "success", std::nullopt, 0);
  return nlohmann::json(nullptr);
}

}  // namespace zorv
