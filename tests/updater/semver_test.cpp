/*
 * Pins the strict version grammar and the precedence order that `compare` gives to parsed
 * versions. Text that strays from the grammar yields no value instead of a best guess.
 */
#include "shell/updater/semver.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zorv::updater {
namespace {

TEST(Version, ParsesOnlyStrictSemanticVersions) {
  const auto v = Version::parse("1.20.3-rc.1+build.7");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.7");

  // A lone zero is a valid pre-release identifier, a hyphen may stand inside one, and build
  // metadata may have leading zeros.
  for (const char* good : {"0.1.4", "0.1.5", "10.0.0", "1.0.0-0", "1.0.0-alpha-1", "1.0.0+001", "1.0.0-x.7.z.92"}) {
    EXPECT_TRUE(Version::parse(good).has_value()) << good;
  }
  // A numeric pre-release identifier may not have a leading zero. The last entry, about 10^20,
  // exceeds 64 bits and must be refused, not wrapped.
  for (const char* bad : {"", "0.1", "0.1.4.0", "v0.1.5", "01.1.4", "0.01.4", "0.1.04", "0.1.4-", "0.1.4-01",
                          "0.1.4-a..b", "0.1.4+", "0.1.4+a_b", " 0.1.4", "0.1.4 ", "-1.0.0", "1.0.x",
                          "99999999999999999999.0.0"}) {
    EXPECT_FALSE(Version::parse(bad).has_value()) << bad;
  }
}

TEST(Version, PrecedenceOrder) {
  // Each is below the next (the semantic-versioning specification's example, and more).
  const std::vector<const char*> ascending = {
      "0.1.3",         "0.1.4",      "0.1.5-alpha", "0.1.5-alpha.1", "0.1.5-alpha.beta", "0.1.5-beta",
      "0.1.5-beta.2",  "0.1.5-beta.11", "0.1.5-rc.1", "0.1.5",       "0.1.10",           "0.2.0",
      "1.0.0",         "10.0.0",
  };
  // Neighbours are compared both ways. Numbers compare by value: beta.2 is below beta.11, though
  // as text it would be above.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto lower = *Version::parse(ascending[i]);
    const auto higher = *Version::parse(ascending[i + 1]);
    EXPECT_EQ(compare(lower, higher), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare(higher, lower), std::strong_ordering::greater) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata carries no precedence.
  EXPECT_EQ(compare(*Version::parse("0.1.5+a"), *Version::parse("0.1.5+b")), std::strong_ordering::equal);
  EXPECT_EQ(compare(*Version::parse("0.1.5-rc.1"), *Version::parse("0.1.5-rc.1")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace zorv::updater
