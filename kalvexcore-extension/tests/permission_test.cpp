// Declared permissions: reading, the seven-line summary, the risk level and
// the route's answer.
#include "kalvexcore-extension/permission.hpp"
#include "support.hpp"

namespace kalvexcore_extension::testing {
namespace {

ExtPermissions permissions_of(const char* declared) {
  auto m = parsed(std::string(R"({"name": "a", "version": "1.0.0", "permissions": )") + declared + "}");
  return m.permissions.value_or(ExtPermissions{});
}

std::vector<std::string> levels(const PermissionSummary& s) {
  std::vector<std::string> out;
  for (const auto& d : s.details) out.emplace_back(kalvex::enum_text(d.level));
  return out;
}

TEST(Permissions, SummaryAndRisk) {
  struct Case {
    const char* declared;
    std::vector<std::string> levels;  // storage network shell filesystem clipboard activeUser events
    const char* risk;
  };
  const std::vector<Case> cases = {
      {"{}", {"none", "none", "none", "none", "none", "none", "none"}, "safe"},
      {R"({"storage": true, "clipboard": true, "active_user": true, "events": true})",
       {"full", "none", "none", "none", "full", "full", "full"}, "safe"},
      {R"({"shell": true})", {"none", "none", "full", "none", "none", "none", "none"}, "dangerous"},
      {R"({"filesystem": "full"})", {"none", "none", "none", "full", "none", "none", "none"}, "dangerous"},
      {R"({"network": true})", {"none", "full", "none", "none", "none", "none", "none"}, "dangerous"},
      {R"({"network": false, "shell": false})", {"none", "none", "none", "none", "none", "none", "none"}, "safe"},
      {R"({"filesystem": "extension-only"})", {"none", "none", "none", "limited", "none", "none", "none"}, "moderate"},
      {R"({"filesystem": {"workspace": null}})", {"none", "none", "none", "limited", "none", "none", "none"}, "moderate"},
      {R"({"network": {"allowedDomains": [], "reasoning": "r"}})", {"none", "limited", "none", "none", "none", "none", "none"},
       "moderate"},
      {R"({"network": null, "filesystem": null, "activeUser": true})",
       {"none", "none", "none", "none", "none", "none", "none"}, "safe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    const auto summary = permission::build_permission_summary(permissions_of(c.declared));
    EXPECT_EQ(levels(summary), c.levels);
    EXPECT_EQ(kalvex::enum_text(summary.risk_level), c.risk);
    EXPECT_EQ(summary.risk_level, permission::compute_risk_level(summary.permissions));
  }
}

TEST(Permissions, DescriptionsAndTheRoutesAnswer) {
  const auto none = permission::build_permission_summary(ExtPermissions{});
  std::vector<std::string> texts;
  for (const auto& d : none.details) texts.push_back(d.permission + ": " + d.description);
  EXPECT_EQ(texts, (std::vector<std::string>{"storage: No storage access", "network: No network access",
                                             "shell: No shell access", "filesystem: No filesystem access",
                                             "clipboard: No clipboard access", "activeUser: No activeUser access",
                                             "events: No events access"}));
  const auto body = permission::to_response(none);
  EXPECT_EQ(kalvex::to_json_text(body).substr(0, 37), R"({"permissions":{},"risk_level":"safe")");

  const auto granted = permission::build_permission_summary(permissions_of(
      R"({"storage": true, "network": {"allowedDomains": ["a.example", "b.example"], "reasoning": "sync", "x": 1},
          "shell": true, "filesystem": "workspace", "clipboard": true, "active_user": true, "events": true})"));
  texts.clear();
  for (const auto& d : granted.details) texts.push_back(d.description);
  EXPECT_EQ(texts, (std::vector<std::string>{"Persistent key-value storage access",
                                             "Network access limited to: a.example, b.example",
                                             "System command execution", "Workspace directory access",
                                             "Clipboard read/write access", "Access to current user information",
                                             "Extension event bus communication"}));
  EXPECT_EQ(kalvex::to_json_text(granted.permissions),
            R"({"storage":true,"network":{"allowedDomains":["a.example","b.example"],"reasoning":"sync"},"shell":true,)"
            R"("filesystem":"workspace","clipboard":true,"active_user":true,"events":true})");
  // As a JSON value the members are sorted.
  EXPECT_EQ(kalvex::to_json_text(permission::to_response(granted).permissions),
            R"({"active_user":true,"clipboard":true,"events":true,"filesystem":"workspace",)"
            R"("network":{"allowedDomains":["a.example","b.example"],"reasoning":"sync"},"shell":true,"storage":true})");
  EXPECT_EQ(permission::build_permission_summary(permissions_of(R"({"network": {"allowedDomains": [], "reasoning": ""}})"))
                .details[1]
                .description,
            "Network access limited to: ");
  EXPECT_EQ(permission::build_bool_detail("clipboard", false, "x"),
            (PermissionDetail{"clipboard", PermissionLevel::None, "No clipboard access"}));
  EXPECT_EQ(permission::build_bool_detail("clipboard", true, "x"), (PermissionDetail{"clipboard", PermissionLevel::Full, "x"}));
}

TEST(Permissions, ReadingFailuresRefuseTheManifest) {
  const std::string untagged = "data did not match any variant of untagged enum NetworkPermission at $.permissions.network";
  struct Case {
    const char* declared;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"network": "true"})", untagged},
      {R"({"network": {"allowedDomains": ["a"]}})", untagged},
      {R"({"network": {"allowedDomains": "a", "reasoning": "r"}})", untagged},
      {R"({"network": [["a"], "r"]})", untagged},
      {R"({"network": 1})", untagged},
      {R"({"filesystem": "Workspace"})",
       "unknown variant `Workspace`, expected one of `extension-only`, `workspace`, `full` at $.permissions.filesystem"},
      {R"({"filesystem": 1})", "invalid type: integer `1`, expected string or map at $.permissions.filesystem"},
      {R"({"storage": "yes"})", "invalid type: string \"yes\", expected a boolean at $.permissions.storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    EXPECT_EQ(refusal(std::string(R"({"name": "a", "version": "1.0.0", "permissions": )") + c.declared + "}"), c.error);
  }
  // The array form gives the members in order.
  EXPECT_EQ(permissions_of("[true, false, null, \"full\"]"),
            (ExtPermissions{true, NetworkPermission(false), std::nullopt, FilesystemScope::Full}));
}

}  // namespace
}  // namespace kalvexcore_extension::testing
