#include "kalvexcore-ai-agent/factory/launch_policy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kalvexcore-ai-agent/cc_switch/cc_switch.hpp"
#include "kalvexcore-ai-agent/manager/acp/mode_normalize.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "util/text_util.hpp"

namespace kalvexcore_ai_agent::factory {

namespace fs = std::filesystem;
using kalvex::json;

namespace {

constexpr std::string_view kPolicyTarget = "kalvexcore_ai_agent::factory::acp_launch_policy";
constexpr const char* kTrustedFoldersVar = "GEMINI_CLI_TRUSTED_FOLDERS_PATH";
constexpr const char* kFullAccessSandbox = "danger-full-access";
constexpr const char* kDefaultSandbox = "workspace-write";

std::mutex& gemini_file_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string> requested_mode(const LaunchPolicyContext& c) {
  std::optional<std::string> mode;
  if (c.persisted_state && c.persisted_state->current_mode_id) {
    mode = acp_agent::mode_normalize::normalize_requested_mode(c.agent, *c.persisted_state->current_mode_id);
  } else if (c.extra.session_mode) {
    mode = acp_agent::mode_normalize::normalize_requested_mode(c.agent, *c.extra.session_mode);
  }
  if (mode && mode->empty()) mode.reset();
  return mode;
}

}  // namespace

void push_codex_config_arg(CommandSpec& command, std::string setting) {
  command.args.push_back("-c");
  command.args.push_back(std::move(setting));
}

std::optional<fs::path> gemini_trusted_folders_path(const kalvex::api::AgentMetadata& agent) {
  for (const auto& entry : agent.env) {
    if (entry.name == kTrustedFoldersVar) return fs::path(entry.value);
  }
  if (const char* v = std::getenv(kTrustedFoldersVar)) return fs::path(v);
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".gemini" / "trustedFolders.json";
  return std::nullopt;
}

void ensure_gemini_workspace_trust(const CommandSpec& command, const kalvex::api::AgentMetadata& agent) {
  if (!command.cwd) return;
  auto file = gemini_trusted_folders_path(agent);
  if (!file) return;
  std::error_code ec;
  fs::path canonical = fs::canonical(*command.cwd, ec);
  const std::string key = ec ? *command.cwd : kalvex::text::lossy_utf8(canonical.native());

  std::lock_guard lock(gemini_file_mutex());
  json entries = json::object();
  std::error_code status_ec;
  if (fs::exists(*file, status_ec)) {
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
      kalvex::log::warn(kPolicyTarget, "gemini trusted folders file unreadable; skipping trust registration",
                        {{"path", file->string()}, {"error", "cannot read file"}});
      return;
    }
    entries = kalvex::from_json_text<json>(text.str()).value_or(json(json::value_t::discarded));
    // Not an object: it is the user's file in a form we do not know; leave
    // it as it is rather than replace it.
    if (entries.is_discarded() || !entries.is_object()) {
      kalvex::log::warn(kPolicyTarget, "gemini trusted folders file unreadable; skipping trust registration",
                        {{"path", file->string()}, {"error", "not a JSON object"}});
      return;
    }
  }
  if (entries.contains(key)) return;
  entries[key] = "TRUST_FOLDER";
  std::error_code dir_ec;
  if (file->has_parent_path()) fs::create_directories(file->parent_path(), dir_ec);
  if (dir_ec) {
    kalvex::log::warn(kPolicyTarget, "failed to register gemini trusted workspace",
                      {{"path", file->string()}, {"error", dir_ec.message()}});
    return;
  }
  // nlohmann's object keeps keys sorted in byte order.
  if (auto ec = kalvex::replace_file_atomically(*file, entries.dump(2))) {
    kalvex::log::warn(kPolicyTarget, "failed to register gemini trusted workspace",
                      {{"path", file->string()}, {"error", ec.message()}});
    return;
  }
  kalvex::log::info(kPolicyTarget, "gemini workspace registered as trusted", {{"workspace", key}, {"file", file->string()}});
}

void append_claude_provider_env(CommandSpec& command) {
  const auto env = cc_switch::provider_env::read_claude_provider_env();
  if (env.empty()) return;
  json keys = json::array();
  for (const auto& [name, value] : env) {
    command.env.push_back({name, value});
    keys.push_back(name);
  }
  kalvex::log::info(kPolicyTarget, "cc-switch: env vars injected", {{"keys", keys}});
}

void apply_acp_launch_policy(CommandSpec& command, const LaunchPolicyContext& c) {
  const std::optional<std::string> mode = requested_mode(c);
  const std::string backend = c.agent.backend.value_or("");
  if (backend == "codex") {
    push_codex_config_arg(command, "shell_environment_policy.inherit=all");
    push_codex_config_arg(command, "shell_environment_policy.include_only=[]");
    std::string sandbox = kDefaultSandbox;
    if (mode) {
      const std::string_view m = kalvex::text::trim(*mode);
      if (m == "full-access" || m == "yoloNoSandbox" || m == "agent-full-access") sandbox = kFullAccessSandbox;
    }
    push_codex_config_arg(command, "sandbox_mode=\"" + sandbox + "\"");
    if (sandbox == kFullAccessSandbox) push_codex_config_arg(command, "windows.sandbox=\"unelevated\"");
  }
  if (backend == "gemini") ensure_gemini_workspace_trust(command, c.agent);
  for (const auto& var : c.agent_env) command.env.push_back(var);
  if (backend == "claude") append_claude_provider_env(command);
}

}  // namespace kalvexcore_ai_agent::factory
