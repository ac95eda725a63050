#pragma once
// The conversation service: the object behind every conversation route and
// behind IM channels, scheduled jobs and teams. Copies are cheap and share
// everything that matters: the late-bound slots, the delete hooks and the
// runtime state live behind shared handles, so a collaborator set through
// one copy is seen by every copy made from the same construction.
//
// Each subsystem adds its operations in its own section below and its own
// source file (service_<area>.cpp).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/acp.hpp"
#include "api-types/agent_error.hpp"
#include "api-types/conversation.hpp"
#include "kalvexcore-ai-agent/active_lease.hpp"
#include "kalvexcore-ai-agent/availability_feedback.hpp"
#include "kalvexcore-ai-agent/runtime_token.hpp"
#include "kalvexcore-ai-agent/task_manager.hpp"
#include "kalvexcore-common/hooks.hpp"
#include "kalvexcore-conversation/assistant_dispatch.hpp"
#include "kalvexcore-conversation/assistant_snapshot.hpp"
#include "kalvexcore-conversation/conversation_locks.hpp"
#include "kalvexcore-conversation/error.hpp"
#include "kalvexcore-conversation/runtime_persistence.hpp"
#include "kalvexcore-conversation/runtime_state.hpp"
#include "kalvexcore-conversation/send.hpp"
#include "kalvexcore-conversation/service_ops.hpp"
#include "kalvexcore-conversation/skill_resolver.hpp"
#include "kalvexcore-db/agent_binding.hpp"
#include "kalvexcore-db/repos/acp_sessions.hpp"
#include "kalvexcore-db/repos/agent_metadata.hpp"
#include "kalvexcore-db/repos/assistants.hpp"
#include "kalvexcore-db/repos/conversations.hpp"
#include "kalvexcore-db/repos/mcp_servers.hpp"
#include "kalvexcore-db/repos/providers.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvexcore_conversation {

inline constexpr std::string_view kConversationListChangedEvent = "conversation.listChanged";

// A late-bound collaborator: set once during start-up, read by copying the
// handle under a short lock, never held across an await.
template <class T>
class Slot {
 public:
  // Const: the cell is shared, and setting is allowed on any copy.
  void set(std::shared_ptr<T> value) const {
    std::unique_lock lock(cell_->mu);
    cell_->value = std::move(value);
  }
  std::shared_ptr<T> get() const {
    std::shared_lock lock(cell_->mu);
    return cell_->value;
  }

 private:
  struct Cell {
    mutable std::shared_mutex mu;
    std::shared_ptr<T> value;
  };
  std::shared_ptr<Cell> cell_ = std::make_shared<Cell>();
};

// Internal turns (turn_orchestrator.hpp).
struct ConversationAgentTurnRequest;
struct ConversationAgentTurnOutcome;

class ConversationService {
 public:
  ConversationService(std::filesystem::path work_dir, std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster,
                      std::shared_ptr<SkillResolver> skill_resolver,
                      std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager,
                      std::shared_ptr<kalvex::db::IConversationRepository> conversation_repo,
                      std::shared_ptr<kalvex::db::IAgentMetadataRepository> agent_metadata_repo,
                      std::shared_ptr<kalvex::db::IAcpSessionRepository> acp_session_repo);

  // Builders, used before the service is shared.
  ConversationService with_runtime_state(std::shared_ptr<ConversationRuntimeStateService> state) &&;
  ConversationService with_runtime_helper_context(std::optional<std::string> helper_bin,
                                                  std::optional<std::string> base_url) &&;
  ConversationService with_runtime_token_service(std::shared_ptr<kalvexcore_ai_agent::RuntimeTokenService> tokens) &&;
  // The built-in engine's session store (its base directory): a deleted
  // conversation's saved session goes with it. Unset: nothing is removed.
  ConversationService with_engine_session_store(std::filesystem::path dir) &&;

  // Setters of the late-bound slots; every copy sees the value.
  void with_mcp_server_repo(std::shared_ptr<kalvex::db::IMcpServerRepository> repo) const;
  void with_provider_repo(std::shared_ptr<kalvex::db::IProviderRepository> repo) const;
  void with_assistant_definition_repo(std::shared_ptr<kalvex::db::IAssistantDefinitionRepository> repo) const;
  void with_assistant_state_repo(std::shared_ptr<kalvex::db::IAssistantOverlayRepository> repo) const;
  void with_assistant_preference_repo(std::shared_ptr<kalvex::db::IAssistantPreferenceRepository> repo) const;
  void with_assistant_dispatcher(std::shared_ptr<AssistantRuleDispatcher> dispatcher) const;
  void with_agent_availability_feedback(
      std::shared_ptr<kalvexcore_ai_agent::AgentAvailabilityFeedbackPort> port) const;
  void with_delete_hook(std::shared_ptr<kalvex::hooks::OnConversationDelete> hook) const;

  // Readers of the slots: null when never set.
  std::shared_ptr<kalvex::db::IMcpServerRepository> mcp_server_repo() const { return mcp_server_repo_.get(); }
  std::shared_ptr<kalvex::db::IProviderRepository> provider_repo() const { return provider_repo_.get(); }
  std::shared_ptr<kalvex::db::IAssistantDefinitionRepository> assistant_definition_repo() const {
    return assistant_definition_repo_.get();
  }
  std::shared_ptr<kalvex::db::IAssistantOverlayRepository> assistant_state_repo() const {
    return assistant_state_repo_.get();
  }
  std::shared_ptr<kalvex::db::IAssistantPreferenceRepository> assistant_preference_repo() const {
    return assistant_preference_repo_.get();
  }
  std::shared_ptr<AssistantRuleDispatcher> assistant_dispatcher() const { return assistant_dispatcher_.get(); }
  std::shared_ptr<kalvexcore_ai_agent::AgentAvailabilityFeedbackPort> agent_availability_feedback() const {
    return agent_availability_feedback_.get();
  }
  // A copy of the hook list at the time of the call.
  std::vector<std::shared_ptr<kalvex::hooks::OnConversationDelete>> delete_hooks() const;

  // Direct members.
  const std::filesystem::path& work_dir() const { return work_dir_; }
  const std::optional<std::string>& helper_bin() const { return helper_bin_; }
  const std::optional<std::string>& base_url() const { return base_url_; }
  const std::shared_ptr<kalvex::realtime::EventBroadcaster>& broadcaster() const { return broadcaster_; }
  const std::shared_ptr<SkillResolver>& skill_resolver() const { return skill_resolver_; }
  const std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager>& task_manager() const { return task_manager_; }
  const std::shared_ptr<ConversationRuntimeStateService>& runtime_state() const { return runtime_state_; }
  const std::shared_ptr<kalvex::db::IConversationRepository>& conversation_repo() const { return conversation_repo_; }
  const std::shared_ptr<kalvex::db::IAgentMetadataRepository>& agent_metadata_repo() const {
    return agent_metadata_repo_;
  }
  const std::shared_ptr<kalvex::db::IAcpSessionRepository>& acp_session_repo() const { return acp_session_repo_; }
  const std::shared_ptr<kalvexcore_ai_agent::RuntimeTokenService>& runtime_token_service() const {
    return runtime_token_service_;
  }

  // "conversation.listChanged" with {"action", "conversation_id", "source"};
  // action is "created", "updated" or "deleted". Never fails.
  void broadcast_list_changed(std::string_view conversation_id, std::string_view action,
                              std::optional<kalvex::ConversationSource> source) const;

  // ---- Turns and the stream relay (service_turn.cpp) ----

  // ---- Sending, tips, task options, ensure, cancel (service_send.cpp) ----

  // The process's activity leases (one registry, shared with the task table);
  // a private one when never set.
  ConversationService with_active_lease_registry(std::shared_ptr<kalvexcore_ai_agent::ActiveLeaseRegistry> leases) &&;
  ConversationService with_send_settings(SendSettings settings) &&;
  const std::shared_ptr<kalvexcore_ai_agent::ActiveLeaseRegistry>& active_leases() const { return active_leases_; }
  const SendSettings& send_settings() const { return send_settings_; }
  // The write policy over the shared runtime state.
  RuntimePersistenceCoordinator write_policy() const { return RuntimePersistenceCoordinator(runtime_state_); }

  // 8 lower-case hexadecimal characters; "turn_" and such an id.
  static std::string mint_msg_id();
  // Stores the row as it is (a plain insert) and, once stored, announces it on
  // "message.stream" with "replace" true. Nothing is announced on failure.
  boost::asio::awaitable<std::expected<void, ConversationError>> insert_raw_message(kalvex::db::MessageRow row) const;
  static std::string mint_turn_id();

  // Checks, claims the turn, stores and announces the message, builds the
  // task options and starts the turn in the background; answers at once.
  boost::asio::awaitable<std::expected<kalvex::api::SendMessageResponse, ConversationError>> send_message(
      std::string user_id, std::string conversation_id, kalvex::api::SendMessageRequest request,
      std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager) const;
  // As `send_message`, the user message stored under `message_id` (minted
  // afresh only if another message holds that id): when the conversation
  // holds a message of that id and text already, an earlier send of the same
  // request stored it and started its turn, so nothing is stored or started
  // and the answer is none. A sender that may repeat a request after a crash
  // (a chat update handed on again) names it by a stable id.
  boost::asio::awaitable<std::expected<std::optional<kalvex::api::SendMessageResponse>, ConversationError>>
  send_message_once(std::string user_id, std::string conversation_id, kalvex::api::SendMessageRequest request,
                    std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager,
                    std::string message_id) const;
  // What a named send found stored before, when it started no turn.
  struct StoredSend {
    enum class Kind {
      Running,      // a turn of the conversation runs now (the earlier send's, it may be)
      Answered,     // not given by a named send (kept for its callers' switches)
      Interrupted,  // the agent began on it: `answer` is what it stored; whether its turn ended (or a kill
                    // cut it short) is for the caller to know from what that turn recorded
    };
    Kind kind = Kind::Running;
    std::string answer;
  };
  using NamedSend = std::variant<kalvex::api::SendMessageResponse, StoredSend>;
  // As `send_message_once`; with `resume`, a message of that id and text stored
  // before is looked at: with nothing after it and no turn running (the
  // process ended between storing it and starting its turn) its turn starts
  // from the stored row, with no second insert and no second "user created",
  // unless the caller knows a turn began on it (`began_before`: then it is
  // Interrupted); otherwise what came of it is told. Without `resume` (a
  // first send under the id) nothing is looked up: a taken id only costs a
  // fresh one.
  // `before_turn` is awaited with the message's id right before its prompt
  // leaves the process (is written to the agent, or the engine's request
  // begins): whatever it records is there before the agent can have seen the
  // message, and a process killed before it never took the message for one
  // its agent saw. False: the prompt is withheld and the turn fails unsent.
  using BeforeTurn = std::function<boost::asio::awaitable<bool>(const std::string& message_id)>;
  boost::asio::awaitable<std::expected<NamedSend, ConversationError>> send_message_named(
      std::string user_id, std::string conversation_id, kalvex::api::SendMessageRequest request,
      std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager, std::string message_id, bool resume,
      bool began_before = false, BeforeTurn before_turn = {}) const;
  boost::asio::awaitable<kalvex::api::SendMessageResponse> send_message_response(std::string msg_id,
                                                                                 std::string turn_id,
                                                                                 std::string conversation_id) const;
  // From the service's own task table and the runtime state; never fails.
  boost::asio::awaitable<kalvex::api::ConversationRuntimeSummary> runtime_summary_for(
      std::string conversation_id) const;
  // Silent when the conversation was deleting at the release; otherwise marks
  // it finished and broadcasts "turn.completed" with runtime_summary_for's
  // summary. Never fails. `held`: the turn's closing text writes, stored in
  // the status's commit (or alone when no completion follows).
  boost::asio::awaitable<void> complete_released_turn(std::string conversation_id, std::string turn_id,
                                                      bool was_deleting,
                                                      std::vector<kalvex::db::MessageWrite> held = {}) const;

  // Stores a "tips" message and broadcasts it on "message.stream" when the
  // write policy allows SendFailureTip. Never fails.
  boost::asio::awaitable<void> persist_and_broadcast_send_failure_tip(std::string conversation_id,
                                                                      std::string turn_id,
                                                                      kalvex::api::AgentStreamErrorData failure,
                                                                      std::optional<std::string> code) const;
  // The storing half: the stored row, or none when refused or failed.
  boost::asio::awaitable<std::optional<kalvex::db::MessageRow>> persist_send_failure_tip(
      std::string conversation_id, const kalvex::api::AgentStreamErrorData& failure,
      std::optional<std::string> code) const;

  // Task options from the row alone (plus the ACP session reads).
  boost::asio::awaitable<std::expected<kalvexcore_ai_agent::BuildTaskOptions, ConversationError>> build_task_options(
      kalvex::db::ConversationRow row) const;
  // The KALVEX_* variables (a runtime token only for team members) and the
  // capability version.
  void apply_conversation_runtime_context(kalvexcore_ai_agent::BuildTaskOptions& options, const std::string& user_id,
                                          const std::string& conversation_id) const;
  // The live agent, or ActiveAgentNotFound; never builds.
  std::expected<kalvexcore_ai_agent::AgentInstance, ConversationError> task(const std::string& conversation_id) const;

  struct EnsuredAgent {
    kalvexcore_ai_agent::AgentInstance agent;
    bool newly_built = false;
  };
  // The running agent, or one built now (skills linked first, the resolved
  // workspace recorded after). `phase` only labels the log events.
  boost::asio::awaitable<std::expected<EnsuredAgent, ConversationError>> ensure_runtime_agent(
      std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager, std::string user_id,
      std::string conversation_id, std::string phase) const;
  boost::asio::awaitable<std::expected<void, ConversationError>> warmup(
      std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager, std::string user_id,
      std::string conversation_id) const;
  boost::asio::awaitable<std::expected<kalvex::api::EnsureConversationRuntimeResponse, ConversationError>>
  ensure_runtime(std::string user_id, std::string conversation_id) const;
  boost::asio::awaitable<std::expected<void, ConversationError>> renew_active_lease(std::string conversation_id,
                                                                                    std::string user_id) const;

  // One whole turn for an internal caller (scheduled jobs, teams), awaited
  // in the caller's task; Busy comes back unchanged when another turn runs.
  boost::asio::awaitable<std::expected<ConversationAgentTurnOutcome, ConversationError>> run_agent_turn(
      ConversationAgentTurnRequest request) const;

  // Cancels the named turn when it is the active one; ACP agents get a
  // watchdog that kills a turn still cancelling after the grace period.
  boost::asio::awaitable<std::expected<kalvex::api::ConversationRuntimeSummary, ConversationError>> cancel(
      std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager, std::string user_id,
      std::string conversation_id, std::string turn_id) const;

  // ---- Creation and assistant snapshots (service_create.cpp) ----

  // A new conversation of the user: agent type, assistant snapshot, extra
  // document, workspace, skill and MCP snapshots, the rows that belong to it
  // and "conversation.listChanged" "created". A failure after the row was
  // stored removes what was stored.
  boost::asio::awaitable<std::expected<kalvex::api::ConversationResponse, ConversationError>> create(
      std::string user_id, kalvex::api::CreateConversationRequest request) const;
  // None when the assistant is unknown (or soft-deleted) or the assistant
  // repositories are not wired. Reads only; `extra` lends its
  // "preset_context"/"preset_rules" as the fallback rules text.
  boost::asio::awaitable<std::expected<std::optional<AssistantSnapshot>, ConversationError>>
  resolve_assistant_snapshot(std::string assistant_id, std::optional<std::string> locale,
                             AssistantConversationOverrides overrides, kalvex::json extra) const;
  // The agent_metadata row an agent id (or back end, or agent type) names.
  boost::asio::awaitable<std::expected<std::optional<kalvex::db::AgentBindingResolution>, ConversationError>>
  resolve_assistant_agent_binding(std::string agent_id) const;
  // Fills response.assistant from the conversation's snapshot row and the
  // current definition; unchanged when it has one already or has no row.
  // `response` must outlive the call.
  boost::asio::awaitable<std::expected<void, ConversationError>> attach_assistant_identity(
      kalvex::api::ConversationResponse& response) const;
  // The acp_session row of a new ACP conversation, with the start mode and
  // model of the extra seeded into its runtime state.
  boost::asio::awaitable<std::expected<void, ConversationError>> create_acp_session_row(
      std::string conversation_id, std::optional<AssistantSnapshot> snapshot, kalvex::json extra) const;
  // The assistant's last-used values after a creation from it ("auto" modes
  // take the snapshot's values). Success without a preference repository.
  boost::asio::awaitable<std::expected<void, ConversationError>> persist_assistant_preferences_from_snapshot(
      AssistantSnapshot snapshot) const;
  // Runtime changes of model, permission or thought level (absent: keep).
  // The snapshot row's resolved values follow them; call this first.
  boost::asio::awaitable<std::expected<void, ConversationError>> persist_runtime_assistant_snapshot(
      std::string conversation_id, std::optional<std::string> model_id, std::optional<std::string> permission,
      std::optional<std::string> thought_level) const;
  // ... then the assistant's preference row, for settings whose mode is "auto".
  boost::asio::awaitable<std::expected<void, ConversationError>> persist_runtime_assistant_preferences(
      std::string conversation_id, std::optional<std::string> model_id, std::optional<std::string> permission,
      std::optional<std::string> thought_level) const;
  // The source of new conversation ids (8 hex digits by default); tests
  // replace it to force collisions.
  ConversationService with_conversation_id_source(std::function<std::string()> source) &&;

  // ---- Configuration, workspaces, error recovery (service_ops.cpp) ----

  // Held by every operation that reads, changes and writes the conversation's
  // extra JSON, across its read and its write.
  boost::asio::awaitable<ConversationLocks::Guard> lock_extra(std::string conversation_id) const;
  // Another service of the same process (the scheduled jobs' own) shares
  // the application service's lock table: both write the same extras.
  ConversationService with_extra_locks(std::shared_ptr<ConversationLocks> locks) &&;
  const std::shared_ptr<ConversationLocks>& extra_locks() const { return extra_locks_; }

  // Creates <dated parent>/team-temp-<team id> (an existing one is fine).
  std::expected<std::string, ConversationError> create_team_temp_workspace(std::string_view team_id) const;
  // auto_provisioned_workspace_to_delete with this service's work directory.
  std::optional<std::filesystem::path> auto_workspace_to_delete_for_row(const kalvex::db::ConversationRow& row,
                                                                        std::string_view conversation_id) const;
  // Stores the workspace the running agent reports under "workspace" when it
  // differs from the one the agent was built with and the write policy
  // allows a ResolvedWorkspace write.
  boost::asio::awaitable<std::expected<void, ConversationError>> maybe_persist_workspace(
      std::string conversation_id, std::string known_workspace, std::string resolved_workspace) const;
  // Links the conversation's skills into the agent's native skill
  // directories of its workspace and, for "openclaw" agents in their auto
  // workspace, writes the managed block of ".claude/CLAUDE.md". Never fails.
  boost::asio::awaitable<void> ensure_workspace_skill_links(kalvex::db::ConversationRow conversation,
                                                            kalvexcore_ai_agent::BuildTaskOptions options) const;

  // Merges a patch into the stored extra, writes it, then carries a changed
  // model selection over to the live agent. `user_id`: the acting user, none
  // for internal callers.
  boost::asio::awaitable<std::expected<void, ConversationError>> update_extra(std::string conversation_id,
                                                                              std::optional<std::string> user_id,
                                                                              kalvex::json patch) const;
  // Carries a stored model selection change over to the live agent; fails
  // only for a provider switch whose rebuild was refused (the previous extra
  // is put back).
  boost::asio::awaitable<std::expected<void, ConversationError>> apply_live_selection_change(
      std::string conversation_id, std::string owner_id, ExtraModelSelectionChange change) const;
  // Kills the live agent, forgets the ACP session id and builds the agent
  // again from the stored row.
  boost::asio::awaitable<std::expected<void, ConversationError>> recycle_engine_for_switch(
      std::string conversation_id) const;
  // Changes one session option of the conversation's agent (starting it when
  // needed) and waits for the agent to confirm it.
  boost::asio::awaitable<std::expected<kalvex::api::SetConfigOptionResponse, ConversationError>> set_config_option(
      std::string conversation_id, std::string user_id, std::string option_id, std::string value) const;
  static bool is_model_catalog_rejection(std::string_view text);
  // The live agent's options, or one "model" option made from the stored
  // extra when no agent runs.
  boost::asio::awaitable<std::expected<std::vector<kalvex::api::AcpConfigOptionDto>, ConversationError>>
  get_config_options(std::string conversation_id) const;
  // Stores the mode as the ACP runtime state's current mode and its "mode"
  // selection; the live agent is not told.
  boost::asio::awaitable<std::expected<void, ConversationError>> save_acp_runtime_mode(std::string conversation_id,
                                                                                       std::string mode) const;

  // After an ACP turn ended with a terminal error: kills and removes the
  // agent; after a model-not-found error also clears both stored models.
  // Never fails.
  boost::asio::awaitable<void> evict_acp_task_after_terminal_error(
      std::string conversation_id, kalvex::AgentType agent_type,
      std::optional<kalvex::api::AgentStreamErrorData> terminal_error,
      std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager) const;
  boost::asio::awaitable<void> clear_persisted_acp_model_after_model_not_found(
      std::string conversation_id, std::optional<kalvex::api::AgentErrorCode> error_code) const;
  boost::asio::awaitable<void> clear_conversation_model_seed_after_model_not_found(
      std::string conversation_id, std::optional<kalvex::api::AgentErrorCode> error_code) const;

  // ---- HTTP-facing operations: get, list, update, delete (service_api.cpp) ----

  template <class T>
  using HttpResult = boost::asio::awaitable<std::expected<T, ConversationError>>;

  // The row when it exists and belongs to the user; NotFound with the id
  // otherwise (another user's row looks missing).
  HttpResult<kalvex::db::ConversationRow> owned_conversation(std::string user_id, std::string conversation_id) const;
  // One page of the user's conversations, newest activity first; rows that
  // do not read are left out (and still counted).
  HttpResult<kalvex::api::ConversationPage> list(std::string user_id, kalvex::api::ListConversationsQuery query) const;
  // One conversation with its runtime summary.
  HttpResult<kalvex::api::ConversationResponse> get(std::string user_id, std::string conversation_id) const;
  // The user's other conversations in the same workspace.
  HttpResult<std::vector<kalvex::api::ConversationResponse>> list_associated(std::string user_id,
                                                                         std::string conversation_id) const;
  // The user's conversations whose extra names the scheduled job ("cron_job_id"
  // or "cronJobId"), most recently updated first, each with its assistant
  // identity; the first failure fails the whole list.
  HttpResult<std::vector<kalvex::api::ConversationResponse>> list_by_cron_job(std::string user_id,
                                                                          std::string job_id) const;
  // Brings an older stored extra up to date (skill lists, the job id alias)
  // and stores it once, only while the stored text is still the one read.
  // Never fails.
  boost::asio::awaitable<void> backfill_extra_inplace(const kalvex::db::ConversationRow& row,
                                                      kalvex::json& extra) const;
  HttpResult<kalvex::api::ConversationResponse> update(std::string user_id, std::string conversation_id,
                                                    kalvex::api::UpdateConversationRequest request) const;
  // Removes the messages and artifacts; the status goes back to "pending".
  HttpResult<void> reset(std::string user_id, std::string conversation_id) const;
  // Runs the delete hooks, removes the row, its ACP session row and its auto
  // workspace, and announces "deleted".
  HttpResult<void> delete_conversation(std::string user_id, std::string conversation_id) const;
  HttpResult<kalvex::api::MessageSearchPage> search_messages(std::string user_id,
                                                          kalvex::api::SearchMessagesQuery query) const;
  HttpResult<kalvex::api::MessageListResponse> list_messages(std::string user_id, std::string conversation_id,
                                                          kalvex::api::ListMessagesQuery query) const;
  HttpResult<kalvex::api::MessageResponse> get_message(std::string user_id, std::string conversation_id,
                                                    std::string message_id) const;
  // Stored artifacts and those of legacy trigger messages, oldest first.
  HttpResult<std::vector<kalvex::api::ConversationArtifactResponse>> list_artifacts(
      std::string user_id, std::string conversation_id) const;
  // Sets the status and announces "conversation.artifact".
  HttpResult<kalvex::api::ConversationArtifactResponse> update_artifact(
      std::string user_id, std::string conversation_id, std::string artifact_id,
      kalvex::api::UpdateConversationArtifactRequest request) const;
  // One directory level inside the conversation's workspace, directories
  // first; a path may not climb out of the workspace (links inside it may).
  HttpResult<std::vector<kalvex::api::WorkspaceEntry>> browse_workspace(std::string user_id,
                                                                        std::string conversation_id,
                                                                        kalvex::api::WorkspaceBrowseQuery query) const;

  // ---- Live agent questions: usage, slash commands, side question (service_live.cpp) ----

  // The user's conversation row; a database failure is an internal error
  // "Failed to load conversation: ..." and another user's row looks missing.
  HttpResult<kalvex::db::ConversationRow> load_owned_conversation(std::string user_id,
                                                                  std::string conversation_id) const;
  // Each checks the owner, then asks the conversation's live agent; none of
  // them builds or wakes an agent (ActiveAgentNotFound when none runs), and
  // none writes or publishes anything.
  // The agent's last usage report with snake_case keys; null before the
  // first report and for the built-in engine.
  HttpResult<kalvex::json> get_usage(std::string user_id, std::string conversation_id) const;
  // The agent's commands, then one "built-in assistant skill" item per
  // injected skill no command already names.
  HttpResult<std::vector<kalvex::api::SlashCommandItem>> get_slash_commands(std::string user_id,
                                                                            std::string conversation_id) const;
  HttpResult<kalvex::api::SideQuestionResponse> handle_side_question(std::string user_id,
                                                                     std::string conversation_id,
                                                                     std::string question) const;
  // The strings of at least one byte in the top-level "skills" array of a
  // stored extra, in order; an extra that is not JSON is an internal error.
  static std::expected<std::vector<std::string>, ConversationError> injected_skill_names(std::string_view extra);

 private:
  std::string next_conversation_id() const;

  std::filesystem::path work_dir_;
  std::optional<std::filesystem::path> engine_session_store_;
  std::optional<std::string> helper_bin_;
  std::optional<std::string> base_url_;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster_;
  std::shared_ptr<SkillResolver> skill_resolver_;
  std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager_;
  struct DeleteHooks {
    mutable std::shared_mutex mu;
    std::vector<std::shared_ptr<kalvex::hooks::OnConversationDelete>> hooks;
  };
  std::shared_ptr<DeleteHooks> delete_hooks_ = std::make_shared<DeleteHooks>();
  Slot<kalvex::db::IMcpServerRepository> mcp_server_repo_;
  Slot<kalvex::db::IProviderRepository> provider_repo_;
  Slot<kalvex::db::IAssistantDefinitionRepository> assistant_definition_repo_;
  Slot<kalvex::db::IAssistantOverlayRepository> assistant_state_repo_;
  Slot<kalvex::db::IAssistantPreferenceRepository> assistant_preference_repo_;
  Slot<AssistantRuleDispatcher> assistant_dispatcher_;
  Slot<kalvexcore_ai_agent::AgentAvailabilityFeedbackPort> agent_availability_feedback_;
  std::shared_ptr<ConversationRuntimeStateService> runtime_state_;
  std::shared_ptr<kalvex::db::IConversationRepository> conversation_repo_;
  std::shared_ptr<kalvex::db::IAgentMetadataRepository> agent_metadata_repo_;
  std::shared_ptr<kalvex::db::IAcpSessionRepository> acp_session_repo_;
  std::shared_ptr<kalvexcore_ai_agent::RuntimeTokenService> runtime_token_service_;
  std::shared_ptr<ConversationLocks> extra_locks_ = std::make_shared<ConversationLocks>();
  std::function<std::string()> conversation_id_source_;
  // Sending (service_send.cpp).
  std::shared_ptr<kalvexcore_ai_agent::ActiveLeaseRegistry> active_leases_ =
      std::make_shared<kalvexcore_ai_agent::ActiveLeaseRegistry>();
  SendSettings send_settings_;
};

}  // namespace kalvexcore_conversation
