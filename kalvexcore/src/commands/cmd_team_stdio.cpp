// The MCP stdio server of `mcp-team-stdio` and its forwarding of the team
// tools over TCP.
#include "kalvexcore/cmd_team_stdio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <array>
#include <exception>
#include <memory>
#include <utility>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/version.hpp"
#include "kalvexcore-team/mcp/protocol.hpp"

namespace kalvex::app::cmd_team_stdio {
namespace {

namespace asio = boost::asio;
using mcp_helper::FdReader;

constexpr std::string_view kUnexpectedResponse = "unexpected local team tool response";

CliBoundaryError stdio_error(CliErrorKind kind, std::string_view message) {
  return CliBoundaryError(kind, std::string(kSubcommand), std::string(message));
}

ToolForwardError unexpected_response() {
  return stdio_error(CliErrorKind::mcp_tool_response_unexpected, kUnexpectedResponse);
}

std::optional<json> number_or_string(const json& value) {
  if (value.is_number() || value.is_string()) return value;
  return std::nullopt;
}

const json* member_of(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The first of the paths that holds a number or a string.
std::optional<json> first_code(const json& value, std::initializer_list<std::pair<std::string_view, std::string_view>> paths) {
  for (const auto& [first, second] : paths) {
    if (second.empty()) {
      if (const json* found = member_of(value, first)) {
        if (auto code = number_or_string(*found)) return code;
      }
    } else if (auto code = extract_nested_code(value, first, second)) {
      return code;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- the exchange

std::string frame_text(std::uint64_t id, std::string_view method, std::optional<json> params) {
  json frame{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}};
  if (params) frame["params"] = std::move(*params);
  return kalvex::dump_json(frame);
}

// Connect, "initialize" (id 1), the request (id 2): the answer payload of
// the request. `check_initialize` stops at a refused handshake (the tool
// list); a call leaves that to the answer of its request.
asio::awaitable<std::expected<std::string, ToolForwardError>> exchange(const TeamStdioEnv& env, std::string method,
                                                                      std::optional<json> params,
                                                                      bool check_initialize) {
  auto connected = co_await mcp_helper::connect_team_tool_server(env.port, kSubcommand);
  if (!connected) co_return std::unexpected(ToolForwardError(std::move(connected.error())));
  auto& socket = *connected;
  const auto write_failed = [] {
    return std::unexpected(ToolForwardError(
        stdio_error(CliErrorKind::mcp_tcp_write_failed, "failed to write MCP frame to TCP listener")));
  };
  const auto read_failed = [] {
    return std::unexpected(ToolForwardError(
        stdio_error(CliErrorKind::mcp_tcp_read_failed, "failed to read MCP frame from TCP listener")));
  };
  const std::string initialize =
      frame_text(1, "initialize", json{{"auth_token", env.token}, {"slot_id", env.slot_id}});
  auto sent_initialize = co_await kalvexcore_team::mcp::write_frame(socket, initialize);
  if (!sent_initialize) co_return write_failed();
  auto handshake = co_await kalvexcore_team::mcp::read_frame(socket);
  if (!handshake) co_return read_failed();
  if (check_initialize) {
    auto accepted = parse_json_rpc_success(*handshake);
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  }
  const std::string request = frame_text(2, method, std::move(params));
  auto sent_request = co_await kalvexcore_team::mcp::write_frame(socket, request);
  if (!sent_request) co_return write_failed();
  auto answer = co_await kalvexcore_team::mcp::read_frame(socket);
  if (!answer) co_return read_failed();
  co_return std::move(*answer);
}

// ---------------------------------------------------------------- JSON-RPC on standard input and output

json rpc_result(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json rpc_error(const json& id, std::int64_t code, std::string message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

// The keys of params.arguments in the order the request wrote them (the JSON
// value sorts them): the decoder reports the first fault in that order.
std::vector<std::string> argument_keys_in_order(std::string_view line) {
  struct Level {
    bool object;
    std::string key_in_parent;
    std::string last_key;
  };
  std::vector<Level> levels;
  std::vector<std::string> keys;
  const json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        std::string in_parent = !levels.empty() && levels.back().object ? levels.back().last_key : std::string();
        levels.push_back(Level{event == json::parse_event_t::object_start, std::move(in_parent), {}});
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!levels.empty()) levels.pop_back();
        break;
      case json::parse_event_t::key:
        if (!levels.empty() && parsed.is_string()) {
          levels.back().last_key = parsed.get<std::string>();
          if (levels.size() == 3 && levels[0].object && levels[1].object && levels[1].key_in_parent == "params" &&
              levels[2].object && levels[2].key_in_parent == "arguments") {
            keys.push_back(levels.back().last_key);
          }
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    const json ignored = json::parse(line, track);
  } catch (const json::exception&) {
  }
  return keys;
}

bool is_request_id(const json& id) { return id.is_string() || id.is_number_integer(); }

constexpr std::array<std::string_view, 9> kNotServed = {
    "prompts/get",  "resources/read", "resources/subscribe", "resources/unsubscribe", "logging/setLevel",
    "tasks/get",    "tasks/list",     "tasks/result",        "tasks/cancel"};

// The answer to one request (not initialize).
asio::awaitable<json> handle_request(std::shared_ptr<const TeamStdioEnv> env, json id, std::string method, json params,
                                     std::vector<std::string> argument_keys) {
  if (method == "ping") co_return rpc_result(id, json::object());
  if (method == "initialize") co_return rpc_result(id, server_info(params));
  if (method == "completion/complete") co_return rpc_result(id, json{{"completion", {{"values", json::array()}}}});
  if (method == "prompts/list") co_return rpc_result(id, json{{"prompts", json::array()}});
  if (method == "resources/list") co_return rpc_result(id, json{{"resources", json::array()}});
  if (method == "resources/templates/list") co_return rpc_result(id, json{{"resourceTemplates", json::array()}});
  if (method == "tools/list") {
    auto listed = co_await list_tools_from_tcp(*env);
    if (!listed) co_return rpc_error(id, -32603, "failed to list local team tools");
    co_return rpc_result(id, json{{"tools", std::move(*listed)}});
  }
  if (method != "tools/call") co_return rpc_error(id, -32601, method);

  if (!params.is_object()) co_return rpc_error(id, -32602, "invalid tools/call params: expected an object");
  const json* name = member_of(params, "name");
  if (name == nullptr || !name->is_string()) co_return rpc_error(id, -32602, "invalid tools/call params: missing field `name`");
  const json* task = member_of(params, "task");
  const bool task_based = task != nullptr && !task->is_null();
  const ToolDescriptor* tool = get_tool(name->get_ref<const std::string&>());
  if (task_based) {
    if (tool != nullptr) co_return rpc_error(id, -32602, "Tool does not support task-based invocation");
    co_return rpc_error(id, -32603, "Task processing not implemented");
  }
  if (tool == nullptr) co_return rpc_error(id, -32602, "tool not found");
  json arguments = json::object();
  if (const json* given = member_of(params, "arguments"); given != nullptr && !given->is_null()) {
    if (!given->is_object()) co_return rpc_error(id, -32602, "invalid tools/call params: arguments must be an object");
    arguments = *given;
  }
  auto decoded = decode_arguments(tool->tool, arguments, argument_keys);
  if (!decoded) {
    // A tool error the model can correct, not a protocol failure.
    json result{{"content", {{{"type", "text"}, {"text", "failed to deserialize parameters: " + decoded.error()}}}},
                {"isError", true}};
    co_return rpc_result(id, std::move(result));
  }
  auto result = co_await forward_to_tcp(*env, tool->name, std::move(*decoded));
  co_return rpc_result(id, std::move(result));
}

// Ends the serving loop's wait for answers in flight when the last request
// task lets go of it.
struct InFlight {
  explicit InFlight(kalvex::OneShot<int>::Sender done) : done_(std::move(done)) {}
  kalvex::OneShot<int>::Sender done_;
};

enum class Handshake : std::uint8_t { done, failed };

struct Message {
  json value;
  std::string line;
};

// The next non-blank line as JSON; none at the end of the input (or a read error).
asio::awaitable<std::optional<std::optional<Message>>> next_message(std::shared_ptr<FdReader> reader) {
  auto read = [reader]() -> std::optional<std::string> {
    std::string line;
    const auto status = reader->read_line(line);
    if (status == FdReader::LineStatus::error) return std::nullopt;
    if (status == FdReader::LineStatus::end && line.empty()) return std::nullopt;
    return line;
  };
  auto line = co_await kalvex::blocking(std::move(read));
  if (!line) co_return std::nullopt;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  if (text::is_blank(*line)) co_return std::optional<Message>(Message{json(nullptr), {}});
  auto value = kalvex::from_json_text<json>(*line);
  if (!value) co_return std::optional<Message>(std::nullopt);
  co_return std::optional<Message>(Message{std::move(*value), std::move(*line)});
}

asio::awaitable<void> write_message(const json& message) {
  (void)co_await mcp_helper::write_stdout(kalvex::dump_json(message) + "\n");
}

// Reads messages until the client's "initialize" request is answered.
asio::awaitable<Handshake> handshake(std::shared_ptr<FdReader> reader) {
  for (;;) {
    auto next = co_await next_message(reader);
    if (!next) co_return Handshake::failed;
    if (!*next) co_return Handshake::failed;  // not JSON before the session began
    const json& message = (*next)->value;
    if (message.is_null()) continue;  // a blank line
    const json* method = member_of(message, "method");
    if (method == nullptr || !method->is_string()) co_return Handshake::failed;
    const json* id = member_of(message, "id");
    if (id == nullptr) continue;  // a notification changes nothing
    if (!is_request_id(*id)) co_return Handshake::failed;
    const auto& name = method->get_ref<const std::string&>();
    if (name == "ping") {
      const json pong = rpc_result(*id, json::object());
      co_await write_message(pong);
      continue;
    }
    if (name != "initialize") co_return Handshake::failed;
    const json* params = member_of(message, "params");
    const json requested = params != nullptr ? *params : json::object();
    const json answer = rpc_result(*id, server_info(requested));
    co_await write_message(answer);
    co_return Handshake::done;
  }
}

asio::awaitable<int> serve(std::shared_ptr<const TeamStdioEnv> env, std::shared_ptr<FdReader> reader) {
  const Handshake began = co_await handshake(reader);
  if (began == Handshake::failed) {
    co_await mcp_helper::write_stderr(
        stdio_error(CliErrorKind::mcp_stdio_serve_failed, "failed to start MCP stdio server").stderr_line() + "\n");
    co_return 1;
  }
  auto [done_tx, done_rx] = kalvex::OneShot<int>::make();
  auto in_flight = std::make_shared<InFlight>(std::move(done_tx));
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await next_message(reader);
    if (!next) break;  // standard input ended: the session is over
    if (!*next) {
      const json refused = rpc_error(nullptr, -32700, "Parse error");
      co_await write_message(refused);
      continue;
    }
    Message message = std::move(**next);
    if (message.value.is_null()) continue;
    const json* method = member_of(message.value, "method");
    if (method == nullptr) continue;  // an answer: this server sends no requests
    const json* id = member_of(message.value, "id");
    if (id == nullptr) continue;  // notifications change nothing here
    if (!method->is_string() || !is_request_id(*id)) {
      const json refused = rpc_error(nullptr, -32600, "Invalid Request");
      co_await write_message(refused);
      continue;
    }
    std::string name = method->get<std::string>();
    std::vector<std::string> keys;
    if (name == "tools/call") keys = argument_keys_in_order(message.line);
    const json* params_member = member_of(message.value, "params");
    json params = params_member != nullptr ? *params_member : json(nullptr);
    json request_id = *id;
    // One task per request: a slow tool call holds up no other answer.
    auto task = [env, request_id, name = std::move(name), params = std::move(params), keys = std::move(keys),
                 in_flight]() mutable -> asio::awaitable<void> {
      json answer;
      try {
        answer = co_await handle_request(env, request_id, std::move(name), std::move(params), std::move(keys));
      } catch (const std::exception&) {
        answer = rpc_error(request_id, -32603, "Internal error");
      }
      co_await write_message(answer);
    };
    asio::co_spawn(executor, std::move(task), asio::detached);
  }
  // Answers still in flight are written before the process ends.
  in_flight.reset();
  (void)co_await done_rx.async_recv();
  co_return 0;
}

}  // namespace

std::expected<TeamStdioEnv, CliBoundaryError> team_stdio_env_from_env() {
  return mcp_helper::read_team_mcp_env(kSubcommand);
}

// ---------------------------------------------------------------- handshake

std::string negotiate_protocol_version(const json& initialize_params) {
  static constexpr std::array<std::string_view, 5> kKnown = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                             "2026-07-28"};
  if (const json* requested = member_of(initialize_params, "protocolVersion"); requested != nullptr && requested->is_string()) {
    const auto& text = requested->get_ref<const std::string&>();
    for (const auto known : kKnown) {
      if (text == known) return text;
    }
  }
  return "2025-11-25";
}

json server_info(const json& initialize_params) {
  return json{{"protocolVersion", negotiate_protocol_version(initialize_params)},
              {"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", "kalvexcore"}, {"version", kalvex::kVersion}}}};
}

// ---------------------------------------------------------------- answers

std::optional<json> extract_nested_code(const json& value, std::string_view first, std::string_view second) {
  const json* outer = member_of(value, first);
  if (outer == nullptr) return std::nullopt;
  const json* inner = member_of(*outer, second);
  if (inner == nullptr) return std::nullopt;
  return number_or_string(*inner);
}

std::expected<json, ToolForwardError> parse_json_rpc_success(std::string_view payload) {
  auto value = kalvex::from_json_text<json>(text::lossy_utf8(payload));
  if (!value || !value->is_object()) return std::unexpected(unexpected_response());
  if (const json* error = member_of(*value, "error")) {
    RemoteToolError remote;
    if (const json* code = member_of(*error, "code")) remote.upstream_code = number_or_string(*code);
    remote.domain_code = first_code(*error, {{"data", "domainCode"}, {"data", "code"}, {"data", "errorCode"}});
    return std::unexpected(ToolForwardError(std::move(remote)));
  }
  if (json* result = value->contains("result") ? &(*value)["result"] : nullptr) return std::move(*result);
  return std::unexpected(unexpected_response());
}

std::expected<std::vector<json>, ToolForwardError> parse_tools_list_response(std::string_view payload) {
  auto result = parse_json_rpc_success(payload);
  if (!result) return std::unexpected(std::move(result.error()));
  const json* tools = member_of(*result, "tools");
  if (tools == nullptr || !tools->is_array()) return std::unexpected(unexpected_response());
  std::vector<json> out;
  out.reserve(tools->size());
  for (const auto& entry : *tools) {
    const json* name = member_of(entry, "name");
    if (name == nullptr || !name->is_string()) return std::unexpected(unexpected_response());
    const json* description = member_of(entry, "description");
    if (description != nullptr && !description->is_string()) return std::unexpected(unexpected_response());
    const json* camel = member_of(entry, "inputSchema");
    const json* snake = member_of(entry, "input_schema");
    if (camel != nullptr && snake != nullptr) return std::unexpected(unexpected_response());
    const json* schema = camel != nullptr ? camel : snake;
    if (schema == nullptr || !schema->is_object()) return std::unexpected(unexpected_response());
    out.push_back(json{{"name", *name},
                       {"description", description != nullptr ? *description : json("")},
                       {"inputSchema", *schema}});
  }
  return out;
}

std::expected<std::string, ToolForwardError> tool_call_text(std::string_view payload) {
  auto result = parse_json_rpc_success(payload);
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->is_string()) return result->get<std::string>();
  if (const json* is_error = member_of(*result, "isError"); is_error != nullptr && is_error->is_boolean() &&
                                                              is_error->get<bool>()) {
    RemoteToolError remote;
    remote.upstream_code = first_code(*result, {{"structuredContent", "upstreamCode"}, {"upstreamCode", ""}});
    remote.domain_code = first_code(*result, {{"structuredContent", "domainCode"},
                                              {"structuredContent", "code"},
                                              {"structuredContent", "errorCode"},
                                              {"domainCode", ""},
                                              {"code", ""},
                                              {"errorCode", ""}});
    return std::unexpected(ToolForwardError(std::move(remote)));
  }
  if (const json* content = member_of(*result, "content"); content != nullptr && content->is_array()) {
    std::string joined;
    bool any = false;
    for (const auto& item : *content) {
      const json* text = member_of(item, "text");
      if (text == nullptr || !text->is_string()) continue;
      if (any) joined += '\n';
      joined += text->get_ref<const std::string&>();
      any = true;
    }
    if (any) return joined;
  }
  return std::unexpected(unexpected_response());
}

json tool_success(std::string text) {
  return json{{"content", {{{"type", "text"}, {"text", std::move(text)}}}}, {"isError", false}};
}

json tool_error(CliErrorKind code, std::string_view message, const std::optional<json>& upstream,
                const std::optional<json>& domain) {
  json structured{{"code", code_text(code)}, {"message", message}};
  if (upstream) structured["upstreamCode"] = *upstream;
  if (domain) structured["domainCode"] = *domain;
  return json{{"content", {{{"type", "text"}, {"text", message}}}},
              {"structuredContent", std::move(structured)},
              {"isError", true}};
}

json tool_error_for(const ToolForwardError& error) {
  if (const auto* remote = std::get_if<RemoteToolError>(&error)) {
    return tool_error(CliErrorKind::mcp_tool_remote_error, "local team tool returned an error", remote->upstream_code,
                      remote->domain_code);
  }
  const auto& boundary = std::get<CliBoundaryError>(error);
  std::string_view message = "team stdio tool forwarding failed";
  switch (boundary.kind()) {
    case CliErrorKind::mcp_json_serialize_failed: message = "failed to serialize MCP JSON frame"; break;
    case CliErrorKind::mcp_tcp_connect_failed: message = "failed to connect to local MCP TCP listener"; break;
    case CliErrorKind::mcp_tcp_write_failed: message = "failed to write MCP frame to TCP listener"; break;
    case CliErrorKind::mcp_tcp_read_failed: message = "failed to read MCP frame from TCP listener"; break;
    case CliErrorKind::mcp_tool_remote_error: message = "local team tool returned an error"; break;
    case CliErrorKind::mcp_tool_response_unexpected: message = kUnexpectedResponse; break;
    default: break;
  }
  return tool_error(boundary.kind(), message, std::nullopt, std::nullopt);
}

// ---------------------------------------------------------------- forwarding

asio::awaitable<json> forward_to_tcp(const TeamStdioEnv& env, std::string tool, json arguments) {
  json params{{"name", std::move(tool)}, {"arguments", std::move(arguments)}};
  auto answer = co_await exchange(env, "tools/call", std::move(params), false);
  std::expected<std::string, ToolForwardError> text =
      answer ? tool_call_text(*answer) : std::expected<std::string, ToolForwardError>(std::unexpect, answer.error());
  if (text) co_return tool_success(std::move(*text));
  if (const auto* boundary = std::get_if<CliBoundaryError>(&text.error())) {
    co_await mcp_helper::write_stderr(boundary->stderr_line() + "\n");
  }
  co_return tool_error_for(text.error());
}

asio::awaitable<std::expected<std::vector<json>, ToolForwardError>> list_tools_from_tcp(const TeamStdioEnv& env) {
  auto answer = co_await exchange(env, "tools/list", std::nullopt, true);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return parse_tools_list_response(*answer);
}

// ---------------------------------------------------------------- the command

asio::awaitable<int> run_team_stdio() {
  auto env = team_stdio_env_from_env();
  if (!env) {
    co_await mcp_helper::write_stderr(env.error().stderr_line() + "\n");
    co_return exit_status(env.error().kind());
  }
  auto shared_env = std::make_shared<const TeamStdioEnv>(std::move(*env));
  auto reader = std::make_shared<FdReader>(STDIN_FILENO);
  try {
    co_return co_await serve(std::move(shared_env), std::move(reader));
  } catch (const std::exception&) {
  }
  co_await mcp_helper::write_stderr(
      stdio_error(CliErrorKind::mcp_session_ended_with_error, "MCP stdio session ended with an error").stderr_line() +
      "\n");
  co_return 1;
}

}  // namespace kalvex::app::cmd_team_stdio
