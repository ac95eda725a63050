#include "kalvexcore-common/constants.hpp"

#include "kalvexcore-common/text.hpp"

namespace kalvex::constants {
namespace {

// A member of `v`, or nullptr when `v` is not an object or lacks the key.
const json* member(const json* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  const auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

bool is_bool(const json* v, bool expected) { return v != nullptr && v->is_boolean() && v->get<bool>() == expected; }

}  // namespace

bool supports_team_mcp(std::string_view backend, const json* capabilities) {
  if (backend == kBuiltinEngineBackend) return true;
  if (capabilities == nullptr) return false;
  const json* mcp = nullptr;
  for (const std::string_view key : {"mcp_capabilities", "mcpCapabilities", "mcp"}) {
    if ((mcp = member(capabilities, key)) != nullptr) break;
  }
  if (mcp == nullptr) return false;
  if (is_bool(member(mcp, "stdio"), true)) return true;
  const json* http = member(mcp, "http");
  return http != nullptr && http->is_boolean() && http->get<bool>();
}

bool supports_team_cli_fallback(const json* capabilities) {
  if (capabilities == nullptr) return true;
  for (const std::string_view key : {"shell", "cli", "supports_shell", "supportsShell", "supports_cli", "supportsCli"}) {
    if (is_bool(member(capabilities, key), false)) return false;
  }
  if (const json* execution = member(capabilities, "execution")) {
    if (is_bool(member(execution, "shell"), false)) return false;
    const json* cli = member(execution, "cli");
    if (cli != nullptr && cli->is_boolean()) return cli->get<bool>();
  }
  return true;
}

bool is_team_capable(std::string_view backend, const json* capabilities) {
  if (text::is_blank(backend)) return false;
  return supports_team_mcp(backend, capabilities) || supports_team_cli_fallback(capabilities);
}

}  // namespace kalvex::constants
