#include "shell/updater/endpoint.hpp"

#include <algorithm>
#include <cctype>

namespace zorv::updater {
namespace {

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  const bool scheme_matches = std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
    return a == std::tolower(static_cast<unsigned char>(b));
  });
  if (!scheme_matches) return false;
  if (std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return false;
  }
  const auto rest = url.substr(scheme.size());
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  const auto host_and_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  const auto host = host_and_port.starts_with('[') ? host_and_port.substr(0, host_and_port.find(']') + 1)
                                                   : host_and_port.substr(0, host_and_port.find(':'));
  return !host.empty();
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
