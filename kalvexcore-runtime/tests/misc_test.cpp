#include "kalvexcore-runtime/registry_npx_lock.hpp"
#include "kalvexcore-runtime/semver.hpp"
#include "support/fixtures.hpp"

namespace {

namespace lock = kalvexcore_runtime::registry_npx_lock;
namespace semver = kalvexcore_runtime::semver;

TEST(RegistryNpxLock, PinsLockedPackages) {
  EXPECT_EQ(*lock::pin_registry_npx_args("autohand", {"-y", "@autohandai/autohand-acp"}),
            (std::vector<std::string>{"-y", "@autohandai/autohand-acp@0.2.1"}));
  EXPECT_EQ(*lock::pin_registry_npx_args("pi", {"pi-acp", "--x", "pi-acp"}),
            (std::vector<std::string>{"pi-acp@0.0.31", "--x", "pi-acp@0.0.31"}));
  EXPECT_EQ(lock::pin_registry_npx_args("autohand", {"@autohandai/autohand-acp@latest"}).error().message(),
            "builtin npx agent 'autohand' arguments do not contain locked package '@autohandai/autohand-acp'");
  EXPECT_EQ(lock::pin_registry_npx_args("claude", {"x"}).error().message(),
            "builtin npx agent 'claude' has no release-pinned package");
  EXPECT_TRUE(*lock::should_skip_registry_npx_version_probe("sigit"));
  EXPECT_FALSE(*lock::should_skip_registry_npx_version_probe("kilo"));
  EXPECT_EQ(lock::should_skip_registry_npx_version_probe("pi-acp").error().kind, lock::RegistryNpxLockError::Kind::UnpinnedAgent);
}

TEST(RegistryNpxLock, ValidationMessages) {
  EXPECT_EQ(lock::validate_lock_text(R"({"schema_version":2,"agents":{}})").error(), "unsupported schema_version 2");
  EXPECT_EQ(lock::validate_lock_text(R"({"schema_version":1,"agents":{"a":{"package":" ","version":"1.0.0"}}})").error(),
            "backend and package must not be empty");
  EXPECT_EQ(lock::validate_lock_text(R"({"schema_version":1,"agents":{"a":{"package":"p","version":"1.0"}}})")
                .error()
                .rfind("invalid version for backend 'a': ", 0),
            0u);
  EXPECT_EQ((lock::RegistryNpxLockError{lock::RegistryNpxLockError::Kind::InvalidLock, "", "", "unsupported schema_version 2"}.message()),
            "invalid embedded ACP Registry npx lock: unsupported schema_version 2");
}

TEST(Semver, ParseAndOrder) {
  EXPECT_EQ(semver::parse("1.2.3-rc.1+b5")->to_string(), "1.2.3-rc.1+b5");
  for (const char* bad : {"1.2", "01.2.3", "1.2.3-", "v1.2.3", "1.2.3.4"}) EXPECT_FALSE(semver::parse(bad).has_value()) << bad;
  EXPECT_LT(*semver::parse("1.0.0-alpha"), *semver::parse("1.0.0-alpha.1"));
  EXPECT_LT(*semver::parse("1.0.0-alpha.1"), *semver::parse("1.0.0-beta"));
  EXPECT_LT(*semver::parse("1.0.0-rc.1"), *semver::parse("1.0.0"));
  EXPECT_TRUE(*semver::matches("^0.2.3", *semver::parse("0.2.9")));
  EXPECT_FALSE(*semver::matches("^0.2.3", *semver::parse("0.3.0")));
  EXPECT_TRUE(*semver::matches("*", *semver::parse("9.9.9")));
}

}  // namespace
