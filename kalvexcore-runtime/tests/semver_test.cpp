// Versions and requirements: the strict version form, requirement matching
// comparator by comparator, and the full order (build metadata included).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kalvexcore-runtime/semver.hpp"

namespace {

namespace semver = kalvexcore_runtime::semver;

struct MatchCase {
  const char* requirement;
  const char* version;
  bool matches;
};

TEST(SemverMatches, ComparatorsWildcardsAndPreReleases) {
  const MatchCase cases[] = {
      // "="
      {"=1.2.3", "1.2.3", true},   {"=1.2.3", "1.2.4", false},  {"=1.2", "1.2.9", true},
      {"=1", "1.9.0", true},       {"=1.2", "1.3.0", false},    {"=1.0.0-beta.1", "1.0.0-beta.1", true},
      // ">" ">=" "<" "<="
      {">1.2.3", "1.2.4", true},   {">1.2.3", "1.2.3", false},  {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true},     {">1", "2.0.0", true},       {">1", "1.9.9", false},
      {">=2", "1.9.0", false},     {">=2", "2.0.0", true},      {">=1.0", "1.0.0", true},
      {"<1.2.3", "1.2.2", true},   {"<1.2.3", "1.2.3", false},  {"<1.2", "1.1.9", true},
      {"<1.2", "1.2.0", false},    {"<=1.2.3", "1.2.3", true},  {"<=1", "1.9.9", true},
      {"<=1", "2.0.0", false},
      // "~"
      {"~1.2.3", "1.2.9", true},   {"~1.2.3", "1.3.0", false},  {"~1.2.3", "1.2.2", false},
      {"~1", "1.9.0", true},       {"~1", "2.0.0", false},      {"~1.2", "1.2.0", true},
      // "^" and the bare form
      {"^1.2.3", "1.9.0", true},   {"^1.2.3", "2.0.0", false},  {"^1.2.3", "1.2.2", false},
      {"^0.2.3", "0.2.9", true},   {"^0.2.3", "0.3.0", false},  {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false},  {"^1.2", "1.5.0", true},     {"^0.2", "0.3.0", false},
      {"^1", "1.9.9", true},       {"1.2.3", "1.2.4", true},    {" 1.2.3", "1.2.4", true},
      {"9", "1.2.0", false},
      // Wildcards: alone, and as open parts
      {"*", "9.9.9", true},        {" x ", "0.0.1", true},      {"X", "1.0.0-beta", false},
      {"1.*", "1.9.0", true},      {"1.*", "2.0.0", false},     {"1.2.x", "1.2.7", true},
      {"1.2.x", "1.3.0", false},   {">=1.*", "1.0.0", true},    {">=1.*", "0.9.0", false},
      // Several comparators
      {">=1.0, <2", "1.5.0", true}, {">=1.0, <2", "2.0.0", false}, {">= 1.0", "1.0.0", true},
      // A pre-release matches only where a comparator names it
      {"^1.0.0", "1.0.0-beta.1", false}, {">=1.2.0-beta.0", "1.2.0-beta.1", true},
      {">=1.0.0", "1.2.0-beta.1", false}, {">=1.0.0-beta, <2", "1.0.0-rc.1", true},
      {">=1.0.0-beta, <2", "1.5.0-rc.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.requirement) + " vs " + c.version);
    auto v = semver::parse(c.version);
    ASSERT_TRUE(v) << v.error();
    auto m = semver::matches(c.requirement, *v);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, c.matches);
  }
}

TEST(SemverMatches, RefusesRequirementsThatDoNotParse) {
  const auto v = *semver::parse("1.0.0");
  for (const char* bad : {"", " ", "*, >1", ">1, *", "v1", "1.2.3.4", "=", ">=*", "1.*.3", "1.2-beta", "^01.2", ",1"}) {
    EXPECT_FALSE(semver::matches(bad, v).has_value()) << '"' << bad << '"';
  }
}

TEST(SemverParse, StrictForm) {
  for (const char* good : {"0.0.0", "1.0.0-beta.1+build.5", "1.0.0+001", "10.20.30-rc.1"}) {
    EXPECT_TRUE(semver::parse(good)) << good;
  }
  for (const char* bad : {"1.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", " 1.0.0", "1.0.0 ", "1..0", "latest"}) {
    EXPECT_FALSE(semver::parse(bad)) << bad;
  }
}

TEST(SemverFullOrder, BuildMetadataIsTheLastTieBreak) {
  const auto order = [](const char* a, const char* b) {
    const auto c = semver::full_order(*semver::parse(a), *semver::parse(b));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  };
  EXPECT_GT(order("1.0.0+1", "1.0.0"), 0);
  EXPECT_GT(order("1.0.0+2", "1.0.0+1"), 0);
  EXPECT_GT(order("1.0.0+10", "1.0.0+9"), 0);
  EXPECT_GT(order("1.0.0+01", "1.0.0+1"), 0);  // equal values: more leading zeros higher
  EXPECT_GT(order("1.0.0+a", "1.0.0+9"), 0);   // numeric below alphanumeric
  EXPECT_GT(order("1.0.0+a.1", "1.0.0+a"), 0);
  EXPECT_GT(order("1.0.0", "1.0.0-beta+z"), 0);  // precedence first
  EXPECT_GT(order("1.0.0-beta.11", "1.0.0-beta.2"), 0);
  EXPECT_LT(order("1.2.0", "1.10.0"), 0);
  EXPECT_EQ(order("1.0.0+b.5", "1.0.0+b.5"), 0);
  // The API-version rule: at most 1.0.0 in this order.
  EXPECT_LE(order("1.0.0-rc.1+x", "1.0.0"), 0);
  EXPECT_GT(order("1.0.0+build.1", "1.0.0"), 0);
}

TEST(SemverFullOrder, IsATotalOrderWhoseEquivalenceIsEquality) {
  std::mt19937 rng(52);
  const std::vector<std::string> pres = {"", "alpha", "alpha.1", "alpha.beta", "beta", "beta.2", "beta.11", "rc.1", "1", "a-b"};
  const std::vector<std::string> builds = {"", "1", "01", "001", "2", "b", "b.1", "1.a", "x-y"};
  std::vector<semver::Version> versions;
  for (int i = 0; i < 120; ++i) {
    semver::Version v;
    v.major = rng() % 2;
    v.minor = rng() % 3;
    v.patch = rng() % 2;
    v.pre = pres[rng() % pres.size()];
    v.build = builds[rng() % builds.size()];
    versions.push_back(v);
  }
  for (const auto& a : versions) {
    for (const auto& b : versions) {
      const auto ab = semver::full_order(a, b);
      const auto ba = semver::full_order(b, a);
      ASSERT_EQ(ab < 0, ba > 0) << a.to_string() << " " << b.to_string();
      ASSERT_EQ(ab == 0, ba == 0) << a.to_string() << " " << b.to_string();
      ASSERT_EQ(ab == 0, a == b) << a.to_string() << " " << b.to_string();
      if (ab < 0) {
        for (const auto& c : versions) {
          if (semver::full_order(b, c) < 0) {
            ASSERT_TRUE(semver::full_order(a, c) < 0);
          }
        }
      }
    }
  }
}

}  // namespace
