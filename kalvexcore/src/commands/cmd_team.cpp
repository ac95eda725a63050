// The `team` command line over the runtime team-tools routes.
#include "kalvexcore/cmd_team.hpp"

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "kalvexcore-auth/sso.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-http/charset.hpp"
#include "kalvexcore-http/headers.hpp"
#include "kalvexcore/capabilities.hpp"
#include "kalvexcore/cmd_config.hpp"
#include "kalvexcore/port_policy.hpp"
#include "kalvexcore/stdout.hpp"

namespace kalvex::app::cmd_team {
namespace {

namespace http = kalvexcore_runtime::http_client;
using api::TeamToolErrorCode;
using api::TeamToolErrorPayload;

constexpr std::string_view kContextPath = "/api/runtime/team-tools/context";
constexpr std::string_view kCallPath = "/api/runtime/team-tools/call";

std::string join_words(std::string_view prefix, std::span<const std::string> words) {
  std::string out(prefix);
  for (const auto& w : words) {
    out += ' ';
    out += w;
  }
  return out;
}

// Words from the command line are bytes; the command string is text.
std::vector<std::string> words_as_text(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(text::lossy_utf8(std::string_view(w)));
  return out;
}

int print_envelope_of(std::string_view command, json data) {
  return print_json(api::TeamToolCliEnvelope<json>::ok(std::move(data), std::string(command)));
}

// A header value the HTTP client would send as it is: a control character
// (a line end above all) would split or corrupt the request, so such a
// value is refused before anything is sent, naming only the variable.
std::optional<std::string_view> unsendable_header_variable(const RuntimeEnv& env) {
  if (!valid_header_value(env.user_id)) return "KALVEX_USER_ID";
  if (!valid_header_value(env.conversation_id)) return "KALVEX_CONVERSATION_ID";
  if (!valid_header_value(env.runtime_token)) return "KALVEX_RUNTIME_TOKEN";
  return std::nullopt;
}

int bridge_failed(std::string_view command, std::string message) {
  return print_failure(command, "TEAM_CLI_HTTP_BRIDGE_FAILED",
                       TeamToolErrorPayload::make(TeamToolErrorCode::TransportUnavailable, std::move(message)));
}

// Sends one request to the runtime routes and prints what comes back.
boost::asio::awaitable<int> exchange(std::string_view command, const RuntimeEnv& env, http::Request request) {
  if (const auto bad = unsendable_header_variable(env)) {
    co_return bridge_failed(command, "environment variable " + std::string(*bad) +
                                         " holds a character that cannot be sent in an HTTP header");
  }
  const http::AsyncHttpClient client;
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return bridge_failed(command, sent.error().text);
  co_return co_await print_response(std::move(*sent));
}

boost::asio::awaitable<int> run_context(const RuntimeEnv& env) {
  http::Request request;
  request.method = "GET";
  request.url = env.url(kContextPath);
  request.headers = env.headers();
  co_return co_await exchange("team context", env, std::move(request));
}

bool is_ok_status(int status) { return status >= 200 && status <= 299; }

}  // namespace

// ---------------------------------------------------------------- environment

http::HeaderList RuntimeEnv::headers() const {
  return {{"x-kalvexcore-user-id", user_id},
          {"x-kalvexcore-conversation-id", conversation_id},
          {"x-kalvexcore-runtime-token", runtime_token}};
}

std::string RuntimeEnv::url(std::string_view path) const {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

std::expected<std::string, Printed> required_env(std::string_view command, const char* name) {
  const char* raw = std::getenv(name);
  if (raw != nullptr && text::is_utf8(raw)) return std::string(raw);
  return std::unexpected(Printed{print_failure(
      command, "TEAM_CLI_ENV_MISSING",
      TeamToolErrorPayload::make(TeamToolErrorCode::RuntimeContextMissing,
                                 "missing required environment variable: " + std::string(name)))});
}

std::expected<RuntimeEnv, Printed> runtime_env(std::string_view command) {
  RuntimeEnv env;
  const std::pair<const char*, std::string*> order[] = {{"KALVEX_BASE_URL", &env.base_url},
                                                        {"KALVEX_USER_ID", &env.user_id},
                                                        {"KALVEX_CONVERSATION_ID", &env.conversation_id},
                                                        {"KALVEX_RUNTIME_TOKEN", &env.runtime_token}};
  for (const auto& [name, slot] : order) {
    auto value = required_env(command, name);
    if (!value) return std::unexpected(value.error());
    *slot = std::move(*value);
  }
  return env;
}

// ---------------------------------------------------------------- output

int print_json(const api::TeamToolCliEnvelope<json>& envelope) {
  std::string text;
  try {
    text = api::team_tool_cli_text(envelope);
  } catch (const std::exception&) {
    return 1;
  }
  std::lock_guard lock(stdout_mutex());
  return write_all(STDOUT_FILENO, text) ? 0 : 1;
}

int print_failure(std::string_view command, std::string_view code, const TeamToolErrorPayload& payload) {
  std::string line(code);
  line += " command=";
  line += command;
  line += ": ";
  line += payload.message;
  line += '\n';
  (void)write_all(STDERR_FILENO, line);
  (void)print_json(api::TeamToolCliEnvelope<json>::failure(payload, std::string(command)));
  return 2;
}

int unknown_command(std::string_view prefix, std::span<const std::string> words, std::string_view message) {
  return print_failure(join_words(prefix, words), "TEAM_CLI_UNKNOWN_COMMAND",
                       TeamToolErrorPayload::make(TeamToolErrorCode::UnknownTool, std::string(message)));
}

std::string status_text(int status) {
  std::string text = kalvex::auth::status_line_text(static_cast<std::uint16_t>(status));
  if (text == std::to_string(status)) text += " <unknown status code>";
  return text;
}

boost::asio::awaitable<int> print_response(http::Response response) {
  auto body = co_await response.read_to_end(std::numeric_limits<std::size_t>::max());
  if (!body) {
    co_return print_failure("team", "TEAM_CLI_HTTP_RESPONSE_FAILED",
                            TeamToolErrorPayload::make(TeamToolErrorCode::TransportUnavailable, body.error().text));
  }
  std::string text = kalvex::http::decode_text(response.header("content-type"), std::move(*body));
  text += '\n';
  const int status = response.status();
  if (!is_ok_status(status)) {
    (void)write_all(STDERR_FILENO, "TEAM_CLI_HTTP_STATUS_ERROR command=team status=" + status_text(status) +
                                       ": runtime bridge returned non-success status\n");
  }
  {
    std::lock_guard lock(stdout_mutex());
    (void)write_all(STDOUT_FILENO, text);
  }
  co_return is_ok_status(status) ? 0 : 3;
}

// ---------------------------------------------------------------- standard input

std::expected<json, ArgumentFailure> check_arguments(std::string_view input, api::TeamToolName tool) {
  const auto schema_failure = [](std::string message, std::optional<json> details = std::nullopt) {
    auto payload = TeamToolErrorPayload::make(TeamToolErrorCode::SchemaValidationFailed, std::move(message));
    if (details) payload = std::move(payload).with_details(std::move(*details));
    return std::unexpected(ArgumentFailure{"TEAM_CLI_SCHEMA_VALIDATION_FAILED", std::move(payload)});
  };
  json arguments = json::object();
  if (!text::is_blank(input)) {
    // Depth-limited: the body is written back out, and nothing nested
    // without bound may exhaust the stack there.
    auto parsed = kalvex::from_json_text<json>(input);
    if (!parsed) {
      return std::unexpected(ArgumentFailure{
          "TEAM_CLI_STDIN_JSON_INVALID",
          TeamToolErrorPayload::make(TeamToolErrorCode::SchemaValidationFailed, std::move(parsed.error().message))});
    }
    arguments = std::move(*parsed);
    if (!arguments.is_object()) return schema_failure("stdin JSON must be an object");
  }
  const auto descriptor = api::team_tool_descriptor(kalvex::enum_text(tool));
  const json schema = descriptor ? descriptor->input_schema : json::object();
  const json* properties = nullptr;
  if (const auto it = schema.find("properties"); it != schema.end() && it->is_object()) properties = &*it;
  const auto expected_schema = [&] { return json{{"expected_schema", schema}}; };
  // The object keeps its members in byte order, so the first unknown name
  // reported is the smallest one.
  for (const auto& [name, value] : arguments.items()) {
    if (properties == nullptr || !properties->contains(name)) {
      return schema_failure("unknown stdin field: " + name, expected_schema());
    }
  }
  if (const auto it = schema.find("required"); it != schema.end() && it->is_array()) {
    for (const auto& name : *it) {
      if (name.is_string() && !arguments.contains(name.get_ref<const std::string&>())) {
        return schema_failure("missing required stdin field: " + name.get<std::string>(), expected_schema());
      }
    }
  }
  return arguments;
}

boost::asio::awaitable<std::expected<json, Printed>> read_stdin_json_object(std::string_view command,
                                                                            api::TeamToolName tool) {
  const auto read_failed = [&](std::string message) {
    return std::unexpected(Printed{print_failure(
        command, "TEAM_CLI_STDIN_READ_FAILED",
        TeamToolErrorPayload::make(TeamToolErrorCode::SchemaValidationFailed, std::move(message)))});
  };
  const auto input = co_await read_stdin_text();
  if (!input) co_return read_failed("failed to read standard input");
  if (!text::is_utf8(*input)) co_return read_failed("standard input is not valid UTF-8");
  auto checked = check_arguments(*input, tool);
  if (!checked) co_return std::unexpected(Printed{print_failure(command, checked.error().code, checked.error().payload)});
  co_return std::move(*checked);
}

// ---------------------------------------------------------------- commands

boost::asio::awaitable<int> call_tool(std::vector<std::string> path) {
  const std::string command = join_words("team", path);
  auto env = runtime_env(command);
  if (!env) co_return env.error().status;
  const auto tool = api::tool_name_for_cli_path(path);
  if (!tool) {
    co_return print_failure(command, "TEAM_CLI_UNKNOWN_COMMAND",
                            TeamToolErrorPayload::make(TeamToolErrorCode::UnknownTool, "unknown team command"));
  }
  auto arguments = co_await read_stdin_json_object(command, *tool);
  if (!arguments) co_return arguments.error().status;
  api::TeamToolRuntimeCallRequest call{*tool, std::move(*arguments)};
  http::Request request;
  request.method = "POST";
  request.url = env->url(kCallPath);
  request.headers = env->headers();
  request.headers.emplace_back("content-type", "application/json");
  request.body = to_json_text(call);
  co_return co_await exchange(command, *env, std::move(request));
}

namespace {

// The words of the tool command a parsed leaf names; empty for the local ones.
std::vector<std::string> tool_path(cli::TeamLeaf leaf) {
  switch (leaf) {
    case cli::TeamLeaf::members: return {"members"};
    case cli::TeamLeaf::send_message: return {"send-message"};
    case cli::TeamLeaf::list_assistants: return {"list-assistants"};
    case cli::TeamLeaf::describe_assistant: return {"describe-assistant"};
    case cli::TeamLeaf::spawn_agent: return {"spawn-agent"};
    case cli::TeamLeaf::rename_agent: return {"rename-agent"};
    case cli::TeamLeaf::shutdown_agent: return {"shutdown-agent"};
    case cli::TeamLeaf::capabilities:
    case cli::TeamLeaf::help:
    case cli::TeamLeaf::context: break;
  }
  return {};
}

std::vector<std::string> tool_path(cli::TeamTaskLeaf leaf) {
  switch (leaf) {
    case cli::TeamTaskLeaf::create: return {"task", "create"};
    case cli::TeamTaskLeaf::update: return {"task", "update"};
    case cli::TeamTaskLeaf::list: return {"task", "list"};
  }
  return {};
}

}  // namespace

boost::asio::awaitable<int> run_team(const cli::TeamArgs& args) {
  if (const auto* leaf = std::get_if<cli::TeamLeaf>(&args.command)) {
    if (*leaf == cli::TeamLeaf::capabilities) {
      co_return print_envelope_of("team capabilities", team_capabilities::data());
    }
    if (*leaf == cli::TeamLeaf::help) {
      json help{{"format", "markdown"}, {"text", team_capabilities::help_markdown()}};
      co_return print_envelope_of("team help", std::move(help));
    }
    if (*leaf == cli::TeamLeaf::context) {
      auto env = runtime_env("team context");
      if (!env) co_return env.error().status;
      co_return co_await run_context(*env);
    }
    auto path = tool_path(*leaf);
    co_return co_await call_tool(std::move(path));
  }
  if (const auto* task = std::get_if<cli::TeamTaskArgs>(&args.command)) {
    if (const auto* leaf = std::get_if<cli::TeamTaskLeaf>(&task->command)) {
      auto path = tool_path(*leaf);
      co_return co_await call_tool(std::move(path));
    }
    const auto words = words_as_text(std::get<cli::TeamExternal>(task->command).words);
    co_return unknown_command("team task", words, "unknown team task command");
  }
  const auto words = words_as_text(std::get<cli::TeamExternal>(args.command).words);
  co_return unknown_command("team", words, "unknown team command");
}

}  // namespace kalvex::app::cmd_team
