#include "kalvexcore-extension/permission.hpp"

namespace kalvexcore_extension {

KALVEX_RECORD_FIELDS(RestrictedNetwork) {
  f.field(&R::allowed_domains, "allowedDomains");
  f.field(&R::reasoning, "reasoning");
}

KALVEX_RECORD_FIELDS(ExtPermissions) {
  f.field(&R::storage, "storage");
  f.field(&R::network, "network");
  f.field(&R::shell, "shell");
  f.field(&R::filesystem, "filesystem");
  f.field(&R::clipboard, "clipboard");
  f.field(&R::active_user, "active_user");
  f.field(&R::events, "events");
}

namespace permission {

namespace {

bool granted(const std::optional<bool>& flag) { return flag.value_or(false); }

bool network_flag(const ExtPermissions& p) {
  return p.network && std::holds_alternative<bool>(*p.network) && std::get<bool>(*p.network);
}

const RestrictedNetwork* restricted_network(const ExtPermissions& p) {
  return p.network ? std::get_if<RestrictedNetwork>(&*p.network) : nullptr;
}

PermissionDetail network_detail(const ExtPermissions& p) {
  if (network_flag(p)) return {"network", PermissionLevel::Full, "Unrestricted network access"};
  if (const auto* restricted = restricted_network(p)) {
    std::string domains;
    for (std::size_t i = 0; i < restricted->allowed_domains.size(); ++i) {
      if (i) domains += ", ";
      domains += restricted->allowed_domains[i];
    }
    return {"network", PermissionLevel::Limited, "Network access limited to: " + domains};
  }
  return {"network", PermissionLevel::None, "No network access"};
}

PermissionDetail filesystem_detail(const ExtPermissions& p) {
  if (!p.filesystem) return {"filesystem", PermissionLevel::None, "No filesystem access"};
  switch (*p.filesystem) {
    case FilesystemScope::ExtensionOnly:
      return {"filesystem", PermissionLevel::Limited, "Extension directory access only"};
    case FilesystemScope::Workspace: return {"filesystem", PermissionLevel::Limited, "Workspace directory access"};
    case FilesystemScope::Full: return {"filesystem", PermissionLevel::Full, "Full filesystem access"};
  }
  return {"filesystem", PermissionLevel::None, "No filesystem access"};
}

}  // namespace

PermissionDetail build_bool_detail(std::string name, std::optional<bool> flag, std::string description) {
  if (granted(flag)) return {std::move(name), PermissionLevel::Full, std::move(description)};
  std::string none = "No " + name + " access";
  return {std::move(name), PermissionLevel::None, std::move(none)};
}

PermissionSummary build_permission_summary(const ExtPermissions& p) {
  PermissionSummary s;
  s.details.reserve(7);
  s.details.push_back(granted(p.storage)
                          ? PermissionDetail{"storage", PermissionLevel::Full, "Persistent key-value storage access"}
                          : PermissionDetail{"storage", PermissionLevel::None, "No storage access"});
  s.details.push_back(network_detail(p));
  s.details.push_back(granted(p.shell) ? PermissionDetail{"shell", PermissionLevel::Full, "System command execution"}
                                       : PermissionDetail{"shell", PermissionLevel::None, "No shell access"});
  s.details.push_back(filesystem_detail(p));
  s.details.push_back(build_bool_detail("clipboard", p.clipboard, "Clipboard read/write access"));
  s.details.push_back(build_bool_detail("activeUser", p.active_user, "Access to current user information"));
  s.details.push_back(build_bool_detail("events", p.events, "Extension event bus communication"));
  s.permissions = p;
  s.risk_level = compute_risk_level(p);
  return s;
}

RiskLevel compute_risk_level(const ExtPermissions& p) {
  if (granted(p.shell)) return RiskLevel::Dangerous;
  if (p.filesystem == FilesystemScope::Full) return RiskLevel::Dangerous;
  if (network_flag(p)) return RiskLevel::Dangerous;
  if (restricted_network(p)) return RiskLevel::Moderate;
  if (p.filesystem) return RiskLevel::Moderate;  // extension-only or workspace
  return RiskLevel::Safe;
}

kalvex::api::PermissionSummaryResponse to_response(const PermissionSummary& summary) {
  kalvex::api::PermissionSummaryResponse r;
  r.permissions = kalvex::to_json_value(summary.permissions);
  r.risk_level = std::string(kalvex::enum_text(summary.risk_level));
  r.details.reserve(summary.details.size());
  for (const auto& d : summary.details) {
    r.details.push_back({d.permission, std::string(kalvex::enum_text(d.level)), d.description});
  }
  return r;
}

}  // namespace permission
}  // namespace kalvexcore_extension

namespace kalvex::record {

// Untagged: a boolean first, then the restricted object; neither gives the
// one fixed text, never the inner reason.
bool Codec<kalvexcore_extension::NetworkPermission>::read(const json& v, kalvexcore_extension::NetworkPermission& out,
                                                          ReadCtx& c) {
  if (v.is_boolean()) {
    out = v.get<bool>();
    return true;
  }
  if (v.is_object()) {
    ReadCtx inner(c.movable());
    inner.set_sequences(c.sequences());
    kalvexcore_extension::RestrictedNetwork restricted;
    if (read_record(info_of<kalvexcore_extension::RestrictedNetwork>(), v, &restricted, inner)) {
      out = std::move(restricted);
      return true;
    }
  }
  return c.fail(JsonReadError::Kind::InvalidValue, "data did not match any variant of untagged enum NetworkPermission");
}

void Codec<kalvexcore_extension::NetworkPermission>::write(const kalvexcore_extension::NetworkPermission& v,
                                                           std::string& out) {
  if (const bool* flag = std::get_if<bool>(&v)) {
    Codec<bool>::write(*flag, out);
  } else {
    Codec<kalvexcore_extension::RestrictedNetwork>::write(std::get<kalvexcore_extension::RestrictedNetwork>(v), out);
  }
}

void Codec<kalvexcore_extension::NetworkPermission>::to_value(const kalvexcore_extension::NetworkPermission& v,
                                                              json& out) {
  if (const bool* flag = std::get_if<bool>(&v)) {
    out = *flag;
  } else {
    Codec<kalvexcore_extension::RestrictedNetwork>::to_value(std::get<kalvexcore_extension::RestrictedNetwork>(v), out);
  }
}

}  // namespace kalvex::record
