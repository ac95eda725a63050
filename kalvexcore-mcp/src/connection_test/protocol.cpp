#include "kalvexcore-mcp/connection_test/protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/line_reader.hpp"

namespace kalvexcore_mcp::connection_test::protocol {

namespace asio = boost::asio;
using kalvex::json;
using Code = kalvex::api::McpConnectionTestErrorCode;

namespace {

// An optional member that reads as absent when null.
const json* present(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::optional<kalvex::api::McpToolResponse> tool_of(const json& v) {
  kalvex::api::McpToolResponse tool;
  const json* name = nullptr;
  const json* description = nullptr;
  const json* schema = nullptr;
  if (v.is_object()) {
    name = present(v, "name");
    description = present(v, "description");
    schema = present(v, "inputSchema");
  } else if (v.is_array() && !v.empty() && v.size() <= 3) {
    name = &v[0];
    if (v.size() > 1 && !v[1].is_null()) description = &v[1];
    if (v.size() > 2 && !v[2].is_null()) schema = &v[2];
  } else {
    return std::nullopt;
  }
  if (name == nullptr || !name->is_string()) return std::nullopt;
  if (description != nullptr && !description->is_string()) return std::nullopt;
  tool.name = name->get<std::string>();
  if (description != nullptr) tool.description = description->get<std::string>();
  if (schema != nullptr) tool.input_schema = *schema;
  return tool;
}

// The first page of tools; none when the result is not a tool list.
std::optional<std::vector<kalvex::api::McpToolResponse>> tools_of(const json& result) {
  const json* list = nullptr;
  if (result.is_object()) {
    list = present(result, "tools");
  } else if (result.is_array() && result.size() == 1) {
    list = &result[0];
  }
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<kalvex::api::McpToolResponse> tools;
  for (const auto& v : *list) {
    auto tool = tool_of(v);
    if (!tool) return std::nullopt;
    tools.push_back(std::move(*tool));
  }
  return tools;
}

std::string runtime_hint(std::string_view runtime) {
  if (runtime == "node")
    return "KalvexCore usually provisions its managed Node runtime automatically. Retry the connection test, check "
           "backend logs if it still fails, or configure this MCP server to use an absolute command path.";
  if (runtime == "deno") return "Install Deno, then restart Kalvex or configure this MCP server to use an absolute command path.";
  if (runtime == "python")
    return "Install Python, then restart Kalvex or configure this MCP server to use an absolute command path.";
  if (runtime == "uv") return "Install uv, then restart Kalvex or configure this MCP server to use an absolute command path.";
  if (runtime == "bun")
    return "Install Bun (which includes bun/bunx), then restart Kalvex or configure this MCP server to use an absolute "
           "command path.";
  return "Install the command or configure this MCP server to use an absolute command path.";
}

using kalvexcore_runtime::LineReader;

asio::awaitable<std::expected<JsonRpcResponse, std::string>> read_response(LineReader& reader) {
  for (;;) {
    auto line = co_await reader.next();
    if (!line) co_return std::unexpected("I/O error: " + line.error().message());
    if (!*line) co_return std::unexpected(std::string("Server closed stdout before responding"));
    if (!kalvex::text::is_utf8(**line)) co_return std::unexpected(std::string("I/O error: stream did not contain valid UTF-8"));
    const std::string_view text = kalvex::text::trim(**line);
    if (text.empty()) continue;
    auto answer = read_output_line(text);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (*answer) co_return std::move(**answer);
  }
}

asio::awaitable<std::error_code> write_line(asio::posix::stream_descriptor& in, std::string text) {
  text += '\n';
  auto [ec, n] = co_await asio::async_write(in, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

TestResult stdio_failure(std::string error, std::string_view stage) {
  return failure(Code::ProtocolError, std::move(error), json{{"stage", stage}, {"transport", "stdio"}});
}

}  // namespace

std::string initialize_request() {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
         R"("clientInfo":{"name":"kalvexcore-mcp-test","version":"1.0.0"},"protocolVersion":"2024-11-05"}})";
}

std::string initialized_notification() { return R"({"jsonrpc":"2.0","method":"notifications/initialized"})"; }

std::string tools_list_request() { return R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"; }

std::optional<JsonRpcResponse> read_answer(std::string_view text) {
  auto value = kalvex::from_json_text<json>(text);
  if (!value) return std::nullopt;
  return read_answer_value(*value);
}

std::expected<std::optional<JsonRpcResponse>, std::string> read_output_line(std::string_view text) {
  auto value = kalvex::from_json_text<json>(text);
  if (value) return read_answer_value(*value);
  if (value.error().kind == kalvex::JsonReadError::Kind::TooDeep)
    return std::unexpected("Invalid JSON-RPC response: " + value.error().message);  // its path is as deep
  return std::nullopt;
}

std::optional<JsonRpcResponse> read_answer_value(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto version = v.find("jsonrpc");
  if (version == v.end() || !version->is_string()) return std::nullopt;
  // A request of the server (a ping, say) carries an id of its own; taking
  // it for the answer would end the test with nothing read.
  if (v.contains("method")) return std::nullopt;
  JsonRpcResponse r;
  if (const json* id = present(v, "id")) {
    if (!id->is_number_unsigned() && !(id->is_number_integer() && id->get<std::int64_t>() >= 0)) return std::nullopt;
    r.id = id->get<std::uint64_t>();
  }
  if (const json* result = present(v, "result")) r.result = *result;
  if (const json* error = present(v, "error")) {
    const json* code = error->is_object() ? present(*error, "code") : nullptr;
    const json* message = error->is_object() ? present(*error, "message") : nullptr;
    if (code == nullptr || !code->is_number_integer() || message == nullptr || !message->is_string()) return std::nullopt;
    r.error = JsonRpcError{code->get<std::int64_t>(), message->get<std::string>()};
  }
  if (!r.id) return std::nullopt;
  return r;
}

TestResult failure(Code code, std::string error, json details) {
  TestResult r;
  r.success = false;
  r.error = std::move(error);
  r.code = code;
  r.details = std::move(details);
  return r;
}

TestResult success_result(const std::optional<json>& result) {
  TestResult r;
  r.success = true;
  std::optional<std::vector<kalvex::api::McpToolResponse>> tools;
  if (result) tools = tools_of(*result);
  r.tools = tools.value_or(std::vector<kalvex::api::McpToolResponse>{});
  return r;
}

TestResult timeout_result(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return failure(Code::Timeout, "Connection test timed out after " + std::to_string(seconds) + "s",
                 json{{"timeout_seconds", seconds}});
}

TestResult rpc_error_result(std::string_view method, const JsonRpcError& error) {
  return failure(Code::RpcError,
                 std::string(method) + " error: " + error.message + " (code " + std::to_string(error.code) + ")",
                 json{{"method", method}, {"rpc_code", error.code}});
}

TestResult spawn_error_result(std::string_view command, std::error_code error, std::string_view text) {
  const std::string shown = text.empty() ? error.message() : std::string(text);
  const int value = error.category() == std::generic_category() || error.category() == std::system_category()
                        ? error.value()
                        : -1;
  if (value == EPERM || value == EACCES)
    return failure(Code::CommandPermissionDenied, "Permission denied: " + std::string(command),
                   json{{"command", command}});
  if (value == ENOENT) {
    const std::string_view runtime = missing_command_runtime(command);
    return failure(Code::CommandNotFound, "Command not found: " + std::string(command) + ". " + runtime_hint(runtime),
                   json{{"command", command}, {"runtime", runtime}});
  }
  return failure(Code::CommandStartFailed, "Failed to start '" + std::string(command) + "': " + shown,
                 json{{"command", command}, {"io_error", shown}});
}

TestResult auth_result(std::optional<std::string_view> www_authenticate) {
  TestResult r;
  r.success = false;
  r.needs_auth = true;
  if (!www_authenticate) return r;
  for (const unsigned char c : *www_authenticate)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return r;
  r.www_authenticate = std::string(*www_authenticate);
  std::string lower(*www_authenticate);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r.auth_method = lower.find("bearer") != std::string::npos || lower.find("oauth") != std::string::npos ? "oauth" : "basic";
  return r;
}

std::string_view missing_command_runtime(std::string_view command) {
  const std::size_t slash = command.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? command : command.substr(slash + 1));
  if (name.empty()) return "generic";
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const std::string_view ext : {".exe", ".cmd", ".bat"})
    if (name.size() >= 4 && name.ends_with(ext)) name.resize(name.size() - 4);
  if (name.size() > 7) return "generic";
  if (name == "node" || name == "npm" || name == "npx" || name == "pnpx") return "node";
  if (name == "bun" || name == "bunx") return "bun";
  if (name == "uv" || name == "uvx") return "uv";
  if (name == "deno") return "deno";
  if (name == "python" || name == "python3") return "python";
  return "generic";
}

asio::awaitable<TestResult> run_stdio_protocol(asio::posix::stream_descriptor in, asio::posix::stream_descriptor out) {
  LineReader reader(out);
  if (auto ec = co_await write_line(in, initialize_request()))
    co_return stdio_failure("Failed to send initialize: " + ec.message(), "initialize_send");
  auto init = co_await read_response(reader);
  if (!init) co_return stdio_failure("initialize response: " + init.error(), "initialize_response");
  if (init->error) co_return rpc_error_result("initialize", *init->error);
  if (auto ec = co_await write_line(in, initialized_notification()))
    co_return stdio_failure("Failed to send initialized: " + ec.message(), "initialized_send");
  if (auto ec = co_await write_line(in, tools_list_request()))
    co_return stdio_failure("Failed to send tools/list: " + ec.message(), "tools_list_send");
  auto tools = co_await read_response(reader);
  if (!tools) co_return stdio_failure("tools/list response: " + tools.error(), "tools_list_response");
  if (tools->error) co_return rpc_error_result("tools/list", *tools->error);
  co_return success_result(tools->result);
}

}  // namespace kalvexcore_mcp::connection_test::protocol
