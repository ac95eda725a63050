#pragma once
// What an extension declares it may do (the manifest's "permissions") and the
// summary the user sees of it: one line per category with a level and a
// fixed English text, and one overall risk level.
//
//   const auto summary = permission::build_permission_summary(perms);
//   api::PermissionSummaryResponse body = permission::to_response(summary);
//
// Pure functions; any thread.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api-types/extension.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvexcore_extension {

// Network access to the listed domains only; both members required when read.
struct RestrictedNetwork {
  std::vector<std::string> allowed_domains{};  // "allowedDomains"
  std::string reasoning{};
  friend bool operator==(const RestrictedNetwork&, const RestrictedNetwork&) = default;
};
KALVEX_RECORD(RestrictedNetwork);

// A bare boolean (true: unrestricted, false: none) or a RestrictedNetwork
// object. Anything else fails with "data did not match any variant of
// untagged enum NetworkPermission".
using NetworkPermission = std::variant<bool, RestrictedNetwork>;

enum class FilesystemScope { ExtensionOnly, Workspace, Full };
KALVEX_ENUM(FilesystemScope, "extension-only", "workspace", "full");

// Every member optional; absent and false are alike wherever a flag counts.
// Written with the members present, in this order (sorted as a JSON value).
struct ExtPermissions {
  std::optional<bool> storage{};
  std::optional<NetworkPermission> network{};
  std::optional<bool> shell{};
  std::optional<FilesystemScope> filesystem{};
  std::optional<bool> clipboard{};
  std::optional<bool> active_user{};
  std::optional<bool> events{};
  friend bool operator==(const ExtPermissions&, const ExtPermissions&) = default;
};
KALVEX_RECORD(ExtPermissions);

enum class PermissionLevel { None, Limited, Full };
KALVEX_ENUM(PermissionLevel, "none", "limited", "full");

enum class RiskLevel { Safe, Moderate, Dangerous };
KALVEX_ENUM(RiskLevel, "safe", "moderate", "dangerous");

struct PermissionDetail {
  std::string permission{};  // "storage" … "activeUser", "events"
  PermissionLevel level = PermissionLevel::None;
  std::string description{};
  friend bool operator==(const PermissionDetail&, const PermissionDetail&) = default;
};

struct PermissionSummary {
  std::vector<PermissionDetail> details{};  // always seven, in category order
  ExtPermissions permissions{};
  RiskLevel risk_level = RiskLevel::Safe;
  friend bool operator==(const PermissionSummary&, const PermissionSummary&) = default;
};

namespace permission {

PermissionSummary build_permission_summary(const ExtPermissions& permissions);
// "full" with `description` when granted (present and true), else "none"
// with "No <name> access".
PermissionDetail build_bool_detail(std::string name, std::optional<bool> granted, std::string description);
RiskLevel compute_risk_level(const ExtPermissions& permissions);
// The answer of the permissions route: the declaration as a JSON value, the
// risk and the seven details by their names.
kalvex::api::PermissionSummaryResponse to_response(const PermissionSummary& summary);

}  // namespace permission
}  // namespace kalvexcore_extension

namespace kalvex::record {
template <>
struct Codec<kalvexcore_extension::NetworkPermission> {
  static bool read(const json& v, kalvexcore_extension::NetworkPermission& out, ReadCtx& c);
  static void write(const kalvexcore_extension::NetworkPermission& v, std::string& out);
  static void to_value(const kalvexcore_extension::NetworkPermission& v, json& out);
};
}  // namespace kalvex::record
