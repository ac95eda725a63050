#pragma once
// KalvexngAgentManager: the conversation agent of the built-in engine. One
// per conversation, held by the task table inside an AgentInstance. It owns
// the engine (behind an async mutex, held for a whole turn), the event hub,
// the approval manager shared with the engine's tool rounds, and the pending
// confirmations.
//
//   auto agent = co_await KalvexngAgentManager::create(conversation_id, workspace, std::move(config), session);
//   co_await (*agent)->send_message(data);     // "start", "content"..., one "finish" or "error"
//
// Stops are latched per turn: a cancel that lands while the turn still waits
// for the engine ends that turn without running the engine; a stop during the
// run cancels the engine's coroutine (provider stream, tool commands, approval
// wait, MCP calls).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api-types/acp.hpp"
#include "api-types/agent_build_extra.hpp"
#include "kalvex-agent/session.hpp"
#include "kalvex-config/compat.hpp"
#include "kalvex-config/config.hpp"
#include "kalvex-types/message.hpp"
#include "kalvexcore-ai-agent/agent_command.hpp"
#include "kalvexcore-ai-agent/agent_task.hpp"

namespace kalvexcore_ai_agent::kalvexng {

// Everything the factory resolved for one engine agent.
struct KalvexngResolvedConfig {
  std::string conversation_id;
  std::string provider_id;  // the server's provider record
  std::string provider;     // the engine provider: "openai", "anthropic", "bedrock", "vertex"
  std::string api_key;      // secret: never logged or dumped
  std::string model;
  std::optional<std::string> base_url;
  std::optional<std::string> max_tokens_field;
  std::optional<std::string> api_path;
  std::optional<kalvex_config::OpenAiApiMode> openai_api_mode;
  std::optional<std::string> system_prompt;
  std::optional<std::uint64_t> max_turns;
  std::optional<std::uint64_t> max_tool_call_malformed_turns;
  std::optional<std::uint64_t> max_tool_call_failure_turns;
  std::vector<std::string> skills;
  std::optional<std::string> session_mode;
  std::vector<EnvVar> env;  // the engine's processes; values may be secrets
  std::filesystem::path session_dir;
  std::optional<std::filesystem::path> prompt_dump_dir;
  std::optional<kalvex_config::BedrockConfig> bedrock;
  std::map<std::string, kalvex_config::McpServerConfig> mcp_servers;
};

// What the final-input dump of a turn reads; present with a dump directory.
struct KalvexngFinalInputDumpContext {
  std::filesystem::path dump_dir;
  std::string provider;
  std::string model;
  std::optional<std::string> base_url;
  std::optional<std::string> session_mode;
  std::optional<std::string> system_prompt;
  std::vector<std::string> skills;
  std::vector<EnvVar> runtime_env;
  std::map<std::string, kalvex_config::McpServerConfig> mcp_servers;
};

// "Config resolve failed: ..." as an Internal error; the output-token rules
// of the resolved provider's defaults replace the configured ones.
AgentResult<kalvex_config::Config> resolve_kalvex_config(const kalvex_config::CliArgs& args);

// The mode texts: exactly "yolo" and "auto_edit", anything else "default".
kalvex::api::AcpConfigSelectOptionDto kalvexng_mode_select_option(std::string value, std::string name);

// The turn's final input dump: values of the runtime environment and of the
// MCP servers' env and headers are masked, names kept.
kalvex::json final_input_resolved_context(const KalvexngFinalInputDumpContext& context, const std::string& workspace);

class KalvexngAgentManager final : public IKalvexngAgentTask {
 public:
  struct State;

  static boost::asio::awaitable<AgentResult<std::shared_ptr<KalvexngAgentManager>>> create(
      std::string conversation_id, std::string workspace, KalvexngResolvedConfig config,
      std::optional<kalvex_agent::Session> resume);

  explicit KalvexngAgentManager(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~KalvexngAgentManager() override;

  boost::asio::awaitable<std::expected<void, protocol::AgentSendError>> send_message(SendMessageData data) override;
  std::int64_t last_activity_at() const override;
  AgentResult<> kill(std::optional<kalvex::AgentKillReason> reason) override;
  boost::asio::awaitable<AgentResult<>> cancel() override;
  std::optional<kalvex::ConversationStatus> status() const override;
  EventReceiver subscribe() const override;
  kalvex::AgentType agent_type() const override { return kalvex::AgentType::Kalvexng; }
  std::string workspace() const override;

  boost::asio::awaitable<void> kill_and_wait(std::optional<kalvex::AgentKillReason> reason) override;
  std::vector<kalvex::Confirmation> get_confirmations() const override;
  // Only the offered "proceed_once" and "proceed_always" approve; any other
  // answer, or none, denies.
  boost::asio::awaitable<AgentResult<>> confirm(std::string msg_id, std::string call_id, kalvex::json data,
                                                bool always_allow) override;
  const std::string& conversation_id() const override;
  std::string provider_id() const override;
  std::string current_mode() const override;
  void set_mode(const std::string& mode) override;
  bool is_auto_approved(const std::string& approval_key) const override;

  // True when a turn was running; clears the pending confirmations and
  // stops every turn in progress, also one still waiting for the engine.
  bool request_stop(std::optional<kalvex::AgentKillReason> reason, std::string_view operation);
  // Exactly one entry: the "mode" option.
  boost::asio::awaitable<std::vector<kalvex::api::AcpConfigOptionDto>> config_options() const;
  std::vector<kalvex::api::SlashCommandItem> slash_commands() const override;
  const std::string& model() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kalvexcore_ai_agent::kalvexng
