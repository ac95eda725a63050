#include "kalvexcore-runtime/semver.hpp"

#include <optional>
#include <vector>

#include "util.hpp"

namespace kalvexcore_runtime::semver {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::expected<std::uint64_t, std::string> parse_num(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return std::unexpected("invalid " + std::string(what) + " version number '" + std::string(s) + "'");
  if (s.size() > 1 && s[0] == '0') return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
  if (s.size() > 19) return std::unexpected("value of " + std::string(what) + " version number exceeds u64::MAX");
  return std::stoull(std::string(s));
}

bool valid_ident_chars(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, std::string> check_idents(std::string_view s, std::string_view what, bool numeric_zero_rule) {
  for (const auto& id : detail::split(s, '.')) {
    if (id.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
    if (!valid_ident_chars(id)) return std::unexpected("unexpected character in " + std::string(what) + " identifier");
    if (numeric_zero_rule && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return std::unexpected("invalid leading zero in " + std::string(what) + " identifier");
    }
  }
  return {};
}

int compare_pre(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release is greater than any pre-release
  if (b.empty()) return -1;
  const auto pa = detail::split(a, '.');
  const auto pb = detail::split(b, '.');
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    const bool na = is_digits(pa[i]);
    const bool nb = is_digits(pb[i]);
    if (na && nb) {
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      const int c = pa[i].compare(pb[i]);
      if (c != 0) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;  // numeric identifiers sort first
    } else {
      const int c = pa[i].compare(pb[i]);
      if (c != 0) return c < 0 ? -1 : 1;
    }
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

struct Comparator {
  Op op;
  std::uint64_t major;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  std::string pre;
};

std::expected<Comparator, std::string> parse_comparator(std::string_view text) {
  std::string_view s = text;
  Op op = Op::Caret;
  bool explicit_op = true;
  if (detail::starts_with(s, ">=")) { op = Op::GreaterEq; s.remove_prefix(2); }
  else if (detail::starts_with(s, "<=")) { op = Op::LessEq; s.remove_prefix(2); }
  else if (detail::starts_with(s, ">")) { op = Op::Greater; s.remove_prefix(1); }
  else if (detail::starts_with(s, "<")) { op = Op::Less; s.remove_prefix(1); }
  else if (detail::starts_with(s, "=")) { op = Op::Exact; s.remove_prefix(1); }
  else if (detail::starts_with(s, "~")) { op = Op::Tilde; s.remove_prefix(1); }
  else if (detail::starts_with(s, "^")) { op = Op::Caret; s.remove_prefix(1); }
  else { explicit_op = false; }
  // Blanks may stand between the operator and its version (">= 1.2").
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(std::string("unexpected end of input while parsing major version number"));
  std::string_view core = s;
  std::string pre;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) core = core.substr(0, plus);
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (auto r = check_idents(pre, "pre-release", true); !r) return std::unexpected(r.error());
  }
  const auto parts = detail::split(core, '.');
  if (parts.size() > 3) return std::unexpected(std::string("unexpected character after patch version number"));
  const auto is_wild = [](const std::string& p) { return p == "*" || p == "x" || p == "X"; };
  // A bare wildcard is a whole requirement of its own (matches() takes it);
  // inside a comparator only the minor and patch may be open.
  if (is_wild(parts[0])) {
    return std::unexpected("unexpected character '" + parts[0] + "' while parsing major version number");
  }
  Comparator c{op, 0, std::nullopt, std::nullopt, pre};
  auto major = parse_num(parts[0], "major");
  if (!major) return std::unexpected(major.error());
  c.major = *major;
  bool wildcard_seen = false;
  if (parts.size() >= 2) {
    if (is_wild(parts[1])) {
      wildcard_seen = true;
    } else {
      auto minor = parse_num(parts[1], "minor");
      if (!minor) return std::unexpected(minor.error());
      c.minor = *minor;
    }
  }
  if (parts.size() == 3) {
    if (is_wild(parts[2])) {
      wildcard_seen = true;
    } else {
      if (wildcard_seen) return std::unexpected(std::string("unexpected character after wildcard in version req"));
      auto patch = parse_num(parts[2], "patch");
      if (!patch) return std::unexpected(patch.error());
      c.patch = *patch;
    }
  }
  if (!pre.empty() && !c.patch) return std::unexpected(std::string("unexpected pre-release on a partial version"));
  // An open part with an operator leaves that part open for the operator
  // (">=1.*" is ">=1"); without one it pins the given parts ("1.*" is "=1").
  if (wildcard_seen && !explicit_op) c.op = Op::Wildcard;
  return c;
}

bool matches_exact(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return false;
  if (c.patch) return v.pre == c.pre;
  return true;
}

bool matches_greater(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major > c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor > *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v.pre, c.pre) > 0;
}

bool matches_less(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major < c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor < *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch < *c.patch;
  return compare_pre(v.pre, c.pre) < 0;
}

bool matches_tilde(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
  if (c.patch) return compare_pre(v.pre, c.pre) >= 0;
  return true;
}

bool matches_caret(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  if (!c.patch) {
    if (c.major > 0) return v.minor >= *c.minor;
    return v.minor == *c.minor;
  }
  if (c.major > 0) {
    if (v.minor != *c.minor) return v.minor > *c.minor;
    if (v.patch != *c.patch) return v.patch > *c.patch;
  } else if (*c.minor > 0) {
    if (v.minor != *c.minor) return false;
    if (v.patch != *c.patch) return v.patch > *c.patch;
  } else if (v.minor != *c.minor || v.patch != *c.patch) {
    return false;
  }
  return compare_pre(v.pre, c.pre) >= 0;
}

bool matches_comparator(const Comparator& c, const Version& v) {
  switch (c.op) {
    case Op::Exact: return matches_exact(c, v);
    case Op::Greater: return matches_greater(c, v);
    case Op::GreaterEq: return matches_exact(c, v) || matches_greater(c, v);
    case Op::Less: return matches_less(c, v);
    case Op::LessEq: return matches_exact(c, v) || matches_less(c, v);
    case Op::Tilde: return matches_tilde(c, v);
    case Op::Caret: return matches_caret(c, v);
    case Op::Wildcard:
      // "1.*" pins the major, "1.2.*" also the minor.
      if (v.major != c.major) return false;
      return !c.minor || v.minor == *c.minor;
  }
  return false;
}

}  // namespace

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  const int p = compare_pre(a.pre, b.pre);
  return p < 0 ? std::strong_ordering::less : p > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

namespace {

// Build metadata as the last tie-break: none is lowest; identifiers one by
// one, numeric ones by value (more leading zeros higher for equal values)
// and below alphanumeric ones, alphanumeric ones in ASCII order, a longer
// list above its own prefix. Only equal texts compare equal.
int compare_build(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  const auto pa = detail::split(a, '.');
  const auto pb = detail::split(b, '.');
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    const bool na = is_digits(pa[i]);
    const bool nb = is_digits(pb[i]);
    if (na != nb) return na ? -1 : 1;
    if (na) {
      const std::string_view va = std::string_view(pa[i]).substr(std::min(pa[i].find_first_not_of('0'), pa[i].size()));
      const std::string_view vb = std::string_view(pb[i]).substr(std::min(pb[i].find_first_not_of('0'), pb[i].size()));
      if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
      if (const int c = va.compare(vb); c != 0) return c < 0 ? -1 : 1;
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
    } else if (const int c = pa[i].compare(pb[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

std::strong_ordering full_order(const Version& a, const Version& b) {
  if (auto c = a <=> b; c != 0) return c;
  const int bc = compare_build(a.build, b.build);
  return bc < 0 ? std::strong_ordering::less : bc > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

bool operator==(const Version& a, const Version& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre && a.build == b.build;
}

std::expected<Version, std::string> parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  std::string_view core = text;
  Version v;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (auto r = check_idents(v.build, "build metadata", false); !r) return std::unexpected(r.error());
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (auto r = check_idents(v.pre, "pre-release", true); !r) return std::unexpected(r.error());
  }
  const auto parts = detail::split(core, '.');
  if (parts.size() != 3) return std::unexpected(std::string("expected major.minor.patch"));
  auto ma = parse_num(parts[0], "major");
  if (!ma) return std::unexpected(ma.error());
  auto mi = parse_num(parts[1], "minor");
  if (!mi) return std::unexpected(mi.error());
  auto pa = parse_num(parts[2], "patch");
  if (!pa) return std::unexpected(pa.error());
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

std::expected<bool, std::string> matches(std::string_view requirement, const Version& v) {
  // "*", "x" or "X" alone, blanks around it allowed, takes every release.
  if (const auto whole = detail::trim(requirement); whole == "*" || whole == "x" || whole == "X") {
    return v.pre.empty();
  }
  if (const auto lead = detail::trim(requirement); !lead.empty() && (lead[0] == '*' || lead[0] == 'x' || lead[0] == 'X')) {
    const auto rest = detail::trim(lead.substr(1));
    if (!rest.empty() && rest[0] == ',') {
      return std::unexpected("wildcard req (" + std::string(1, lead[0]) + ") must be the only comparator in the version req");
    }
  }
  std::vector<Comparator> comps;
  const auto pieces = detail::split(requirement, ',');
  for (const auto& piece : pieces) {
    const auto t = detail::trim(piece);
    if (t.empty()) {
      if (pieces.size() == 1) return std::unexpected(std::string("unexpected end of input while parsing major version number"));
      return std::unexpected(std::string("unexpected empty comparator"));
    }
    auto c = parse_comparator(t);
    if (!c) return std::unexpected(c.error());
    comps.push_back(*c);
  }
  for (const auto& c : comps) {
    if (!matches_comparator(c, v)) return false;
  }
  if (v.pre.empty()) return true;
  for (const auto& c : comps) {
    if (c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty()) return true;
  }
  return false;
}

}  // namespace kalvexcore_runtime::semver
