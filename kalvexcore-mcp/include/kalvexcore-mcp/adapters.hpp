#pragma once
// The eight MCP agent adapters, in the order the sync service walks them:
// claude, gemini, qwen, codex and codebuddy drive their programs' "mcp"
// subcommands (codebuddy detects from its "mcp.json"); OpenCode edits its
// "opencode.json"; the built-in engine edits the TOML file that
// `kalvexng config path` names; the server's own adapter reports the stored
// records. Files of other programs are rewritten whole (keys sorted, comments
// lost) only when something changed, through a sibling renamed into place.
//
//   auto adapters = default_adapters(repo, CliLimits::from_env());
//
// Every adapter may be called from any thread; none takes a lock.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-db/repos/mcp_servers.hpp"
#include "kalvexcore-mcp/adapter.hpp"
#include "kalvexcore-mcp/cli_helpers.hpp"

namespace kalvexcore_mcp {

// What the command-line adapters share: is_installed asks the resolver for
// the program, and every other operation first requires it.
class CliAdapter : public McpAgentAdapter {
 public:
  Result<bool> is_installed() override;

 protected:
  CliAdapter(std::string command, CliLimits limits) : command_(std::move(command)), limits_(limits) {}
  // AgentNotInstalled with the program's name when the resolver lacks it.
  std::expected<void, McpError> require_installed() const;
  Result<CliOutput> run(std::vector<std::string> args, std::chrono::milliseconds limit) const;
  // An add or remove run: done once the program ended, whatever it printed.
  Result<void> run_edit(std::vector<std::string> args) const;
  // `<program> mcp list` read as the common check-mark listing.
  Result<std::vector<DetectedServer>> check_mark_listing() const;
  // The installation check, then remove_in_scopes with "removed" or "not found".
  Result<void> remove_everywhere(std::vector<std::vector<std::string>> commands) const;
  // Runs the removal commands in order until one's standard output, lower
  // case, holds "removed" (or "not found" when `not_found_ends`); whether one did.
  Result<bool> remove_in_scopes(const std::vector<std::vector<std::string>>& commands, bool not_found_ends) const;

  std::string command_;
  CliLimits limits_;
};

class ClaudeAdapter final : public CliAdapter {
 public:
  explicit ClaudeAdapter(CliLimits limits = {}) : CliAdapter("claude", limits) {}
  kalvex::McpSource source() const override { return kalvex::McpSource::Claude; }
  Result<std::vector<DetectedServer>> detect_existing() override;
  Result<void> install_server(std::string name, McpServerTransport transport) override;
  Result<void> remove_server(std::string name) override;
};

class GeminiAdapter final : public CliAdapter {
 public:
  explicit GeminiAdapter(CliLimits limits = {}) : CliAdapter("gemini", limits) {}
  kalvex::McpSource source() const override { return kalvex::McpSource::Gemini; }
  Result<std::vector<DetectedServer>> detect_existing() override;
  Result<void> install_server(std::string name, McpServerTransport transport) override;
  Result<void> remove_server(std::string name) override;
};

class QwenAdapter final : public CliAdapter {
 public:
  explicit QwenAdapter(CliLimits limits = {}) : CliAdapter("qwen", limits) {}
  kalvex::McpSource source() const override { return kalvex::McpSource::Qwen; }
  Result<std::vector<DetectedServer>> detect_existing() override;
  Result<void> install_server(std::string name, McpServerTransport transport) override;
  Result<void> remove_server(std::string name) override;
  // The last resort of remove_server: the member of "mcpServers" in
  // ~/.qwen/client_config.json.
  static Result<void> remove_from_config_file(std::string name);
};

class CodexAdapter final : public CliAdapter {
 public:
  explicit CodexAdapter(CliLimits limits = {}) : CliAdapter("codex", limits) {}
  kalvex::McpSource source() const override { return kalvex::McpSource::Codex; }
  Result<std::vector<DetectedServer>> detect_existing() override;
  Result<void> install_server(std::string name, McpServerTransport transport) override;
  Result<void> remove_server(std::string name) override;
};

class CodeBuddyAdapter final : public CliAdapter {
 public:
  explicit CodeBuddyAdapter(CliLimits limits = {}) : CliAdapter("codebuddy", limits) {}
  kalvex::McpSource source() const override { return kalvex::McpSource::Codebuddy; }
  Result<std::vector<DetectedServer>> detect_existing() override;
  Result<void> install_server(std::string name, McpServerTransport transport) override;
  Result<void> remove_server(std::string name) override;
  Result<void> install_via_add_json(std::string name, kalvex::json object) const;
};

class OpencodeAdapter final : public McpAgentAdapter {
 public:
  kalvex::McpSource source() const override { return kalvex::McpSource::Opencode; }
  // Whether the "opencode" configuration directory exists.
  Result<bool> is_installed() override;
  Result<std::vector<DetectedServer>> detect_existing() override;
  Result<void> install_server(std::string name, McpServerTransport transport) override;
  Result<void> remove_server(std::string name) override;
  // <per-user configuration directory>/opencode/opencode.json; none without a home.
  static std::optional<std::filesystem::path> config_file_path();
};

class KalvexngAdapter final : public McpAgentAdapter {
 public:
  explicit KalvexngAdapter(CliLimits limits = {}) : limits_(limits) {}
  kalvex::McpSource source() const override { return kalvex::McpSource::Kalvexng; }
  Result<bool> is_installed() override;
  Result<std::vector<DetectedServer>> detect_existing() override;
  Result<void> install_server(std::string name, McpServerTransport transport) override;
  Result<void> remove_server(std::string name) override;
  // What `kalvexng config path` prints, else `kalvexng --config-path`.
  Result<std::string> get_config_path() const;

 private:
  Result<std::string> installed_config_path() const;
  CliLimits limits_;
};

// The server's own records: every live one, connected; install and remove
// change nothing (the routes write the records themselves).
class KalvexcoreAdapter final : public McpAgentAdapter {
 public:
  explicit KalvexcoreAdapter(std::shared_ptr<kalvex::db::IMcpServerRepository> repo) : repo_(std::move(repo)) {}
  kalvex::McpSource source() const override { return kalvex::McpSource::Kalvexcore; }
  Result<bool> is_installed() override;
  Result<std::vector<DetectedServer>> detect_existing() override;
  Result<void> install_server(std::string name, McpServerTransport transport) override;
  Result<void> remove_server(std::string name) override;

 private:
  std::shared_ptr<kalvex::db::IMcpServerRepository> repo_;
};

// The eight adapters in their fixed order, the server's own last.
std::vector<std::shared_ptr<McpAgentAdapter>> default_adapters(std::shared_ptr<kalvex::db::IMcpServerRepository> repo,
                                                               CliLimits limits);

// The JSON that `claude mcp add-json` takes for a stdio server: compact,
// sorted, "args" always, "env" only when not empty.
std::string claude_stdio_json(const kalvex::api::McpStdioTransport& stdio);
// The JSON that `codebuddy mcp add-json` takes for a remote server.
kalvex::json codebuddy_http_json(std::string_view transport_type, std::string_view url,
                                 const std::map<std::string, std::string>& headers);

// JSON with // and /* */ comments: the comments go (strings are left whole),
// then the text is read as JSON (a trailing comma still fails). Json kind
// with the reader's message.
std::string strip_jsonc_comments(std::string_view text);
std::expected<kalvex::json, McpError> parse_jsonc(std::string_view text);

}  // namespace kalvexcore_mcp
