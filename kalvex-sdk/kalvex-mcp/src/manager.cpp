#include "kalvex-mcp/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <limits>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/serialized.hpp"

namespace kalvex_mcp {

namespace asio = boost::asio;
using kalvex_config::TransportType;

namespace {

constexpr std::string_view kManagerTarget = "kalvex_mcp::manager";

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_header_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

using Attempt = std::pair<std::string, McpResult<McpServer>>;

asio::awaitable<void> run_attempt(std::string name, McpServerConfig config, kalvex::MpscSender<Attempt> tx) {
  auto limit = config.startup_timeout_ms;
  auto result = co_await McpManager::with_startup_timeout(name, limit, McpManager::connect_server(name, std::move(config)));
  Attempt done(std::move(name), std::move(result));
  co_await tx.async_send(std::move(done));
}

}  // namespace

McpResult<HeaderList> check_headers(const std::optional<std::map<std::string, std::string>>& headers) {
  HeaderList out;
  if (!headers) return out;
  for (const auto& [name, value] : *headers) {
    bool name_ok = !name.empty();
    for (unsigned char c : name) name_ok = name_ok && is_token_char(c);
    if (!name_ok) return std::unexpected(McpError::transport("Invalid header name '" + name + "': invalid HTTP header name"));
    for (unsigned char c : value) {
      if (!is_header_value_byte(c)) {
        return std::unexpected(McpError::transport("Invalid header value '" + name + "': failed to parse header value"));
      }
    }
    out.emplace_back(name, value);
  }
  return out;
}

McpManager::McpManager(std::map<std::string, McpServer> servers) : servers_(std::move(servers)) {}

asio::awaitable<std::shared_ptr<McpManager>> McpManager::connect_all(std::map<std::string, McpServerConfig> servers) {
  auto ex = co_await asio::this_coro::executor;
  const std::size_t count = servers.size();
  auto [tx, rx] = kalvex::Mpsc<Attempt>::make(std::max<std::size_t>(count, 1));
  for (auto& [name, config] : servers) asio::co_spawn(ex, run_attempt(name, std::move(config), tx), asio::detached);
  { auto drop = std::move(tx); }
  std::map<std::string, McpServer> connected;
  for (std::size_t i = 0; i < count; ++i) {
    auto next = co_await rx.async_recv();
    if (!next) break;
    auto& [name, result] = *next;
    if (result) {
      kalvex::log::info(kManagerTarget, "mcp server connected",
                        {{"server", name}, {"tools", result->tools.size()}, {"resources", result->supports_resources}});
      connected.emplace(name, std::move(*result));
    } else {
      kalvex::log::warn(kManagerTarget, "mcp server connection failed", {{"server", name}, {"error", result.error().display()}});
    }
  }
  co_return std::make_shared<McpManager>(std::move(connected));
}

asio::awaitable<McpResult<McpServer>> McpManager::with_startup_timeout(std::string name,
                                                                      std::optional<std::uint64_t> startup_timeout_ms,
                                                                      asio::awaitable<McpResult<McpServer>> attempt) {
  using namespace asio::experimental::awaitable_operators;
  const std::uint64_t ms = startup_timeout_ms.value_or(kalvex_config::kDefaultMcpStartupTimeoutMs);
  // A limit the clock cannot represent means none.
  constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max() / 1000000 / 4;
  if (ms > kLargest) co_return co_await std::move(attempt);
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  auto first = co_await kalvex::serialized(std::move(attempt) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::unexpected(McpError::transport("MCP server '" + name + "' startup timed out after " +
                                                std::to_string(ms) + "ms; set startup_timeout_ms to increase it"));
}

asio::awaitable<McpResult<McpServer>> McpManager::connect_server(std::string name, McpServerConfig config) {
  std::shared_ptr<McpTransport> transport;
  switch (config.transport) {
    case TransportType::Stdio: {
      if (!config.command) co_return std::unexpected(McpError::initialization_failed("stdio transport requires 'command'"));
      static const std::vector<std::string> kNoArgs;
      static const std::map<std::string, std::string> kNoEnv;
      auto made = StdioTransport::spawn(co_await asio::this_coro::executor, *config.command,
                                        config.args ? *config.args : kNoArgs, config.env ? *config.env : kNoEnv);
      if (!made) co_return std::unexpected(std::move(made.error()));
      transport = std::move(*made);
      break;
    }
    case TransportType::Sse: {
      if (!config.url) co_return std::unexpected(McpError::initialization_failed("SSE transport requires 'url'"));
      auto headers = check_headers(config.headers);
      if (!headers) co_return std::unexpected(std::move(headers.error()));
      auto made = co_await SseTransport::connect(*config.url, std::move(*headers));
      if (!made) co_return std::unexpected(std::move(made.error()));
      transport = std::move(*made);
      break;
    }
    case TransportType::StreamableHttp: {
      if (!config.url) {
        co_return std::unexpected(McpError::initialization_failed("streamable-http transport requires 'url'"));
      }
      auto headers = check_headers(config.headers);
      if (!headers) co_return std::unexpected(std::move(headers.error()));
      transport = std::make_shared<StreamableHttpTransport>(*config.url, std::move(*headers));
      break;
    }
  }

  const InitializeParams init_params;
  auto init_request = JsonRpcRequest::make(1, "initialize", kalvex::to_json_value(init_params));
  auto init = co_await transport->request(std::move(init_request));
  if (!init) co_return std::unexpected(std::move(init.error()));
  if (!init->result) co_return std::unexpected(McpError::initialization_failed("No result in initialize response"));
  auto init_result = read_result<InitializeResult>(*init->result);
  if (!init_result) co_return std::unexpected(McpError::initialization_failed("Failed to parse init result: " + init_result.error()));
  const auto& caps = init_result->capabilities;
  const bool resources = caps.is_object() && caps.contains("resources") && !caps["resources"].is_null();

  if (auto sent = co_await transport->notify(JsonRpcRequest::notification("notifications/initialized")); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  auto listed = co_await transport->request(JsonRpcRequest::make(2, "tools/list"));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (!listed->result) co_return std::unexpected(McpError::initialization_failed("No result in tools/list response"));
  auto tools = read_result<ToolsListResult>(*listed->result);
  if (!tools) co_return std::unexpected(McpError::initialization_failed("Failed to parse tools list: " + tools.error()));
  McpServer server{std::move(name), std::move(tools->tools), std::move(transport), resources};
  co_return server;
}

const McpServer* McpManager::find(const std::string& server) const {
  auto it = servers_.find(server);
  return it == servers_.end() ? nullptr : &it->second;
}

std::vector<std::string> McpManager::server_names() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : servers_) names.push_back(name);
  return names;
}

bool McpManager::server_supports_resources(const std::string& server) const {
  const auto* s = find(server);
  return s && s->supports_resources;
}

std::vector<std::pair<std::string, const McpToolDef*>> McpManager::all_tools() const {
  std::vector<std::pair<std::string, const McpToolDef*>> out;
  for (const auto& [name, server] : servers_) {
    for (const auto& tool : server.tools) out.emplace_back(name, &tool);
  }
  return out;
}

asio::awaitable<McpResult<McpToolResult>> McpManager::call_tool(std::string server, std::string tool,
                                                                kalvex::json arguments) const {
  const auto* s = find(server);
  if (!s) co_return std::unexpected(McpError::server_not_found(server));
  auto transport = s->transport;
  // Each call has an id of its own, so a late answer to an abandoned call can
  // never be taken for the answer to a later one.
  kalvex::json params = {{"name", std::move(tool)}, {"arguments", std::move(arguments)}};
  auto answer = co_await transport->request(JsonRpcRequest::make(next_id_.fetch_add(1), "tools/call", std::move(params)));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->result) co_return std::unexpected(McpError::transport("No result in tool call response"));
  auto result = read_result<McpToolResult>(*answer->result);
  if (!result) co_return std::unexpected(McpError::transport("Failed to parse tool result: " + result.error()));
  co_return std::move(*result);
}

asio::awaitable<McpResult<std::vector<McpResource>>> McpManager::list_resources(std::string server) const {
  const auto* s = find(server);
  if (!s) co_return std::unexpected(McpError::server_not_found(server));
  auto transport = s->transport;
  auto answer = co_await transport->request(JsonRpcRequest::make(next_id_.fetch_add(1), "resources/list"));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->result) co_return std::unexpected(McpError::transport("No result in resources/list response"));
  auto result = read_result<ResourcesListResult>(*answer->result);
  if (!result) co_return std::unexpected(McpError::transport("Failed to parse resources/list: " + result.error()));
  co_return std::move(result->resources);
}

asio::awaitable<McpResult<std::vector<ResourceContent>>> McpManager::read_resource(std::string server,
                                                                                  std::string uri) const {
  const auto* s = find(server);
  if (!s) co_return std::unexpected(McpError::server_not_found(server));
  auto transport = s->transport;
  kalvex::json params = {{"uri", std::move(uri)}};
  auto answer =
      co_await transport->request(JsonRpcRequest::make(next_id_.fetch_add(1), "resources/read", std::move(params)));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->result) co_return std::unexpected(McpError::transport("No result in resources/read response"));
  auto result = read_result<ResourcesReadResult>(*answer->result);
  if (!result) co_return std::unexpected(McpError::transport("Failed to parse resources/read: " + result.error()));
  co_return std::move(result->contents);
}

}  // namespace kalvex_mcp
