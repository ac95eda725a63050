// The adapters that drive an agent's own command-line program: claude,
// gemini, qwen, codex and codebuddy.
#include <algorithm>

#include "adapters/files.hpp"
#include "adapters/json_fields.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-mcp/adapters.hpp"
#include "kalvexcore-runtime/cache.hpp"

namespace kalvexcore_mcp {

using kalvex::json;
namespace api = kalvex::api;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using json_fields::member;
using json_fields::string_elements;
using json_fields::string_members;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

void append(Args& to, const Args& more) { to.insert(to.end(), more.begin(), more.end()); }

// "--header", "Name: value" per header.
Args header_args(const std::map<std::string, std::string>& headers) {
  Args out;
  for (const auto& [name, value] : headers) {
    out.emplace_back("--header");
    out.push_back(name + ": " + value);
  }
  return out;
}

const std::map<std::string, std::string>& remote_headers(const McpServerTransport& t) {
  if (const auto* sse = std::get_if<api::McpSseTransport>(&t)) return sse->headers;
  return std::get<api::McpHttpTransport>(t).headers;
}

const std::string& remote_url(const McpServerTransport& t) {
  if (const auto* sse = std::get_if<api::McpSseTransport>(&t)) return sse->url;
  return std::get<api::McpHttpTransport>(t).url;
}

// One line of `claude mcp list`: "name: target (HTTP) - ✓ Connected".
std::optional<DetectedServer> claude_list_line(std::string_view line) {
  const std::size_t dash = line.rfind(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  std::string status = normalize_detection_status(line.substr(dash + 3));
  const std::string_view head = line.substr(0, dash);
  const std::size_t colon = head.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = kalvex::text::trim(head.substr(0, colon));
  std::string_view target = kalvex::text::trim(head.substr(colon + 2));
  if (name.empty() || target.empty()) return std::nullopt;
  // The label does not decide the transport; the URL does.
  if (target.ends_with(" (HTTP)")) {
    target.remove_suffix(7);
  } else if (target.ends_with(" (SSE)")) {
    target.remove_suffix(6);
  }
  target = kalvex::text::trim(target);
  DetectedServer server;
  server.name = std::string(name);
  const bool url = (target.size() >= 7 && target.starts_with("http://")) ||
                   (target.size() >= 8 && target.starts_with("https://"));
  if (url && target.ends_with("/sse")) {
    server.transport = api::McpSseTransport{std::string(target), {}};
  } else if (url) {
    server.transport = api::McpHttpTransport{std::string(target), {}};
  } else {
    server.transport = api::McpStdioTransport{std::string(target), {}, {}};
  }
  if (server.name.starts_with("plugin:")) {
    server.status = "Plugin-managed MCP";
  } else if (ascii_iequals(status, "Connected")) {
    server.connected = true;
  } else {
    server.status = std::move(status);
  }
  return server;
}

// One element of `codex mcp list --json`; none when it does not fit.
std::optional<DetectedServer> codex_list_element(const json& element) {
  const json* name = member(element, "name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  const json* enabled = member(element, "enabled");
  const bool on = enabled == nullptr || !enabled->is_boolean() || enabled->get<bool>();
  const json* t = member(element, "transport");
  if (t == nullptr) return std::nullopt;
  const json* type = member(*t, "type");
  const std::string kind = type != nullptr && type->is_string() ? type->get<std::string>() : "stdio";
  DetectedServer server;
  server.name = name->get<std::string>();
  auto text_of = [&](const char* key) {
    const json* v = member(*t, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  if (kind == "stdio") {
    api::McpStdioTransport stdio{text_of("command"), string_elements(member(*t, "args")), {}};
    const json* env = member(*t, "env");
    if (env != nullptr && env->is_object()) {
      stdio.env = string_members(env);
    } else if (const json* vars = member(*t, "env_vars"); vars != nullptr && vars->is_array()) {
      for (const auto& var : *vars) {
        const json* n = member(var, "name");
        const json* v = member(var, "value");
        if (n != nullptr && n->is_string() && v != nullptr && v->is_string())
          stdio.env.insert_or_assign(n->get<std::string>(), v->get<std::string>());
      }
    }
    server.transport = std::move(stdio);
  } else if (kind == "sse") {
    server.transport = api::McpSseTransport{text_of("url"), {}};
  } else if (kind == "http" || kind == "streamable_http") {
    server.transport = api::McpHttpTransport{text_of("url"), {}};
  } else {
    return std::nullopt;
  }
  if (on) {
    server.connected = true;
  } else {
    server.status = "Disabled";
  }
  return server;
}

// One entry of CodeBuddy's "mcpServers"; none when it has neither a string
// "command" nor a string "url".
std::optional<DetectedServer> codebuddy_entry(const std::string& name, const json& entry) {
  const json* command = member(entry, "command");
  const json* url = member(entry, "url");
  DetectedServer server;
  server.name = name;
  if (url != nullptr && url->is_string() && (command == nullptr || !command->is_string())) {
    const json* type = member(entry, "transportType");
    auto headers = string_members(member(entry, "headers"));
    if (type != nullptr && type->is_string() && type->get<std::string>() == "sse") {
      server.transport = api::McpSseTransport{url->get<std::string>(), std::move(headers)};
    } else {
      server.transport = api::McpHttpTransport{url->get<std::string>(), std::move(headers)};
    }
  } else if (command != nullptr && command->is_string()) {
    server.transport = api::McpStdioTransport{command->get<std::string>(), string_elements(member(entry, "args")),
                                              string_members(member(entry, "env"))};
  } else {
    return std::nullopt;
  }
  const json* disabled = member(entry, "disabled");
  if (disabled != nullptr && disabled->is_boolean() && disabled->get<bool>()) {
    server.status = "Disabled";
  } else {
    server.connected = true;
  }
  return server;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared by the command-line adapters.

McpAgentAdapter::Result<bool> CliAdapter::is_installed() { co_return command_on_path(command_); }

std::expected<void, McpError> CliAdapter::require_installed() const {
  if (!command_on_path(command_)) return std::unexpected(McpError::agent_not_installed(command_));
  return {};
}

McpAgentAdapter::Result<CliOutput> CliAdapter::run(Args args, std::chrono::milliseconds limit) const {
  co_return co_await run_cli(command_, std::move(args), limit);
}

McpAgentAdapter::Result<void> CliAdapter::run_edit(Args args) const {
  // Whatever the program printed, a run that ended counts as done.
  auto out = co_await run(std::move(args), limits_.edit);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return std::expected<void, McpError>{};
}

McpAgentAdapter::Result<std::vector<DetectedServer>> CliAdapter::check_mark_listing() const {
  if (auto ok = require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  Args args{"mcp", "list"};
  auto out = co_await run(std::move(args), limits_.list);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return parse_standard_list_output(out->stdout_text);
}

McpAgentAdapter::Result<void> CliAdapter::remove_everywhere(std::vector<Args> commands) const {
  if (auto ok = require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  auto removed = co_await remove_in_scopes(commands, true);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return std::expected<void, McpError>{};
}

McpAgentAdapter::Result<bool> CliAdapter::remove_in_scopes(const std::vector<Args>& commands,
                                                           bool not_found_ends) const {
  for (const auto& args : commands) {
    auto out = co_await run(args, limits_.edit);
    if (!out) co_return std::unexpected(std::move(out.error()));
    const std::string lower = ascii_lower(out->stdout_text);
    if (lower.find("removed") != std::string::npos) co_return true;
    if (not_found_ends && lower.find("not found") != std::string::npos) co_return true;
  }
  co_return false;
}

std::string claude_stdio_json(const api::McpStdioTransport& stdio) {
  json object = json::object();
  object["args"] = stdio.args;
  object["command"] = stdio.command;
  if (!stdio.env.empty()) object["env"] = json(stdio.env);
  return kalvex::dump_json(object);
}

json codebuddy_http_json(std::string_view transport_type, std::string_view url,
                         const std::map<std::string, std::string>& headers) {
  json object = json::object();
  object["url"] = url;
  object["transportType"] = transport_type;
  if (!headers.empty()) object["headers"] = json(headers);
  return object;
}

// ---------------------------------------------------------------------------
// claude

McpAgentAdapter::Result<std::vector<DetectedServer>> ClaudeAdapter::detect_existing() {
  if (auto ok = require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  Args args{"mcp", "list"};
  auto out = co_await run(std::move(args), limits_.list);
  if (!out) co_return std::unexpected(std::move(out.error()));
  std::vector<DetectedServer> servers;
  for (const auto line : split_output_lines(strip_ansi(out->stdout_text)))
    if (auto server = claude_list_line(kalvex::text::trim(line))) servers.push_back(std::move(*server));
  co_return servers;
}

McpAgentAdapter::Result<void> ClaudeAdapter::install_server(std::string name, McpServerTransport transport) {
  if (auto ok = require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  Args args;
  if (const auto* stdio = std::get_if<api::McpStdioTransport>(&transport)) {
    args = {"mcp", "add-json", "-s", "user", name, claude_stdio_json(*stdio)};
  } else {
    args = {"mcp", "add", "-s", "user", "--transport", std::string(transport::type_name(transport)), name,
            remote_url(transport)};
    append(args, header_args(remote_headers(transport)));
  }
  co_return co_await run_edit(std::move(args));
}

McpAgentAdapter::Result<void> ClaudeAdapter::remove_server(std::string name) {
  std::vector<Args> scopes;
  for (const char* scope : {"user", "local", "project"}) scopes.push_back({"mcp", "remove", "-s", scope, name});
  co_return co_await remove_everywhere(std::move(scopes));
}

// ---------------------------------------------------------------------------
// gemini

McpAgentAdapter::Result<std::vector<DetectedServer>> GeminiAdapter::detect_existing() {
  co_return co_await check_mark_listing();
}

McpAgentAdapter::Result<void> GeminiAdapter::install_server(std::string name, McpServerTransport transport) {
  if (auto ok = require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  Args args;
  if (const auto* stdio = std::get_if<api::McpStdioTransport>(&transport)) {
    args = {"mcp", "add", name, stdio->command};
    append(args, stdio->args);
  } else {
    args = {"mcp", "add", name, remote_url(transport), "--transport", std::string(transport::type_name(transport))};
  }
  append(args, {"-s", "user"});
  co_return co_await run_edit(std::move(args));
}

McpAgentAdapter::Result<void> GeminiAdapter::remove_server(std::string name) {
  std::vector<Args> scopes;
  for (const char* scope : {"user", "project"}) scopes.push_back({"mcp", "remove", name, "-s", scope});
  co_return co_await remove_everywhere(std::move(scopes));
}

// ---------------------------------------------------------------------------
// qwen

McpAgentAdapter::Result<std::vector<DetectedServer>> QwenAdapter::detect_existing() {
  co_return co_await check_mark_listing();
}

McpAgentAdapter::Result<void> QwenAdapter::install_server(std::string name, McpServerTransport transport) {
  if (auto ok = require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  Args args;
  if (const auto* stdio = std::get_if<api::McpStdioTransport>(&transport)) {
    args = {"mcp", "add", name, stdio->command};
    append(args, stdio->args);
    append(args, build_env_args(stdio->env, "--env"));
  } else {
    args = {"mcp", "add", name, remote_url(transport), "--transport", std::string(transport::type_name(transport))};
    append(args, header_args(remote_headers(transport)));
  }
  append(args, {"-s", "user"});
  co_return co_await run_edit(std::move(args));
}

McpAgentAdapter::Result<void> QwenAdapter::remove_server(std::string name) {
  if (auto ok = require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  std::vector<Args> scopes;
  for (const char* scope : {"user", "project"}) scopes.push_back({"mcp", "remove", name, "-s", scope});
  // "not found" from the program does not end it: the file may still list it.
  auto removed = co_await remove_in_scopes(scopes, false);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  if (*removed) co_return std::expected<void, McpError>{};
  co_return co_await remove_from_config_file(std::move(name));
}

McpAgentAdapter::Result<void> QwenAdapter::remove_from_config_file(std::string name) {
  const auto home = kalvexcore_runtime::cache::home_dir();
  if (!home) co_return std::unexpected(McpError::agent_operation("cannot determine home directory"));
  const fs::path path = *home / ".qwen" / "client_config.json";
  if (!files::exists(path)) co_return std::expected<void, McpError>{};
  auto text = co_await files::read_text(path);
  if (!text) co_return std::unexpected(McpError::agent_operation("read qwen config: " + text.error().message()));
  auto doc = kalvex::from_json_text<json>(*text);
  if (!doc) co_return std::unexpected(McpError::json(doc.error().to_string()));
  json* servers = doc->is_object() ? const_cast<json*>(member(*doc, "mcpServers")) : nullptr;
  if (servers == nullptr || !servers->is_object() || servers->erase(name) == 0)
    co_return std::expected<void, McpError>{};
  if (auto ec = co_await files::replace_text(path, kalvex::dump_json(*doc, 2)))
    co_return std::unexpected(McpError::agent_operation("write qwen config: " + ec.message()));
  co_return std::expected<void, McpError>{};
}

// ---------------------------------------------------------------------------
// codex

McpAgentAdapter::Result<std::vector<DetectedServer>> CodexAdapter::detect_existing() {
  if (auto ok = require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  Args args{"mcp", "list", "--json"};
  auto out = co_await run_cli_strict(command_, std::move(args), limits_.list);
  if (!out) co_return std::unexpected(std::move(out.error()));
  const std::string_view text = kalvex::text::trim(*out);
  std::vector<DetectedServer> servers;
  if (text.empty() || text == "[]") co_return servers;
  auto list = kalvex::from_json_text<json>(text);
  if (!list) co_return std::unexpected(McpError::json(list.error().to_string()));
  if (!list->is_array()) co_return std::unexpected(McpError::json("invalid type: expected a JSON array"));
  for (const auto& element : *list)
    if (auto server = codex_list_element(element)) servers.push_back(std::move(*server));
  co_return servers;
}

McpAgentAdapter::Result<void> CodexAdapter::install_server(std::string name, McpServerTransport transport) {
  if (auto ok = require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  Args args{"mcp", "add", name};
  if (const auto* stdio = std::get_if<api::McpStdioTransport>(&transport)) {
    append(args, build_env_args(stdio->env, "--env"));
    args.emplace_back("--");
    args.push_back(stdio->command);
    append(args, stdio->args);
  } else {
    // The program takes no headers here.
    append(args, {"--url", remote_url(transport)});
  }
  auto out = co_await run_cli_strict(command_, std::move(args), limits_.edit);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return std::expected<void, McpError>{};
}

McpAgentAdapter::Result<void> CodexAdapter::remove_server(std::string name) {
  if (auto ok = require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  Args args{"mcp", "remove", name};
  co_return co_await run_edit(std::move(args));
}

// ---------------------------------------------------------------------------
// codebuddy

McpAgentAdapter::Result<std::vector<DetectedServer>> CodeBuddyAdapter::detect_existing() {
  if (auto ok = require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  const auto home = kalvexcore_runtime::cache::home_dir();
  if (!home) co_return std::unexpected(McpError::agent_operation("cannot determine home directory"));
  const fs::path path = *home / ".codebuddy" / "mcp.json";
  std::vector<DetectedServer> servers;
  if (!files::exists(path)) co_return servers;
  auto text = co_await files::read_text(path);
  if (!text) co_return std::unexpected(McpError::agent_operation("read codebuddy config: " + text.error().message()));
  auto doc = kalvex::from_json_text<json>(*text);
  if (!doc) co_return std::unexpected(McpError::json(doc.error().to_string()));
  const json* entries = member(*doc, "mcpServers");
  if (entries == nullptr || !entries->is_object()) co_return servers;
  for (const auto& [name, entry] : entries->items())
    if (auto server = codebuddy_entry(name, entry)) servers.push_back(std::move(*server));
  co_return servers;
}

McpAgentAdapter::Result<void> CodeBuddyAdapter::install_server(std::string name, McpServerTransport transport) {
  if (auto ok = require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  if (const auto* stdio = std::get_if<api::McpStdioTransport>(&transport)) {
    Args args{"mcp", "add", "-s", "user", name, stdio->command};
    if (!stdio->args.empty()) {
      args.emplace_back("--");
      append(args, stdio->args);
    }
    append(args, build_env_args(stdio->env, "-e"));
    auto out = co_await run(std::move(args), limits_.edit);
    if (!out) co_return std::unexpected(std::move(out.error()));
    co_return std::expected<void, McpError>{};
  }
  const bool sse = std::holds_alternative<api::McpSseTransport>(transport);
  co_return co_await install_via_add_json(
      std::move(name), codebuddy_http_json(sse ? "sse" : "streamable-http", remote_url(transport), remote_headers(transport)));
}

McpAgentAdapter::Result<void> CodeBuddyAdapter::install_via_add_json(std::string name, json object) const {
  Args args{"mcp", "add-json", "-s", "user", std::move(name), kalvex::dump_json(object)};
  co_return co_await run_edit(std::move(args));
}

McpAgentAdapter::Result<void> CodeBuddyAdapter::remove_server(std::string name) {
  std::vector<Args> scopes;
  for (const char* scope : {"user", "local", "project"}) scopes.push_back({"mcp", "remove", "-s", scope, name});
  co_return co_await remove_everywhere(std::move(scopes));
}

}  // namespace kalvexcore_mcp
