#include "kalvexcore-team/mcp/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/crypto.h>

#include <charconv>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-team/mcp/protocol.hpp"
#include "kalvexcore-team/prompt_dump.hpp"
#include "kalvexcore-team/tool_executor.hpp"

namespace kalvexcore_team::mcp {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using kalvex::json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kServerTarget = "kalvexcore_team::mcp::server";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";
// The header block of an HTTP request; its body may be up to a frame's size.
constexpr std::size_t kMaxHttpHead = 65536;

// What every accept loop and connection of one server shares.
struct ServerShared {
  std::string team_id;
  std::string token;
  std::shared_ptr<TeammateManager> roster;
  std::weak_ptr<TeamToolService> service;
  std::optional<std::filesystem::path> prompt_dump_dir;
  TeamToolOptions options;
};

bool token_matches(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

json initialize_result() {
  return json{{"capabilities", {{"tools", json::object()}}},
              {"protocolVersion", "2024-11-05"},
              {"serverInfo", {{"name", "kalvexcore-team-mcp"}, {"version", "1.0.0"}}}};
}

kalvex::api::TeamToolRole tool_role(TeammateRole role) {
  return role == TeammateRole::Lead ? kalvex::api::TeamToolRole::Lead : kalvex::api::TeamToolRole::Teammate;
}

// The member's role, teammate for a slot the roster does not know.
awaitable<TeammateRole> caller_role_for_tools_list(const ServerShared& s, const std::string& slot_id) {
  auto member = co_await s.roster->get_agent(slot_id);
  co_return member ? member->role : TeammateRole::Teammate;
}

json mcp_tool_entry(const kalvex::api::TeamToolDescriptor& d) {
  return json{{"description", d.description}, {"inputSchema", d.input_schema}, {"name", d.name}};
}

// The descriptors the role sees, as MCP tool entries, with the dump written.
awaitable<std::vector<json>> listed_tools(const ServerShared& s, const std::string& slot_id, TeammateRole role,
                                          std::string_view dump_warning) {
  std::vector<json> entries;
  for (const auto& d : kalvex::api::team_tool_descriptors_for_role(tool_role(role))) entries.push_back(mcp_tool_entry(d));
  if (s.prompt_dump_dir) {
    prompt_dump::ToolsListDump dump{s.team_id, slot_id, role, entries};
    auto write = [folder = s.prompt_dump_dir, dump = std::move(dump)] {
      return prompt_dump::dump_team_tools_list(folder, dump);
    };
    auto written = co_await kalvex::blocking(std::move(write));
    if (const auto* failed = std::get_if<prompt_dump::DumpFailed>(&written)) {
      kalvex::log::warn(kServerTarget, dump_warning,
                        {{"team_id", s.team_id}, {"caller_slot_id", slot_id}, {"error", failed->message}});
    }
  }
  co_return entries;
}

json tool_success(const json& value) {
  return json{{"content", json::array({json{{"text", kalvex::dump_json(value)}, {"type", "text"}}})}};
}

json tool_failure(const kalvex::api::TeamToolErrorPayload& payload) {
  return json{{"content", json::array({json{{"text", payload.message}, {"type", "text"}}})},
              {"isError", true},
              {"structuredContent", kalvex::to_json_value(payload)}};
}

TeamToolContext mcp_context(const ServerShared& s, const std::string& slot_id, TeammateRole role) {
  TeamToolContext c;
  c.team_id = s.team_id;
  c.caller_slot_id = slot_id;
  c.caller_role = role;
  c.transport = kalvex::api::TeamToolTransport::Mcp;
  return c;
}

// ---------------------------------------------------------------------------
// Framed TCP

struct Handshake {
  std::optional<JsonRpcResponse> refusal;
  std::string slot_id;
};

Handshake handle_initialize(const JsonRpcRequest& request, const std::string& token) {
  if (request.method != "initialize") {
    return {JsonRpcResponse::failure(request.id, -32600, "Expected 'initialize' as first request"), {}};
  }
  const json* params = request.params && request.params->is_object() ? &*request.params : nullptr;
  const auto pick = [&](const char* snake, const char* camel) -> const json* {
    if (!params) return nullptr;
    auto it = params->find(snake);
    if (it == params->end()) it = params->find(camel);
    return it == params->end() ? nullptr : &*it;
  };
  const json* given = pick("auth_token", "authToken");
  const std::string_view presented = given && given->is_string() ? std::string_view(given->get_ref<const std::string&>())
                                                                  : std::string_view();
  if (!token_matches(presented, token)) {
    return {JsonRpcResponse::failure(request.id, -32600, "Authentication failed: invalid auth_token"), {}};
  }
  const json* slot = pick("slot_id", "slotId");
  return {std::nullopt, slot && slot->is_string() ? slot->get<std::string>() : std::string("unknown")};
}

awaitable<JsonRpcResponse> framed_tools_call(const ServerShared& s, const TeamToolExecutor& executor,
                                             const JsonRpcRequest& request, const std::string& slot_id) {
  if (!request.params) co_return JsonRpcResponse::failure(request.id, -32602, "Missing params for tools/call");
  const json& params = *request.params;
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    co_return JsonRpcResponse::failure(request.id, -32602, "Missing 'name' in tools/call params");
  }
  const std::string name = params["name"].get<std::string>();
  json arguments = params.contains("arguments") ? params["arguments"] : json::object();
  const TeammateRole role = co_await caller_role_for_tools_list(s, slot_id);
  kalvex::log::info(kServerTarget, "MCP tools/call invoked", {{"team_id", s.team_id}, {"caller", slot_id}, {"tool", name}});
  std::expected<json, kalvex::api::TeamToolErrorPayload> outcome;
  if (auto tool = kalvex::api::parse_team_tool_name(name)) {
    TeamToolContext context = mcp_context(s, slot_id, role);
    outcome = co_await executor.execute(std::move(context), *tool, std::move(arguments));
  } else {
    outcome = std::unexpected(kalvex::api::TeamToolErrorPayload::make(kalvex::api::TeamToolErrorCode::UnknownTool,
                                                                      "Unknown tool: " + name));
  }
  if (outcome) {
    kalvex::log::info(kServerTarget, "MCP tool call succeeded", {{"team_id", s.team_id}, {"tool", name}, {"caller", slot_id}});
    co_return JsonRpcResponse::success(request.id, tool_success(*outcome));
  }
  kalvex::log::warn(kServerTarget, "MCP tool call failed",
                    {{"team_id", s.team_id}, {"tool", name}, {"caller", slot_id}, {"error", outcome.error().message}});
  co_return JsonRpcResponse::success(request.id, tool_failure(outcome.error()));
}

awaitable<void> handle_connection(tcp::socket socket, std::shared_ptr<const ServerShared> shared) {
  const ServerShared& s = *shared;
  const TeamToolExecutor executor(s.roster, s.service, s.options);
  std::optional<std::string> caller_slot;
  for (;;) {
    auto request = co_await read_request(socket);
    if (!request) {
      if (request.error().kind != FrameError::Kind::UnexpectedEof) {
        kalvex::log::warn(kServerTarget, "Read error: " + request.error().message);
      }
      co_return;
    }
    if (!request->id) continue;
    JsonRpcResponse response;
    if (!caller_slot) {
      Handshake handshake = handle_initialize(*request, s.token);
      if (handshake.refusal) {
        kalvex::log::warn(kServerTarget, "MCP auth rejected", {{"team_id", s.team_id}, {"method", request->method}});
        response = std::move(*handshake.refusal);
      } else {
        kalvex::log::info(kServerTarget, "MCP agent authenticated", {{"team_id", s.team_id}, {"slot_id", handshake.slot_id}});
        caller_slot = std::move(handshake.slot_id);
        response = JsonRpcResponse::success(request->id, initialize_result());
      }
    } else if (request->method == "notifications/initialized") {
      response = JsonRpcResponse::success(request->id, json::object());
    } else if (request->method == "tools/list") {
      const TeammateRole role = co_await caller_role_for_tools_list(s, *caller_slot);
      co_await listed_tools(s, *caller_slot, role, "team tools/list prompt dump failed");
      json tools = json::array();
      for (const auto& d : kalvex::api::team_tool_descriptors_for_role(tool_role(role))) {
        tools.push_back(kalvex::to_json_value(d));
      }
      response = JsonRpcResponse::success(request->id, json{{"tools", std::move(tools)}});
    } else if (request->method == "tools/call") {
      response = co_await framed_tools_call(s, executor, *request, *caller_slot);
    } else {
      response = JsonRpcResponse::failure(request->id, -32601, "Unknown method: " + request->method);
    }
    auto written = co_await write_response(socket, response);
    if (!written) {
      kalvex::log::warn(kServerTarget, "MCP connection write failed, closing", {{"team_id", s.team_id}});
      co_return;
    }
  }
}

// ---------------------------------------------------------------------------
// HTTP

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string caller_slot_from_headers(std::string_view text) {
  for (std::string_view line : text_lines(text)) {
    if (!ascii_lower(line).starts_with("x-slot-id:")) continue;
    return std::string(kalvex::text::trim(line.substr(line.find(':') + 1)));
  }
  return {};
}

// Content-Length of the header block, none when absent or unreadable.
std::optional<std::size_t> content_length(std::string_view head) {
  for (std::string_view line : text_lines(head)) {
    if (!ascii_lower(line).starts_with("content-length:")) continue;
    const std::string_view value = kalvex::text::trim(line.substr(line.find(':') + 1));
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// The request bytes: up to the end of the header block, then Content-Length
// more. None when the first read fails or brings nothing; `too_large` when
// the head or the announced body passes its limit.
awaitable<std::optional<std::string>> read_http_request(tcp::socket& socket, bool& too_large) {
  std::string data;
  std::string chunk(65536, '\0');
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
  if (ec || n == 0) co_return std::nullopt;
  data.append(chunk.data(), n);
  std::size_t head_end = data.find("\r\n\r\n");
  while (head_end == std::string::npos) {
    if (data.size() > kMaxHttpHead) {
      too_large = true;
      co_return data;
    }
    auto [rec, got] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (rec || got == 0) co_return data;
    data.append(chunk.data(), got);
    head_end = data.find("\r\n\r\n");
  }
  const std::size_t body_start = head_end + 4;
  const auto length = content_length(std::string_view(data).substr(0, head_end));
  if (!length) co_return data;
  if (*length > kMaxFrameBytes) {
    too_large = true;
    co_return data;
  }
  const std::size_t want = body_start + *length;
  if (data.size() < want) {
    const std::size_t have = data.size();
    data.resize(want);
    auto [rec, got] = co_await asio::async_read(socket, asio::buffer(data.data() + have, want - have),
                                                asio::as_tuple(asio::use_awaitable));
    data.resize(have + got);
  }
  co_return data;
}

json http_envelope(const json& id, std::string_view key, json value) {
  json out = json::object();
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  out[std::string(key)] = std::move(value);
  return out;
}

json rpc_error(std::int64_t code, std::string message) { return json{{"code", code}, {"message", std::move(message)}}; }

awaitable<void> write_and_close(tcp::socket& socket, std::string_view bytes) {
  [[maybe_unused]] auto written =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

awaitable<json> http_answer(const ServerShared& s, const TeamToolExecutor& executor, const json& body,
                            const std::string& method, const json& id, const std::string& slot_id) {
  const TeammateRole role = co_await caller_role_for_tools_list(s, slot_id);
  if (method == "initialize") co_return http_envelope(id, "result", initialize_result());
  if (method == "tools/list") {
    auto entries = co_await listed_tools(s, slot_id, role, "team HTTP tools/list prompt dump failed");
    co_return http_envelope(id, "result", json{{"tools", std::move(entries)}});
  }
  if (method != "tools/call") co_return http_envelope(id, "error", rpc_error(-32601, "Method not found"));
  const json params = body.is_object() && body.contains("params") ? body["params"] : json::object();
  std::string name;
  json arguments = json::object();
  if (params.is_object()) {
    if (params.contains("name") && params["name"].is_string()) name = params["name"].get<std::string>();
    if (params.contains("arguments")) arguments = params["arguments"];
  }
  auto call = tool_executor::team_tool_call_from_name(name, std::move(arguments));
  if (!call) co_return http_envelope(id, "result", tool_failure(call.error()));
  TeamToolContext context = mcp_context(s, slot_id, role);
  auto outcome = co_await executor.execute(std::move(context), call->first, std::move(call->second));
  co_return http_envelope(id, "result", outcome ? tool_success(*outcome) : tool_failure(outcome.error()));
}

awaitable<void> handle_http_connection(tcp::socket socket, std::shared_ptr<const ServerShared> shared) {
  const ServerShared& s = *shared;
  bool too_large = false;
  auto raw = co_await read_http_request(socket, too_large);
  if (!raw) co_return;
  if (too_large) co_return co_await write_and_close(socket, kBadRequest);
  const std::string text = kalvex::text::lossy_utf8(std::move(*raw));
  std::string_view body_text;
  if (const auto first = text.find("\r\n\r\n"); first != std::string::npos) {
    body_text = std::string_view(text).substr(first + 4);
    if (const auto second = body_text.find("\r\n\r\n"); second != std::string_view::npos) {
      body_text = body_text.substr(0, second);
    }
  }
  auto body = kalvex::from_json_text<json>(body_text);
  if (!body) co_return co_await write_and_close(socket, kBadRequest);
  std::string method;
  json id = nullptr;
  if (body->is_object()) {
    if (body->contains("method") && (*body)["method"].is_string()) method = (*body)["method"].get<std::string>();
    if (body->contains("id")) id = (*body)["id"];
  }
  json envelope;
  const auto bearer = http_bearer_token(text);
  if (!bearer || !token_matches(*bearer, s.token)) {
    envelope = http_envelope(id, "error", rpc_error(-32600, "Authentication failed: invalid auth_token"));
  } else if (method == "notifications/initialized") {
    co_return co_await write_and_close(socket, kNoContent);
  } else {
    const TeamToolExecutor executor(s.roster, s.service, s.options);
    const std::string slot_id = caller_slot_from_headers(text);
    envelope = co_await http_answer(s, executor, *body, method, id, slot_id);
  }
  const std::string payload = kalvex::dump_json(envelope);
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(payload.size()) + "\r\n\r\n";
  answer += payload;
  co_await write_and_close(socket, answer);
}

// ---------------------------------------------------------------------------
// Accept loops

awaitable<void> run_connection(awaitable<void> body, std::string_view what) {
  try {
    co_await std::move(body);
  } catch (const std::exception& e) {
    kalvex::log::warn(kServerTarget, "MCP connection ended by a fault", {{"connection", what}, {"error", e.what()}});
  }
}

awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<kalvex::ShutdownSignal> stop,
                            std::shared_ptr<const ServerShared> shared, bool http) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await kalvex::serialized(listener.async_accept(asio::as_tuple(asio::use_awaitable)) ||
                                            stop->async_wait());
    if (next.index() == 1) {
      if (!stop->triggered()) continue;
      if (!http) kalvex::log::debug(kServerTarget, "MCP server shutting down");
      break;
    }
    auto [ec, socket] = std::move(std::get<0>(next));
    if (ec) {
      if (!http) kalvex::log::error(kServerTarget, "Accept error: " + ec.message());
      continue;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    const std::string peer_text = peer_ec ? std::string("unknown") : peer.address().to_string() + ":" +
                                                                        std::to_string(peer.port());
    if (http) {
      kalvex::log::info(kServerTarget, "HTTP MCP: new connection accepted",
                        {{"team_id", shared->team_id}, {"peer", peer_text}});
      asio::co_spawn(executor, run_connection(handle_http_connection(std::move(socket), shared), "http"),
                     asio::detached);
    } else {
      kalvex::log::debug(kServerTarget, "New MCP connection", {{"peer", peer_text}});
      asio::co_spawn(executor, run_connection(handle_connection(std::move(socket), shared), "framed"),
                     asio::detached);
    }
  }
  boost::system::error_code ignored;
  listener.close(ignored);
}

std::expected<tcp::acceptor, boost::system::error_code> bind_loopback(const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

}  // namespace

std::optional<std::string> http_bearer_token(std::string_view request_text) {
  for (std::string_view line : text_lines(request_text)) {
    if (line.size() < 14 || !ascii_lower(line).starts_with("authorization:")) continue;
    const std::string_view value = kalvex::text::trim(line.substr(line.find(':') + 1));
    if (!value.starts_with("Bearer ")) return std::nullopt;
    const std::string_view token = kalvex::text::trim(value.substr(7));
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  return std::nullopt;
}

TeamMcpServer::TeamMcpServer(Private, std::string token, tcp::endpoint tcp, tcp::endpoint http,
                             std::shared_ptr<kalvex::ShutdownSignal> stop)
    : token_(std::move(token)), tcp_address_(tcp), http_address_(http), stop_(std::move(stop)) {}

TeamMcpServer::~TeamMcpServer() { stop_->trigger(); }

void TeamMcpServer::stop() {
  stop_->trigger();
  kalvex::log::debug(kServerTarget, "Team MCP Server stop requested", {{"port", tcp_port()}});
}

std::expected<std::shared_ptr<TeamMcpServer>, std::string> TeamMcpServer::start_with_prompt_dump(
    TeamMcpServerStart start) {
  auto shared = std::make_shared<const ServerShared>(ServerShared{start.team_id, start.token, start.roster,
                                                                  start.service, start.prompt_dump_dir, start.options});
  auto framed = bind_loopback(start.executor);
  if (!framed) return std::unexpected("Failed to bind TCP: " + framed.error().message());
  boost::system::error_code ec;
  const tcp::endpoint tcp_at = framed->local_endpoint(ec);
  if (ec) return std::unexpected("Failed to get local addr: " + ec.message());
  auto stop = std::make_shared<kalvex::ShutdownSignal>();
  asio::co_spawn(start.executor, accept_loop(std::move(*framed), stop, shared, false), asio::detached);
  // From here a failure must end the framed loop already running.
  auto http = bind_loopback(start.executor);
  if (!http) {
    stop->trigger();
    return std::unexpected("Failed to bind HTTP: " + http.error().message());
  }
  const tcp::endpoint http_at = http->local_endpoint(ec);
  if (ec) {
    stop->trigger();
    return std::unexpected("Failed to get HTTP addr: " + ec.message());
  }
  asio::co_spawn(start.executor, accept_loop(std::move(*http), stop, shared, true), asio::detached);
  kalvex::log::debug(kServerTarget, "Team MCP Server started",
                     {{"tcp_port", tcp_at.port()}, {"http_port", http_at.port()}});
  return std::make_shared<TeamMcpServer>(Private{}, std::move(start.token), tcp_at, http_at, std::move(stop));
}

}  // namespace kalvexcore_team::mcp

namespace kalvexcore_team {

TeamResult<std::shared_ptr<TeamToolServer>> start_team_tool_server(TeamToolServerStart start) {
  mcp::TeamMcpServerStart s;
  s.executor = std::move(start.executor);
  s.team_id = std::move(start.team_id);
  s.token = std::move(start.token);
  s.roster = std::move(start.roster);
  s.service = std::move(start.service);
  s.prompt_dump_dir = std::move(start.prompt_dump_dir);
  s.options = start.options;
  auto server = mcp::TeamMcpServer::start_with_prompt_dump(std::move(s));
  if (!server) return std::unexpected(TeamError::invalid_request(std::move(server.error())));
  return std::shared_ptr<TeamToolServer>(std::move(*server));
}

}  // namespace kalvexcore_team
