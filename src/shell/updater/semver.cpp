/*
 * Turns version text into a Version and puts two Versions in order. The parser works from the
 * right end of the text: build metadata goes first, then the pre-release, and what remains has to
 * be exactly three numbers. The comparison leans on what the parser has checked, notably that
 * numeric identifiers have no leading zeros, so a Version filled in by hand must keep that rule
 * too.
 */
#include "shell/updater/semver.hpp"

#include <algorithm>
#include <charconv>

namespace zorv::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::ranges::all_of(s, is_digit); }

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value above 18446744073709551615 makes from_chars report an error, so an overlong number
  // makes the version unreadable instead of wrapping round.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and empty text gives one empty part, which the
// callers' checks then reject. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool valid_identifiers(const std::vector<std::string_view>& parts, bool numbers_checked) {
  return std::ranges::all_of(parts, [&](std::string_view part) {
    if (part.empty() || !std::ranges::all_of(part, is_identifier_char)) return false;
    // Numeric pre-release identifiers must not have leading zeros.
    return !numbers_checked || !all_digits(part) || part.size() == 1 || part[0] != '0';
  });
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  Version version;
  // Build metadata has to go first because it may hold a dash: in 1.0.0+a-b the dash does not
  // begin a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    if (!valid_identifiers(split(build, '.'), false)) return std::nullopt;
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first dash splits; later ones belong to identifiers, so 1.0.0-rc-1.2 gives "rc-1" and
  // "2".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    const auto parts = split(text.substr(dash + 1), '.');
    if (!valid_identifiers(parts, true)) return std::nullopt;
    for (auto part : parts) version.prerelease.emplace_back(part);
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // Since false sorts before true, 1.0.0-rc against 1.0.0 gives less, and two releases give
    // equal.
    return a.prerelease.empty() <=> b.prerelease.empty();  // a release outranks its pre-releases
  }
  const auto count = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto& x = a.prerelease[i];
    const auto& y = b.prerelease[i];
    const bool x_numeric = all_digits(x), y_numeric = all_digits(y);
    if (x_numeric && y_numeric) {
      // No leading zeros, so the longer text is the bigger number.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (x_numeric != y_numeric) {
      return x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // The shared identifiers are all equal here, so the shorter list sorts first: 1.0.0-rc before
  // 1.0.0-rc.1.
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace zorv::updater
