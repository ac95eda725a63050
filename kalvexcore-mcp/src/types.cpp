#include "kalvexcore-mcp/types.hpp"

#include <array>

#include "kalvexcore-ai-agent/factory/mcp_assembly.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_mcp {

using kalvex::json;
namespace api = kalvex::api;

namespace transport {

std::string_view type_name(const McpServerTransport& t) {
  switch (t.index()) {
    case 0: return "stdio";
    case 1: return "sse";
    default: return "http";
  }
}

std::expected<McpServerTransport, McpError> from_db(std::string_view transport_type, std::string_view transport_config) {
  auto config = kalvex::parse_json(transport_config);
  if (!config) return std::unexpected(McpError::json(config.error().to_string()));
  if (transport_type != "stdio" && transport_type != "sse" && transport_type != "http")
    return std::unexpected(McpError::invalid_transport("unknown transport type: " + std::string(transport_type)));
  // The agent factory reads the same columns for the sessions it builds; one
  // reader keeps the two views of a stored server equal.
  auto stored = kalvexcore_ai_agent::factory::read_stored_mcp_transport(transport_type, *config);
  if (!stored) return std::unexpected(McpError::invalid_transport(std::move(stored.error())));
  using Kind = kalvexcore_ai_agent::factory::StoredMcpTransport::Kind;
  switch (stored->kind) {
    case Kind::Stdio:
      return api::McpStdioTransport{std::move(stored->command), std::move(stored->args), std::move(stored->env)};
    case Kind::Sse: return api::McpSseTransport{std::move(stored->url), std::move(stored->headers)};
    default: return api::McpHttpTransport{std::move(stored->url), std::move(stored->headers)};
  }
}

std::expected<std::string, McpError> to_config_json(const McpServerTransport& t) {
  // json objects keep their keys sorted, and so do the maps they are built
  // from: one transport is always one text.
  json out = json::object();
  if (const auto* s = std::get_if<api::McpStdioTransport>(&t)) {
    out["command"] = s->command;
    out["args"] = s->args;
    out["env"] = json(s->env);
  } else {
    const auto put = [&](const auto& remote) {
      out["url"] = remote.url;
      out["headers"] = json(remote.headers);
    };
    if (const auto* sse = std::get_if<api::McpSseTransport>(&t)) {
      put(*sse);
    } else {
      put(std::get<api::McpHttpTransport>(t));
    }
  }
  return kalvex::dump_json(out);
}

}  // namespace transport

std::expected<McpServer, McpError> McpServer::from_row(kalvex::db::McpServerRow row) {
  auto transport = transport::from_db(row.transport_type, row.transport_config);
  if (!transport) return std::unexpected(std::move(transport.error()));
  McpServer s;
  if (row.tools && !row.tools->empty()) {
    auto tools = kalvex::from_json_text<std::vector<McpTool>>(*row.tools);
    if (!tools) return std::unexpected(McpError::json(tools.error().to_string()));
    s.tools = std::move(*tools);
  }
  const std::string& status = row.last_test_status;
  s.last_test_status = status == "connected" ? kalvex::McpServerStatus::Connected
                       : status == "error"   ? kalvex::McpServerStatus::Error
                       : status == "testing" ? kalvex::McpServerStatus::Testing
                                             : kalvex::McpServerStatus::Disconnected;
  s.id = std::move(row.id);
  s.name = std::move(row.name);
  s.description = std::move(row.description);
  s.enabled = row.enabled;
  s.transport = std::move(*transport);
  s.last_connected = row.last_connected;
  s.original_json = std::move(row.original_json);
  s.builtin = row.builtin;
  s.created_at = row.created_at;
  s.updated_at = row.updated_at;
  return s;
}

api::McpServerResponse McpServer::into_response() && {
  api::McpServerResponse r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.description = std::move(description);
  r.enabled = enabled;
  r.transport = std::move(transport);
  if (!tools.empty()) r.tools = std::move(tools);
  r.last_test_status = last_test_status;
  r.last_connected = last_connected;
  r.original_json = std::move(original_json);
  r.builtin = builtin;
  r.created_at = created_at;
  r.updated_at = updated_at;
  return r;
}

namespace {

constexpr std::array<std::string_view, 9> kLaunchers = {"uv",   "uvx",  "npx",    "pnpx",   "bunx",
                                                         "node", "deno", "python", "python3"};

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (kalvex::text::is_white_space(kalvex::text::next_code_point(s, i))) return true;
  }
  return false;
}

// The text up to the first white-space character.
std::string_view first_word(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (kalvex::text::is_white_space(kalvex::text::next_code_point(s, i))) return s.substr(0, at);
  }
  return s;
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<std::vector<std::string>, McpError> split_command_words(std::string_view text) {
  enum class Quote { None, Double, Single };
  std::vector<std::string> words;
  std::string word;
  Quote quote = Quote::None;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = kalvex::text::next_code_point(text, i);
    const std::string_view bytes = text.substr(at, i - at);
    if (quote == Quote::Single) {
      if (c == U'\'') {
        quote = Quote::None;
      } else {
        word += bytes;
      }
      continue;
    }
    if (c == U'\\') {
      // The next character whole, whatever it is; a trailing backslash is
      // dropped outside quotes and leaves a double quote open.
      if (i < text.size()) {
        const std::size_t from = i;
        kalvex::text::next_code_point(text, i);
        word += text.substr(from, i - from);
      }
      continue;
    }
    if (quote == Quote::Double) {
      if (c == U'"') {
        quote = Quote::None;
      } else {
        word += bytes;
      }
      continue;
    }
    if (kalvex::text::is_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else if (c == U'"') {
      quote = Quote::Double;
    } else if (c == U'\'') {
      quote = Quote::Single;
    } else {
      word += bytes;
    }
  }
  if (quote != Quote::None) return std::unexpected(McpError::invalid_transport("Unterminated quoted command string"));
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::expected<McpServerTransport, McpError> normalize_transport(McpServerTransport t) {
  auto* stdio = std::get_if<api::McpStdioTransport>(&t);
  if (stdio == nullptr || !stdio->args.empty()) return t;
  const std::string_view trimmed = kalvex::text::trim(stdio->command);
  if (trimmed.empty() || !has_white_space(trimmed)) return t;
  const std::string_view launcher = strip_quotes(first_word(trimmed));
  bool known = false;
  for (const auto name : kLaunchers) known = known || launcher == name;
  if (!known) return t;
  auto words = split_command_words(trimmed);
  if (!words) return std::unexpected(std::move(words.error()));
  if (words->size() < 2) return t;
  stdio->command = std::move(words->front());
  stdio->args.assign(std::make_move_iterator(words->begin() + 1), std::make_move_iterator(words->end()));
  return t;
}

}  // namespace kalvexcore_mcp
