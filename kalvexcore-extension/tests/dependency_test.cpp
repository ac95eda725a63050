// Dependency issues and the load order.
#include "kalvexcore-extension/dependency.hpp"
#include "support.hpp"

namespace kalvexcore_extension::testing {
namespace {

struct Ext {
  std::string name;
  std::string version;
  std::map<std::string, std::string> deps;
};

std::vector<LoadedExtension> extensions_of(const std::vector<Ext>& list) {
  std::vector<LoadedExtension> out;
  for (const auto& e : list) {
    ExtensionManifest m{.name = e.name, .version = e.version};
    m.dependencies = e.deps;
    out.push_back(loaded(std::move(m), "/x/" + e.name));
  }
  return out;
}

using Names = std::vector<std::string>;

TEST(DependencyOrder, KahnWithSortedBatchesAndCyclesLast) {
  struct Case {
    const char* title;
    std::vector<Ext> extensions;
    Names order;
    std::vector<Names> cycles;
  };
  const std::vector<Case> cases = {
      {"no dependencies: byte order", {{"b", "1.0.0", {}}, {"Z", "1.0.0", {}}, {"a", "1.0.0", {}}}, {"Z", "a", "b"}, {}},
      {"a depends on b", {{"a", "1.0.0", {{"b", "*"}}}, {"b", "1.0.0", {}}}, {"b", "a"}, {}},
      {"released names queue behind waiting ones",
       {{"b", "1.0.0", {{"a", "*"}}}, {"c", "1.0.0", {{"a", "*"}}}, {"z", "1.0.0", {}}, {"a", "1.0.0", {}}},
       {"a", "z", "b", "c"},
       {}},
      {"a missing dependency adds no edge", {{"x", "1.0.0", {{"nope", "1"}}}, {"w", "1.0.0", {}}}, {"w", "x"}, {}},
      {"self-dependency", {{"a", "1.0.0", {{"a", "1.0.0"}}}, {"b", "1.0.0", {}}}, {"b", "a"}, {{"a", "a"}}},
      {"a cycle and one behind it",
       {{"c", "1.0.0", {{"a", "*"}}}, {"a", "1.0.0", {{"b", "*"}}}, {"b", "1.0.0", {{"a", "*"}}}},
       {"a", "b", "c"},
       {{"a", "b", "a"}}},
      {"two cycles by smallest name",
       {{"y", "1.0.0", {{"x", "*"}}}, {"x", "1.0.0", {{"y", "*"}}}, {"q", "1.0.0", {{"p", "*"}}}, {"p", "1.0.0", {{"q", "*"}}}},
       {"p", "q", "x", "y"},
       {{"p", "q", "p"}, {"x", "y", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto exts = extensions_of(c.extensions);
    auto [order, cycles] = dependency::compute_topological_order(exts);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(cycles, c.cycles);
  }
}

TEST(DependencyValidation, ReportsEveryIssueCyclesLast) {
  struct Case {
    const char* requirement;
    const char* found;
    bool ok;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.4", false},  {"^1.2.3", "1.2.4", true},  {" 1.2.3", "1.2.4", true},
      {"1.2", "1.2.9", true},     {">=2", "1.9.0", false},    {"", "1.0.0", false},
      {"^1.0.0", "1.0.0-beta.1", false}, {"1.0.0-beta.1", "1.0.0-beta.1", true},
      {"*", "3.0.0", true},       {"^1", "not-a-version", false}, {"bogus", "1.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.requirement) + " vs " + c.found);
    const auto exts = extensions_of({{"app", "1.0.0", {{"lib", c.requirement}}}, {"lib", c.found, {}}});
    const auto r = dependency::validate_dependencies(exts);
    EXPECT_EQ(r.is_valid, c.ok);
    if (c.ok) {
      EXPECT_TRUE(r.issues.empty());
    } else {
      ASSERT_EQ(r.issues.size(), 1u);
      EXPECT_EQ(r.issues[0], DependencyIssue(VersionMismatch{"app", "lib", c.requirement, c.found}));
    }
    EXPECT_EQ(r.load_order, (Names{"lib", "app"}));
  }

  const auto exts = extensions_of({{"x", "1.0.0", {{"nope", "^1"}}}, {"a", "1.0.0", {{"a", "2.0.0"}}}});
  const auto r = dependency::validate_dependencies(exts);
  EXPECT_FALSE(r.is_valid);
  const std::vector<DependencyIssue> expected = {MissingDependency{"x", "nope", "^1"},
                                                 VersionMismatch{"a", "a", "2.0.0", "1.0.0"},
                                                 DependencyCycle{{"a", "a"}}};
  EXPECT_EQ(r.issues, expected);
  EXPECT_EQ(r.load_order, (Names{"x", "a"}));

  const auto clean = dependency::validate_dependencies(extensions_of({{"b", "1.0.0", {}}, {"a", "1.0.0", {}}}));
  EXPECT_TRUE(clean.is_valid);
  EXPECT_EQ(clean.load_order, (Names{"a", "b"}));
  EXPECT_TRUE(dependency::validate_dependencies({}).load_order.empty());
}

}  // namespace
}  // namespace kalvexcore_extension::testing
