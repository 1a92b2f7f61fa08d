/*
 * Fills the update address template and decides whether an address is acceptable. expand_endpoint
 * substitutes first and checks afterwards, so the check covers the inserted values too.
 */
#include "shell/updater/endpoint.hpp"

#include <algorithm>
#include <cctype>

#include "net/url.hpp"

namespace zorv::updater {
namespace {

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // The search resumes behind the inserted value, so a value that contains the placeholder is not
  // expanded again and the loop ends.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

bool is_https_url(std::string_view url) {
  // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
  // count them as control characters.
  if (std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return false;
  }
  // curl's parser reads "https:///host" as "https://host"; such an address is refused.
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || url.substr(separator + 3).starts_with('/') ||
      url.substr(separator + 3).starts_with('\\')) {
    return false;
  }
  const auto parsed = net::Url::parse(url);
  if (!parsed) return false;
  std::string scheme = parsed->scheme();
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "https" && !parsed->host().empty();
}

Result<std::string> expand_endpoint(std::string_view endpoint_template, std::string_view current_version) {
  std::string url(endpoint_template);
  replace_all(url, "{{target}}", target_name);
  replace_all(url, "{{arch}}", arch_name);
  replace_all(url, "{{current_version}}", current_version);
  if (!is_https_url(url)) {
    return fail(AppError::new_("invalid_input", "validation", "更新地址必须使用 HTTPS", false));
  }
  return url;
}

}  // namespace zorv::updater
