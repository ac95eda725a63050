// The adapters that read and write a configuration file themselves
// (OpenCode, the built-in engine), the server's own adapter, and the list of
// all eight.
#include <sstream>
#include <toml++/toml.h>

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

namespace {

using VoidResult = std::expected<void, McpError>;

std::string path_text(const fs::path& p) { return kalvex::text::lossy_utf8(p.native()); }

json opencode_entry(const McpServerTransport& t) {
  json entry = json::object();
  entry["type"] = transport::type_name(t);
  if (const auto* stdio = std::get_if<api::McpStdioTransport>(&t)) {
    entry["command"] = stdio->command;
    entry["args"] = stdio->args;
    if (!stdio->env.empty()) entry["env"] = json(stdio->env);
    return entry;
  }
  const bool sse = std::holds_alternative<api::McpSseTransport>(t);
  const auto& url = sse ? std::get<api::McpSseTransport>(t).url : std::get<api::McpHttpTransport>(t).url;
  const auto& headers = sse ? std::get<api::McpSseTransport>(t).headers : std::get<api::McpHttpTransport>(t).headers;
  entry["url"] = url;
  if (!headers.empty()) entry["headers"] = json(headers);
  return entry;
}

std::optional<DetectedServer> opencode_detected(const std::string& name, const json& entry) {
  const json* type = json_fields::member(entry, "type");
  const std::string kind = type != nullptr && type->is_string() ? type->get<std::string>() : "stdio";
  DetectedServer server;
  server.name = name;
  server.connected = true;
  if (kind == "stdio") {
    const json* command = json_fields::member(entry, "command");
    if (command == nullptr || !command->is_string()) return std::nullopt;
    api::McpStdioTransport stdio{command->get<std::string>(), {}, json_fields::string_members(json_fields::member(entry, "env"))};
    if (const json* args = json_fields::member(entry, "args"); args != nullptr && args->is_array())
      for (const auto& a : *args)
        if (a.is_string()) stdio.args.push_back(a.get<std::string>());
    server.transport = std::move(stdio);
    return server;
  }
  if (kind != "sse" && kind != "http" && kind != "streamable_http") return std::nullopt;
  const json* url = json_fields::member(entry, "url");
  if (url == nullptr || !url->is_string()) return std::nullopt;
  auto headers = json_fields::string_members(json_fields::member(entry, "headers"));
  if (kind == "sse") {
    server.transport = api::McpSseTransport{url->get<std::string>(), std::move(headers)};
  } else {
    server.transport = api::McpHttpTransport{url->get<std::string>(), std::move(headers)};
  }
  return server;
}

// Reads and parses an existing OpenCode file.
boost::asio::awaitable<std::expected<json, McpError>> read_opencode(const fs::path& path) {
  auto text = co_await files::read_text(path);
  if (!text)
    co_return std::unexpected(McpError::agent_operation("failed to read " + path_text(path) + ": " + text.error().message()));
  co_return parse_jsonc(*text);
}

boost::asio::awaitable<VoidResult> write_config(const fs::path& path, std::string text) {
  if (auto ec = co_await files::replace_text(path, std::move(text)))
    co_return std::unexpected(McpError::agent_operation("failed to write " + path_text(path) + ": " + ec.message()));
  co_return VoidResult{};
}

boost::asio::awaitable<VoidResult> create_parent(const fs::path& path) {
  if (!path.has_parent_path()) co_return VoidResult{};
  if (auto ec = co_await files::create_directories(path.parent_path()))
    co_return std::unexpected(McpError::agent_operation("failed to create dir: " + ec.message()));
  co_return VoidResult{};
}

// ----- TOML of the built-in engine

std::expected<toml::table, McpError> parse_toml(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(McpError::agent_operation("failed to parse TOML: " + std::string(e.description())));
  }
}

std::expected<std::string, McpError> serialize_toml(const toml::table& root) {
  try {
    std::ostringstream os;
    os << root;
    return std::move(os).str();
  } catch (const std::exception& e) {
    return std::unexpected(McpError::agent_operation("failed to serialize TOML: " + std::string(e.what())));
  }
}

toml::table string_table(const std::map<std::string, std::string>& values) {
  toml::table out;
  for (const auto& [k, v] : values) out.insert_or_assign(k, v);
  return out;
}

toml::table transport_to_toml(const McpServerTransport& t) {
  toml::table out;
  if (const auto* stdio = std::get_if<api::McpStdioTransport>(&t)) {
    out.insert_or_assign("transport", "stdio");
    out.insert_or_assign("command", stdio->command);
    if (!stdio->args.empty()) {
      toml::array args;
      for (const auto& a : stdio->args) args.push_back(a);
      out.insert_or_assign("args", std::move(args));
    }
    if (!stdio->env.empty()) out.insert_or_assign("env", string_table(stdio->env));
    return out;
  }
  const bool sse = std::holds_alternative<api::McpSseTransport>(t);
  const auto& url = sse ? std::get<api::McpSseTransport>(t).url : std::get<api::McpHttpTransport>(t).url;
  const auto& headers = sse ? std::get<api::McpSseTransport>(t).headers : std::get<api::McpHttpTransport>(t).headers;
  out.insert_or_assign("transport", sse ? "sse" : "streamable-http");
  out.insert_or_assign("url", url);
  if (!headers.empty()) out.insert_or_assign("headers", string_table(headers));
  return out;
}

std::map<std::string, std::string> toml_string_entries(const toml::node* value) {
  std::map<std::string, std::string> out;
  const toml::table* table = value != nullptr ? value->as_table() : nullptr;
  if (table == nullptr) return out;
  for (const auto& [k, v] : *table)
    if (const auto* s = v.as_string()) out.emplace(std::string(k.str()), s->get());
  return out;
}

std::map<std::string, std::string> parse_toml_headers(const toml::table& server) {
  return toml_string_entries(server.get("headers"));
}

std::optional<DetectedServer> toml_detected(const std::string& name, const toml::table& table) {
  const toml::node* kind_node = table.get("transport");
  if (kind_node == nullptr) kind_node = table.get("type");
  const toml::value<std::string>* kind_text = kind_node != nullptr ? kind_node->as_string() : nullptr;
  const std::string kind = kind_text != nullptr ? kind_text->get() : "stdio";
  DetectedServer server;
  server.name = name;
  server.connected = true;
  const toml::node* url = table.get("url");
  if (kind == "stdio") {
    const toml::node* command = table.get("command");
    if (command == nullptr || !command->is_string()) return std::nullopt;
    api::McpStdioTransport stdio{command->as_string()->get(), {}, toml_string_entries(table.get("env"))};
    if (const toml::node* args = table.get("args"); args != nullptr && args->is_array())
      for (const auto& a : *args->as_array())
        if (const auto* s = a.as_string()) stdio.args.push_back(s->get());
    server.transport = std::move(stdio);
  } else if (kind == "sse") {
    if (url == nullptr || !url->is_string()) return std::nullopt;
    server.transport = api::McpSseTransport{url->as_string()->get(), parse_toml_headers(table)};
  } else if (kind == "streamable-http" || kind == "http" || kind == "streamable_http") {
    if (url == nullptr || !url->is_string()) return std::nullopt;
    server.transport = api::McpHttpTransport{url->as_string()->get(), parse_toml_headers(table)};
  } else {
    return std::nullopt;
  }
  return server;
}

// The `mcp.servers` table, or none when either level is missing or not a table.
toml::table* toml_servers(toml::table& root) {
  toml::node* mcp = root.get("mcp");
  toml::table* mcp_table = mcp != nullptr ? mcp->as_table() : nullptr;
  if (mcp_table == nullptr) return nullptr;
  toml::node* servers = mcp_table->get("servers");
  return servers != nullptr ? servers->as_table() : nullptr;
}

boost::asio::awaitable<std::expected<toml::table, McpError>> read_toml(const fs::path& path) {
  auto text = co_await files::read_text(path);
  if (!text)
    co_return std::unexpected(McpError::agent_operation("failed to read " + path_text(path) + ": " + text.error().message()));
  co_return parse_toml(*text);
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON with comments

std::string strip_jsonc_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      out += c;
      ++i;
      while (i < text.size()) {
        const char s = text[i];
        if (s == '\\') {
          out += s;
          if (i + 1 < text.size()) out += text[i + 1];
          i += 2;
          continue;
        }
        out += s;
        ++i;
        if (s == '"') break;
      }
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const std::size_t end = text.find('\n', i + 2);
      i = end == std::string_view::npos ? text.size() : end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::expected<json, McpError> parse_jsonc(std::string_view text) {
  auto value = kalvex::from_json_text<json>(strip_jsonc_comments(text));
  if (!value) return std::unexpected(McpError::json(value.error().to_string()));
  return std::move(*value);
}

// ---------------------------------------------------------------------------
// OpenCode

std::optional<fs::path> OpencodeAdapter::config_file_path() {
  const auto dir = kalvexcore_runtime::cache::user_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "opencode" / "opencode.json";
}

McpAgentAdapter::Result<bool> OpencodeAdapter::is_installed() {
  const auto path = config_file_path();
  co_return path && files::exists(path->parent_path());
}

McpAgentAdapter::Result<std::vector<DetectedServer>> OpencodeAdapter::detect_existing() {
  const auto path = config_file_path();
  if (!path) co_return std::unexpected(McpError::agent_not_installed("opencode"));
  std::vector<DetectedServer> servers;
  if (!files::exists(*path)) co_return servers;
  auto root = co_await read_opencode(*path);
  if (!root) co_return std::unexpected(std::move(root.error()));
  const json* mcp = json_fields::member(*root, "mcp");
  if (mcp == nullptr) co_return servers;
  if (!mcp->is_object()) co_return std::unexpected(McpError::agent_operation("mcp field is not an object"));
  for (const auto& [name, entry] : mcp->items())
    if (auto server = opencode_detected(name, entry)) servers.push_back(std::move(*server));
  co_return servers;
}

McpAgentAdapter::Result<void> OpencodeAdapter::install_server(std::string name, McpServerTransport transport) {
  const auto path = config_file_path();
  if (!path) co_return std::unexpected(McpError::agent_not_installed("opencode"));
  json root = json::object();
  if (!files::exists(*path)) {
    if (auto made = co_await create_parent(*path); !made) co_return made;
  } else {
    auto read = co_await read_opencode(*path);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!read->is_object()) co_return std::unexpected(McpError::agent_operation("config root is not an object"));
    root = std::move(*read);
  }
  json& mcp = root["mcp"];
  if (mcp.is_null()) mcp = json::object();
  if (!mcp.is_object()) co_return std::unexpected(McpError::agent_operation("mcp field is not an object"));
  mcp[name] = opencode_entry(transport);
  co_return co_await write_config(*path, kalvex::dump_json(root, 2));
}

McpAgentAdapter::Result<void> OpencodeAdapter::remove_server(std::string name) {
  const auto path = config_file_path();
  if (!path) co_return std::unexpected(McpError::agent_not_installed("opencode"));
  if (!files::exists(*path)) co_return VoidResult{};
  auto root = co_await read_opencode(*path);
  if (!root) co_return std::unexpected(std::move(root.error()));
  if (!root->is_object()) co_return VoidResult{};
  auto mcp = root->find("mcp");
  if (mcp == root->end() || !mcp->is_object() || mcp->erase(name) == 0) co_return VoidResult{};
  co_return co_await write_config(*path, kalvex::dump_json(*root, 2));
}

// ---------------------------------------------------------------------------
// The built-in engine

McpAgentAdapter::Result<bool> KalvexngAdapter::is_installed() { co_return command_on_path("kalvexng"); }

McpAgentAdapter::Result<std::string> KalvexngAdapter::get_config_path() const {
  std::vector<std::string> first{"config", "path"};
  auto asked = co_await run_cli("kalvexng", std::move(first), limits_.list);
  if (asked) {
    const std::string_view path = kalvex::text::trim(asked->stdout_text);
    if (!path.empty()) co_return std::string(path);
  }
  // An engine without the subcommand (or one that printed nothing) has the
  // older flag.
  std::vector<std::string> second{"--config-path"};
  auto flagged = co_await run_cli_strict("kalvexng", std::move(second), limits_.list);
  if (!flagged) co_return std::unexpected(std::move(flagged.error()));
  const std::string_view path = kalvex::text::trim(*flagged);
  if (path.empty()) co_return std::unexpected(McpError::agent_operation("kalvexng config path returned empty output"));
  co_return std::string(path);
}

McpAgentAdapter::Result<std::string> KalvexngAdapter::installed_config_path() const {
  if (!command_on_path("kalvexng")) co_return std::unexpected(McpError::agent_not_installed("kalvexng"));
  co_return co_await get_config_path();
}

McpAgentAdapter::Result<std::vector<DetectedServer>> KalvexngAdapter::detect_existing() {
  auto path = co_await installed_config_path();
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::vector<DetectedServer> servers;
  if (!files::exists(*path)) co_return servers;
  auto root = co_await read_toml(*path);
  if (!root) co_return std::unexpected(std::move(root.error()));
  toml::table* entries = toml_servers(*root);
  if (entries == nullptr) co_return servers;
  for (const auto& [key, value] : *entries) {
    const toml::table* table = value.as_table();
    if (table == nullptr) continue;
    if (auto server = toml_detected(std::string(key.str()), *table)) servers.push_back(std::move(*server));
  }
  co_return servers;
}

McpAgentAdapter::Result<void> KalvexngAdapter::install_server(std::string name, McpServerTransport transport) {
  auto path_text_ = co_await installed_config_path();
  if (!path_text_) co_return std::unexpected(std::move(path_text_.error()));
  const fs::path path(*path_text_);
  toml::table root;
  if (!files::exists(path)) {
    if (auto made = co_await create_parent(path); !made) co_return made;
  } else {
    auto read = co_await read_toml(path);
    if (!read) co_return std::unexpected(std::move(read.error()));
    root = std::move(*read);
  }
  if (root.get("mcp") == nullptr) root.insert_or_assign("mcp", toml::table{});
  toml::table* mcp = root.get("mcp")->as_table();
  if (mcp == nullptr) co_return std::unexpected(McpError::agent_operation("mcp is not a table"));
  if (mcp->get("servers") == nullptr) mcp->insert_or_assign("servers", toml::table{});
  toml::table* servers = mcp->get("servers")->as_table();
  if (servers == nullptr) co_return std::unexpected(McpError::agent_operation("mcp.servers is not a table"));
  servers->insert_or_assign(name, transport_to_toml(transport));
  auto text = serialize_toml(root);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return co_await write_config(path, std::move(*text));
}

McpAgentAdapter::Result<void> KalvexngAdapter::remove_server(std::string name) {
  auto path_text_ = co_await installed_config_path();
  if (!path_text_) co_return std::unexpected(std::move(path_text_.error()));
  const fs::path path(*path_text_);
  if (!files::exists(path)) co_return VoidResult{};
  auto root = co_await read_toml(path);
  if (!root) co_return std::unexpected(std::move(root.error()));
  toml::table* servers = toml_servers(*root);
  if (servers == nullptr || servers->erase(name) == 0) co_return VoidResult{};
  auto text = serialize_toml(*root);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return co_await write_config(path, std::move(*text));
}

// ---------------------------------------------------------------------------
// The server's own records

McpAgentAdapter::Result<bool> KalvexcoreAdapter::is_installed() { co_return true; }

McpAgentAdapter::Result<std::vector<DetectedServer>> KalvexcoreAdapter::detect_existing() {
  auto rows = co_await repo_->list();
  if (!rows) co_return std::unexpected(McpError::database(rows.error()));
  std::vector<DetectedServer> servers;
  servers.reserve(rows->size());
  for (auto& row : *rows) {
    auto server = McpServer::from_row(std::move(row));
    if (!server) co_return std::unexpected(std::move(server.error()));
    servers.push_back(DetectedServer{std::move(server->name), std::nullopt, std::move(server->transport), true});
  }
  co_return servers;
}

McpAgentAdapter::Result<void> KalvexcoreAdapter::install_server(std::string, McpServerTransport) { co_return VoidResult{}; }

McpAgentAdapter::Result<void> KalvexcoreAdapter::remove_server(std::string) { co_return VoidResult{}; }

std::vector<std::shared_ptr<McpAgentAdapter>> default_adapters(std::shared_ptr<kalvex::db::IMcpServerRepository> repo,
                                                               CliLimits limits) {
  return {std::make_shared<ClaudeAdapter>(limits),    std::make_shared<GeminiAdapter>(limits),
          std::make_shared<QwenAdapter>(limits),      std::make_shared<CodexAdapter>(limits),
          std::make_shared<CodeBuddyAdapter>(limits), std::make_shared<OpencodeAdapter>(),
          std::make_shared<KalvexngAdapter>(limits),  std::make_shared<KalvexcoreAdapter>(std::move(repo))};
}

}  // namespace kalvexcore_mcp
