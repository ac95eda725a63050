#include "kalvexcore-ai-agent/factory/mcp_assembly.hpp"

#include <algorithm>
#include <map>

#include "kalvexcore-ai-agent/factory/command.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_ai_agent::factory {

namespace {

constexpr std::string_view kMcpTarget = "kalvexcore_ai_agent::factory::acp";
using kalvex::json;

::kalvexcore_ai_agent::acp::McpServer url_server(bool sse, std::string name, std::string url, std::vector<::kalvexcore_ai_agent::acp::HttpHeader> headers) {
  ::kalvexcore_ai_agent::acp::McpServer s;
  ::kalvexcore_ai_agent::acp::McpServerHttp http{std::move(name), std::move(url), std::move(headers)};
  if (sse) {
    s.server.emplace<2>(std::move(http));
  } else {
    s.server.emplace<1>(std::move(http));
  }
  return s;
}

::kalvexcore_ai_agent::acp::McpServer stdio_server(std::string name, StdioLaunch launch) {
  ::kalvexcore_ai_agent::acp::McpServer s;
  s.server.emplace<0>(::kalvexcore_ai_agent::acp::McpServerStdio{std::move(name), std::move(launch.command), std::move(launch.args),
                                          std::move(launch.env)});
  return s;
}

std::vector<::kalvexcore_ai_agent::acp::HttpHeader> sorted_headers(const std::map<std::string, std::string>& headers) {
  std::vector<::kalvexcore_ai_agent::acp::HttpHeader> out;
  for (const auto& [name, value] : headers) out.push_back({name, value});  // std::map: byte order
  return out;
}

}  // namespace

McpCapabilities parse_acp_mcp_capabilities(const std::optional<json>& capabilities) {
  McpCapabilities caps;
  if (!capabilities || !capabilities->is_object()) return caps;
  for (const char* key : {"mcp_capabilities", "mcpCapabilities", "mcp"}) {
    auto it = capabilities->find(key);
    if (it == capabilities->end()) continue;
    auto is_true = [&](const char* member) {
      if (!it->is_object()) return false;
      auto m = it->find(member);
      return m != it->end() && m->is_boolean() && m->get<bool>();
    };
    caps.http = is_true("http");
    caps.sse = is_true("sse");
    caps.stdio = is_true("http") || is_true("stdio") || is_true("sse");
    return caps;
  }
  return caps;
}

bool transport_supported(const McpCapabilities& caps, std::string_view type) {
  if (type == "stdio") return caps.stdio;
  if (type == "http" || type == "streamable_http") return caps.http;
  if (type == "sse") return caps.sse;
  return false;
}

namespace {

std::map<std::string, std::string> stored_string_members(const json* value) {
  std::map<std::string, std::string> out;
  if (value == nullptr || !value->is_object()) return out;
  for (const auto& [name, v] : value->items()) {
    if (v.is_string()) out[name] = v.get<std::string>();
  }
  return out;
}

}  // namespace

std::expected<StoredMcpTransport, std::string> read_stored_mcp_transport(const kalvex::db::McpServerRow& row) {
  json config = json::parse(row.transport_config, nullptr, false);
  if (config.is_discarded()) {
    // Parse again with exceptions for the parser's own message.
    std::string message = "malformed JSON";
    try {
      [[maybe_unused]] const json reparsed = json::parse(row.transport_config);
    } catch (const std::exception& e) {
      message = e.what();
    }
    return std::unexpected("invalid transport_config JSON: " + message);
  }
  return read_stored_mcp_transport(row.transport_type, config);
}

std::expected<StoredMcpTransport, std::string> read_stored_mcp_transport(std::string_view type, const json& config) {
  auto member = [&](const char* key) -> const json* {
    if (!config.is_object()) return nullptr;
    auto it = config.find(key);
    return it == config.end() ? nullptr : &*it;
  };
  StoredMcpTransport out;
  if (type == "stdio") {
    const json* command = member("command");
    if (command == nullptr || !command->is_string()) return std::unexpected(std::string("stdio: missing command"));
    out.kind = StoredMcpTransport::Kind::Stdio;
    out.command = command->get<std::string>();
    if (const json* a = member("args"); a != nullptr && a->is_array()) {
      for (const auto& v : *a) {
        if (v.is_string()) out.args.push_back(v.get<std::string>());
      }
    }
    out.env = stored_string_members(member("env"));
  } else if (type == "sse" || type == "http" || type == "streamable_http") {
    const bool sse = type == "sse";
    const json* url = member("url");
    if (url == nullptr || !url->is_string()) return std::unexpected(std::string(sse ? "sse" : "http") + ": missing url");
    out.kind = sse ? StoredMcpTransport::Kind::Sse : StoredMcpTransport::Kind::Http;
    out.url = url->get<std::string>();
    out.headers = stored_string_members(member("headers"));
  }
  return out;
}

boost::asio::awaitable<std::expected<::kalvexcore_ai_agent::acp::McpServer, std::string>> row_to_sdk_mcp_server(kalvex::db::McpServerRow row) {
  auto transport = read_stored_mcp_transport(row);
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  switch (transport->kind) {
    case StoredMcpTransport::Kind::Sse:
    case StoredMcpTransport::Kind::Http:
      co_return url_server(transport->kind == StoredMcpTransport::Kind::Sse, row.name, std::move(transport->url),
                           sorted_headers(transport->headers));
    case StoredMcpTransport::Kind::Stdio: {
      std::vector<EnvVar> env;
      for (auto& [name, value] : transport->env) env.push_back({name, value});
      auto launch = co_await ensure_stdio_launch(std::move(transport->command), std::move(transport->args), std::move(env));
      if (!launch) co_return std::unexpected(std::move(launch.error()));
      co_return stdio_server(row.name, std::move(*launch));
    }
    case StoredMcpTransport::Kind::Unknown:
      break;
  }
  co_return std::unexpected("unknown transport type: " + row.transport_type);
}

boost::asio::awaitable<std::expected<::kalvexcore_ai_agent::acp::McpServer, std::string>> session_server_to_sdk_mcp_server(
    kalvex::api::SessionMcpServer server) {
  if (auto* stdio = std::get_if<kalvex::api::SessionMcpStdio>(&server.transport)) {
    if (stdio->command.empty()) co_return std::unexpected(std::string("stdio: missing command"));
    std::vector<EnvVar> env;
    for (const auto& [name, value] : stdio->env) env.push_back({name, value});
    auto launch = co_await ensure_stdio_launch(stdio->command, stdio->args, std::move(env));
    if (!launch) co_return std::unexpected(std::move(launch.error()));
    co_return stdio_server(server.name, std::move(*launch));
  }
  const bool sse = std::holds_alternative<kalvex::api::SessionMcpSse>(server.transport);
  const auto* url = kalvex::api::url_of(server.transport);
  if (url->url.empty()) co_return std::unexpected(std::string(sse ? "sse" : "http") + ": missing url");
  co_return url_server(sse, server.name, url->url, sorted_headers(url->headers));
}

boost::asio::awaitable<std::vector<kalvex::db::McpServerRow>> list_user_mcp_rows(
    std::string conversation_id, std::shared_ptr<kalvex::db::IMcpServerRepository> repo,
    std::optional<std::vector<std::string>> ids, std::string_view log_target) {
  std::vector<kalvex::db::McpServerRow> out;
  if (!repo) co_return out;
  std::expected<std::vector<kalvex::db::McpServerRow>, kalvex::db::DbError> rows;
  if (ids) {
    rows = co_await repo->list_by_ids_any(*ids);
  } else {
    rows = co_await repo->list();
  }
  if (!rows) {
    kalvex::log::warn(log_target, "user_mcp: list() failed; skipping injection",
                      {{"conversation_id", conversation_id}, {"error", rows.error().message()}});
    co_return out;
  }
  for (auto& row : *rows) {
    if (ids) {
      if (std::find(ids->begin(), ids->end(), row.id) == ids->end()) continue;
    } else if (!row.enabled) {
      continue;
    }
    if (row.builtin) continue;
    out.push_back(std::move(row));
  }
  co_return out;
}

boost::asio::awaitable<std::vector<::kalvexcore_ai_agent::acp::McpServer>> load_user_mcp_servers(
    std::string conversation_id, std::shared_ptr<kalvex::db::IMcpServerRepository> repo,
    std::optional<std::vector<std::string>> ids, McpCapabilities caps) {
  std::vector<::kalvexcore_ai_agent::acp::McpServer> out;
  auto rows = co_await list_user_mcp_rows(conversation_id, std::move(repo), std::move(ids), kMcpTarget);
  for (auto& row : rows) {
    if (!transport_supported(caps, row.transport_type)) {
      kalvex::log::warn(kMcpTarget, "user_mcp: transport unsupported by ACP agent; skipping",
                        {{"conversation_id", conversation_id},
                         {"server_id", row.id},
                         {"server_name", row.name},
                         {"transport_type", row.transport_type}});
      continue;
    }
    const std::string id = row.id;
    const std::string name = row.name;
    auto server = co_await row_to_sdk_mcp_server(std::move(row));
    if (!server) {
      kalvex::log::warn(kMcpTarget, "user_mcp: failed to convert row; skipping",
                        {{"conversation_id", conversation_id}, {"server_id", id}, {"server_name", name}, {"error", server.error()}});
      continue;
    }
    out.push_back(std::move(*server));
  }
  if (!out.empty()) {
    kalvex::log::info(kMcpTarget, "user_mcp: injected into session/new",
                      {{"conversation_id", conversation_id}, {"count", out.size()}});
  }
  co_return out;
}

boost::asio::awaitable<std::vector<::kalvexcore_ai_agent::acp::McpServer>> convert_session_mcp_servers(
    std::string conversation_id, std::vector<kalvex::api::SessionMcpServer> servers, McpCapabilities caps) {
  std::vector<::kalvexcore_ai_agent::acp::McpServer> out;
  for (auto& server : servers) {
    if (!transport_supported(caps, kalvex::api::transport_type_text(server.transport))) {
      kalvex::log::warn(kMcpTarget, "session_mcp: transport unsupported by ACP agent; skipping",
                        {{"ctx.conversation_id", conversation_id}, {"server_id", server.id}, {"server_name", server.name}});
      continue;
    }
    const std::string id = server.id;
    const std::string name = server.name;
    auto converted = co_await session_server_to_sdk_mcp_server(std::move(server));
    if (!converted) {
      kalvex::log::warn(kMcpTarget, "session_mcp: failed to convert session snapshot; skipping",
                        {{"ctx.conversation_id", conversation_id},
                         {"server_id", id},
                         {"server_name", name},
                         {"error", converted.error()}});
      continue;
    }
    out.push_back(std::move(*converted));
  }
  co_return out;
}

namespace acp_assembler {

std::vector<::kalvexcore_ai_agent::acp::McpServer> resolve_mcp_servers(const kalvex::api::AcpBuildExtra& extra,
                                                std::vector<::kalvexcore_ai_agent::acp::McpServer> servers) {
  std::vector<::kalvexcore_ai_agent::acp::McpServer> out;
  if (const auto& team = extra.team_mcp_stdio_config) {
    StdioLaunch bridge{team->binary_path,
                       {"mcp-team-stdio"},
                       {{"TEAM_MCP_PORT", std::to_string(team->port)},
                        {"TEAM_MCP_TOKEN", team->token},
                        {"TEAM_AGENT_SLOT_ID", team->slot_id}}};
    out.push_back(stdio_server("kalvexcore-team", std::move(bridge)));
  }
  for (auto& s : servers) out.push_back(std::move(s));
  return out;
}

AcpSessionParams assemble_acp_params(AssembleInput in) {
  AcpSessionParams p;
  p.mcp_servers = resolve_mcp_servers(in.extra, std::move(in.mcp_servers));
  if (in.extra.preset_context) {
    const std::string trimmed(kalvex::text::trim(*in.extra.preset_context));
    if (!trimmed.empty()) p.preset_context = trimmed;
  }
  p.metadata = std::move(in.metadata);
  p.command = std::move(in.command);
  p.extra = std::move(in.extra);
  p.conversation_id = std::move(in.conversation_id);
  p.cwd = std::move(in.cwd);
  p.is_custom = in.is_custom;
  p.persisted_state = std::move(in.persisted_state);
  p.data_dir = std::move(in.data_dir);
  p.dump_prompts = in.dump_prompts;
  return p;
}

}  // namespace acp_assembler

}  // namespace kalvexcore_ai_agent::factory
