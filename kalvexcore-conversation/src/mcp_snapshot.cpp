#include "kalvexcore-conversation/mcp_snapshot.hpp"

#include <filesystem>
#include <system_error>

#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"
#include "kalvexcore-runtime/resolver.hpp"

namespace kalvexcore_conversation {

using kalvex::json;
using kalvex::api::ConversationMcpStatus;
using kalvex::api::ConversationMcpStatusKind;

namespace {

ConversationMcpStatus status_of(std::string id, std::string name, ConversationMcpStatusKind kind,
                                std::optional<std::string> reason = std::nullopt) {
  return {std::move(id), std::move(name), kind, std::move(reason)};
}

std::string unsupported_reason(std::string_view transport) {
  return "transport '" + std::string(transport) + "' is not supported by this agent";
}

std::string missing_url_reason(std::string_view transport) { return std::string(transport) + " transport is missing url"; }

bool allows(const McpSupportPolicy& policy, std::string_view transport) {
  if (transport == "stdio") return policy.stdio;
  if (transport == "http") return policy.http;
  if (transport == "sse") return policy.sse;
  if (transport == "streamable_http") return policy.streamable_http;
  return false;
}

bool has_url(const json& config) {
  auto it = config.find("url");
  return it != config.end() && it->is_string() && !kalvex::text::is_blank(it->get_ref<const std::string&>());
}

}  // namespace

std::optional<std::string> validate_stdio_command(std::string_view command) {
  namespace node = kalvexcore_runtime::node_runtime;
  const auto trimmed = kalvex::text::trim(command);
  if (trimmed.empty()) return std::string("stdio transport is missing command");
  const auto probe = node::probe_runtime_command(trimmed);
  switch (probe.kind) {
    case node::RuntimeCommandProbe::Kind::ExplicitPath: {
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::path(probe.text), ec)) return std::nullopt;
      return "command '" + probe.text + "' does not exist";
    }
    case node::RuntimeCommandProbe::Kind::ManagedTool: {
      auto [reason, supported] = node::managed::probe_support();
      if (supported) return std::nullopt;
      return "command '" + probe.text + "' is unavailable: " + reason;
    }
    case node::RuntimeCommandProbe::Kind::PathLookup:
      if (kalvexcore_runtime::resolver::resolve_command_path(probe.text)) return std::nullopt;
      return "command '" + probe.text + "' was not found in PATH";
  }
  return std::nullopt;
}

ConversationMcpStatus classify_repo_mcp_status(const kalvex::db::McpServerRow& row, const McpSupportPolicy& policy) {
  const auto& transport = row.transport_type;
  if (!allows(policy, transport)) {
    return status_of(row.id, row.name, ConversationMcpStatusKind::Unsupported, unsupported_reason(transport));
  }
  json config;
  try {
    config = json::parse(row.transport_config);
  } catch (const json::exception& e) {
    return status_of(row.id, row.name, ConversationMcpStatusKind::Failed,
                     std::string("invalid transport config: ") + e.what());
  }
  if (transport == "stdio") {
    auto it = config.is_object() ? config.find("command") : config.end();
    if (it == config.end() || !it->is_string()) {
      return status_of(row.id, row.name, ConversationMcpStatusKind::Failed, "stdio transport is missing command");
    }
    if (auto why = validate_stdio_command(it->get_ref<const std::string&>())) {
      return status_of(row.id, row.name, ConversationMcpStatusKind::Failed, std::move(*why));
    }
    return status_of(row.id, row.name, ConversationMcpStatusKind::Loaded);
  }
  // A stored streamable HTTP server reports its missing url as "http".
  if (!config.is_object() || !has_url(config)) {
    return status_of(row.id, row.name, ConversationMcpStatusKind::Failed,
                     missing_url_reason(transport == "sse" ? "sse" : "http"));
  }
  return status_of(row.id, row.name, ConversationMcpStatusKind::Loaded);
}

ConversationMcpStatus classify_session_mcp_status(const kalvex::api::SessionMcpServer& server,
                                                  const McpSupportPolicy& policy) {
  const auto transport = kalvex::api::transport_type_text(server.transport);
  if (!allows(policy, transport)) {
    return status_of(server.id, server.name, ConversationMcpStatusKind::Unsupported, unsupported_reason(transport));
  }
  if (const auto* stdio = std::get_if<kalvex::api::SessionMcpStdio>(&server.transport)) {
    if (auto why = validate_stdio_command(stdio->command)) {
      return status_of(server.id, server.name, ConversationMcpStatusKind::Failed, std::move(*why));
    }
    return status_of(server.id, server.name, ConversationMcpStatusKind::Loaded);
  }
  const auto& url = std::visit(
      [](const auto& t) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(t)>, kalvex::api::SessionMcpStdio>) {
          return t.command;  // not reached: handled above
        } else {
          return t.url;
        }
      },
      server.transport);
  if (kalvex::text::is_blank(url)) {
    return status_of(server.id, server.name, ConversationMcpStatusKind::Failed, missing_url_reason(transport));
  }
  return status_of(server.id, server.name, ConversationMcpStatusKind::Loaded);
}

void upsert_conversation_mcp_status(std::vector<ConversationMcpStatus>& statuses,
                                    std::unordered_map<std::string, std::size_t>& index, ConversationMcpStatus status) {
  if (auto it = index.find(status.name); it != index.end()) {
    statuses[it->second] = std::move(status);
    return;
  }
  index.emplace(status.name, statuses.size());
  statuses.push_back(std::move(status));
}

}  // namespace kalvexcore_conversation
