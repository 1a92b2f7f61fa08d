// Semantic versions (MAJOR.MINOR.PATCH[-pre.release][+build]) and their order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
  std::string build;                    // ignored by the order

  // Strict: no leading zeros in numbers, no "v" prefix, no empty identifiers.
  static std::optional<Version> parse(std::string_view text);
};

// Precedence order: build metadata does not count, a pre-release sorts before
// its release, numeric identifiers sort numerically and before alphanumeric ones.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace zorv::updater
