#include "kalvexcore-runtime/registry_npx_lock.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "json_read.hpp"
#include "kalvexcore-runtime/semver.hpp"
#include "util.hpp"

namespace kalvexcore_runtime::registry_npx_lock {

namespace {

constexpr std::string_view kEmbeddedLock = R"({
  "schema_version": 1,
  "agents": {
    "autohand": {"registry_json_id": "autohand", "package": "@autohandai/autohand-acp", "version": "0.2.1"},
    "codebuddy": {"registry_json_id": "codebuddy-code", "package": "@tencent-ai/codebuddy-code", "version": "2.106.7"},
    "deepagents": {"registry_json_id": "deepagents", "package": "deepagents-acp", "version": "0.1.7"},
    "dimcode": {"registry_json_id": "dimcode", "package": "dimcode", "version": "0.2.31"},
    "dirac": {"registry_json_id": "dirac", "package": "dirac-cli", "version": "0.4.17"},
    "glm-acp-agent": {"registry_json_id": "glm-acp-agent", "package": "glm-acp-agent", "version": "1.1.4"},
    "grok": {"registry_json_id": "grok-build", "package": "@xai-official/grok", "version": "0.2.102"},
    "kilo": {"registry_json_id": "kilo", "package": "@kilocode/cli", "version": "7.4.11"},
    "nova": {"registry_json_id": "nova", "package": "@compass-ai/nova", "version": "1.1.27"},
    "pi": {"registry_json_id": "pi-acp", "package": "pi-acp", "version": "0.0.31"},
    "sigit": {"registry_json_id": "sigit", "package": "@smbcloud/sigit", "version": "1.4.1", "skip_version_probe": true}
  }
})";

struct Package {
  std::string package;
  std::string version;
  bool skip_version_probe = false;
};

using Lock = std::map<std::string, Package>;

std::expected<Lock, std::string> load(std::string_view text) {
  auto j = detail::parse_json_strict(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object() || !j->contains("schema_version") || !j->contains("agents")) {
    return std::unexpected(std::string(!j->is_object() ? "invalid type: expected a JSON object"
                                       : !j->contains("schema_version") ? "missing field `schema_version`"
                                                                        : "missing field `agents`"));
  }
  const auto& sv = (*j)["schema_version"];
  if (!sv.is_number_unsigned()) return std::unexpected(std::string("invalid type for `schema_version`: expected u32"));
  const auto schema = sv.get<std::uint64_t>();
  const auto& agents = (*j)["agents"];
  if (!agents.is_object()) return std::unexpected(std::string("invalid type for `agents`: expected a map"));
  Lock lock;
  for (const auto& [id, entry] : agents.items()) {
    if (!entry.is_object()) return std::unexpected("invalid type for agent `" + id + "`: expected a JSON object");
    Package p;
    for (const char* key : {"package", "version"}) {
      if (!entry.contains(key)) return std::unexpected(std::string("missing field `") + key + "`");
      if (!entry[key].is_string()) return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
    }
    p.package = entry["package"].get<std::string>();
    p.version = entry["version"].get<std::string>();
    if (entry.contains("skip_version_probe")) {
      if (!entry["skip_version_probe"].is_boolean()) {
        return std::unexpected(std::string("invalid type for `skip_version_probe`: expected a boolean"));
      }
      p.skip_version_probe = entry["skip_version_probe"].get<bool>();
    }
    lock.emplace(id, std::move(p));
  }
  if (schema != 1) return std::unexpected("unsupported schema_version " + std::to_string(schema));
  for (const auto& [id, p] : lock) {
    if (detail::trim(id).empty() || detail::trim(p.package).empty()) {
      return std::unexpected(std::string("backend and package must not be empty"));
    }
    if (auto v = semver::parse(p.version); !v) return std::unexpected("invalid version for backend '" + id + "': " + v.error());
  }
  return lock;
}

const std::expected<Lock, std::string>& embedded() {
  static const auto* lock = new std::expected<Lock, std::string>(load(kEmbeddedLock));
  return *lock;
}

std::expected<const Package*, RegistryNpxLockError> lookup(std::string_view agent_id) {
  const auto& lock = embedded();
  if (!lock) return std::unexpected(RegistryNpxLockError{RegistryNpxLockError::Kind::InvalidLock, "", "", lock.error()});
  auto it = lock->find(std::string(agent_id));
  if (it == lock->end()) {
    return std::unexpected(RegistryNpxLockError{RegistryNpxLockError::Kind::UnpinnedAgent, std::string(agent_id), "", ""});
  }
  return &it->second;
}

}  // namespace

std::string RegistryNpxLockError::message() const {
  switch (kind) {
    case Kind::InvalidLock: return "invalid embedded ACP Registry npx lock: " + detail;
    case Kind::UnpinnedAgent: return "builtin npx agent '" + agent_id + "' has no release-pinned package";
    case Kind::PackageNotInArgs:
      return "builtin npx agent '" + agent_id + "' arguments do not contain locked package '" + package + "'";
  }
  return detail;
}

std::expected<std::vector<std::string>, RegistryNpxLockError> pin_registry_npx_args(std::string_view agent_id,
                                                                                   const std::vector<std::string>& args) {
  auto entry = lookup(agent_id);
  if (!entry) return std::unexpected(entry.error());
  const std::string pinned = (*entry)->package + "@" + (*entry)->version;
  std::vector<std::string> out;
  bool replaced = false;
  for (const auto& a : args) {
    if (a == (*entry)->package) {
      out.push_back(pinned);
      replaced = true;
    } else {
      out.push_back(a);
    }
  }
  if (!replaced) {
    return std::unexpected(
        RegistryNpxLockError{RegistryNpxLockError::Kind::PackageNotInArgs, std::string(agent_id), (*entry)->package, ""});
  }
  return out;
}

std::expected<bool, RegistryNpxLockError> should_skip_registry_npx_version_probe(std::string_view agent_id) {
  auto entry = lookup(agent_id);
  if (!entry) return std::unexpected(entry.error());
  return (*entry)->skip_version_probe;
}

std::expected<void, std::string> validate_lock_text(std::string_view text) {
  auto r = load(text);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace kalvexcore_runtime::registry_npx_lock
