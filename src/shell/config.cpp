/*
 * Adds script hashes to a content security policy by copying it directive by directive and
 * extending script-src on the way.
 */
#include "shell/config.hpp"

namespace zorv::shell {

std::string policy_with_script_hashes(const std::string& policy, const AssetTable& assets) {
  std::string extra;
  for (const auto& h : assets.script_hashes) {
    extra += ' ';
    extra += h;
  }
  if (extra.empty()) return policy;
  std::string out;
  std::size_t start = 0;
  bool found = false;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    std::string directive = policy.substr(start, end - start);
    const auto first = directive.find_first_not_of(' ');
    // The space that ends the 11 compared characters keeps longer names such as script-src-elem
    // from matching.
    if (first != std::string::npos && directive.compare(first, 11, "script-src ") == 0) {
      directive += extra;
      found = true;
    }
    out += directive;
    if (end == policy.size()) break;
    out += ';';
    start = end + 1;
  }
  // A policy without a match gets a script-src of its own, which keeps 'self' beside the hashes.
  if (!found) out += "; script-src 'self'" + extra;
  return out;
}

}  // namespace zorv::shell
