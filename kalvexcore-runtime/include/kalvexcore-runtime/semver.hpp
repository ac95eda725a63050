#pragma once
// Semantic versions (major.minor.patch, pre-release, build) and version
// requirements ("comparators separated by commas", as npm-style ranges are
// written once their blanks are turned into commas).
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kalvexcore_runtime::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, empty when none
  std::string build;  // ignored for precedence

  std::string to_string() const;
  // Precedence order; build metadata is not compared.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b);
};

// The full order: precedence, then build metadata as the last tie-break (none
// is lowest; identifiers one by one, numeric ones by value and below
// alphanumeric ones, a longer list above its own prefix). A total order in
// which only equal versions (operator==) are equivalent: the API-version
// check of extensions and the hub's "newer" test compare with it.
std::strong_ordering full_order(const Version& a, const Version& b);

// Strict form: three numeric parts without leading zeros, optional
// "-pre-release" and "+build". The error is a short reason.
std::expected<Version, std::string> parse(std::string_view text);

// Comparators separated by ",": an optional operator (= > >= < <= ~ ^) and a
// version whose minor and patch may be left out or written "*", "x" or "X";
// without an operator "^" is meant, or "=" when a part is written as a
// wildcard. "*" (or "x", "X") alone matches every release. A pre-release
// version matches only when a comparator names the same major.minor.patch
// with a pre-release.
std::expected<bool, std::string> matches(std::string_view requirement, const Version& v);

}  // namespace kalvexcore_runtime::semver
