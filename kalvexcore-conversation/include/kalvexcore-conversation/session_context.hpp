#pragma once
// The session context: what an agent back end needs to start or resume the
// agent of one conversation, derived from stored data only (the conversation
// row and its extra document, the acp_session row and its stored runtime
// state, the team binding in the extra). SessionContextBuilder runs the steps
// in order; the free functions are the steps, also used on their own by the
// creation and workspace code.
//
// Nothing here writes to the database. The one side effect is the creation
// of a conversation's auto workspace directory
// (<work dir>/conversations/YYYY/MM/DD/<label>-temp-<id>).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/agent_build_extra.hpp"
#include "api-types/team_mcp.hpp"
#include "kalvexcore-ai-agent/types.hpp"
#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/error.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/types.hpp"
#include "kalvexcore-conversation/error.hpp"
#include "kalvexcore-db/models/conversations.hpp"
#include "kalvexcore-db/repos/acp_sessions.hpp"
#include "kalvexcore-db/repos/agent_metadata.hpp"

namespace kalvexcore_conversation {

inline constexpr std::string_view kSessionContextTarget = "kalvexcore_conversation::session_context";
inline constexpr std::string_view kFeedbackDiagnosticsTarget = "kalvexcore_feedback_diagnostics";
inline constexpr std::string_view kDeprecatedRuntimeMessage =
    "This historical conversation can no longer be continued. Please start a new conversation.";

// ---- Auto workspace names -------------------------------------------------

// The directory label of a conversation: for "acp" the backend when it is a
// non-empty JSON string, else "acp"; every other type its wire name. The
// result is one safe path component: "/", "\" and NUL become "_", and a
// label of "." or ".." becomes "acp".
std::string conversation_label(kalvex::AgentType type, const kalvex::json& backend);
// <base>/conversations/YYYY/MM/DD of today's local date. Creates nothing.
std::filesystem::path auto_workspace_parent(const std::filesystem::path& base);
// auto_workspace_parent(base) / "<label>-temp-<conversation id>". Creates nothing.
std::filesystem::path expected_auto_workspace_path(const std::filesystem::path& base,
                                                   std::string_view conversation_id, kalvex::AgentType type,
                                                   const kalvex::json& backend);
// Component by component, so repeated or trailing separators do not matter.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// ---- Steps of the session context ----------------------------------------

namespace session_context {

// "__provider__:P:M" -> "M" when M is not empty; anything else unchanged.
std::string strip_provider_prefix(std::string model_id);

// The two build-extra readers: an object (unknown keys skipped) or an array
// of the fields in declaration order; anything else fails with "invalid type:
// <found>, expected struct <Name>".
std::expected<kalvex::api::AcpBuildExtra, kalvex::JsonReadError> read_acp_build_extra(const kalvex::json& extra);
std::expected<kalvex::api::KalvexngBuildExtra, kalvex::JsonReadError> read_kalvexng_build_extra(
    const kalvex::json& extra);

// Only "acp" and "kalvexng" may run: Archived otherwise.
std::expected<void, ConversationError> reject_deprecated_runtime_kind(const kalvex::db::ConversationRow& row,
                                                                      kalvex::AgentType type);
// Any JSON value; Internal "Invalid extra JSON: {}".
std::expected<kalvex::json, ConversationError> parse_extra(const kalvex::db::ConversationRow& row);
// The texts of an array of texts; none for anything else (null included).
std::optional<std::vector<std::string>> parse_string_array(const kalvex::json* value);
// cron_job_id absent and "cronJobId" a non-empty text: takes it.
void normalize_cron_alias(const kalvex::db::ConversationRow& row, const kalvex::json& extra,
                          std::optional<std::string>& cron_job_id);
// The WARN diagnostic "feedback.runtime.workspace_path_check"; never the path.
void log_workspace_path_check(std::string_view conversation_id, const kalvex::WorkspacePathValidationError& error);
// Empty -> BadRequest "Workspace directory is empty"; otherwise
// WorkspacePathRuntimeUnavailable with the path.
ConversationError map_runtime_workspace_validation_error(const kalvex::WorkspacePathValidationError& error);
// Never fails: an unreadable extra logs a warning and uses the defaults.
kalvexcore_ai_agent::KalvexngSessionBuildContext build_kalvexng_context(
    const kalvex::db::ConversationRow& row, const kalvex::json& extra,
    std::optional<kalvex::api::TeamSessionBinding> team);
void apply_team_seed_to_acp_config(const std::optional<kalvex::api::TeamSessionBinding>& team,
                                   kalvex::api::AcpBuildExtra& extra);
void apply_model_selection_override(kalvex::api::AcpBuildExtra& extra);
// The model id stripped of its provider prefix; config selections kept only
// when they are a JSON object of texts, context usage only when it is JSON.
kalvex::db::PersistedSessionState decode_persisted_session_state(kalvex::db::PersistedSessionState stored);

}  // namespace session_context

namespace task_options {
// The row's model JSON, strictly, then leniently ("providerId"/"id",
// "useModel"); an empty result when neither reads.
kalvex::ProviderWithModel provider_model_from_conversation_row(const kalvex::db::ConversationRow& row);
}  // namespace task_options

// ---- The builder -----------------------------------------------------------

// A short-lived view over the service's work directory and two repositories.
class SessionContextBuilder {
 public:
  SessionContextBuilder(std::filesystem::path work_dir,
                        std::shared_ptr<kalvex::db::IAgentMetadataRepository> agent_metadata,
                        std::shared_ptr<kalvex::db::IAcpSessionRepository> acp_sessions);

  // The whole build into task options (empty environment, no capability
  // version); `workspace_override` when non-blank replaces the extra's.
  boost::asio::awaitable<std::expected<kalvexcore_ai_agent::BuildTaskOptions, ConversationError>>
  build_with_workspace_override(kalvex::db::ConversationRow row, std::optional<std::string> workspace_override) const;

  // Validates or creates the workspace (file system work on the blocking pool).
  boost::asio::awaitable<std::expected<kalvexcore_ai_agent::WorkspaceContext, ConversationError>> resolve_workspace(
      kalvex::db::ConversationRow row, kalvex::AgentType type, kalvex::json extra,
      std::optional<std::string> workspace_override) const;

  boost::asio::awaitable<std::expected<kalvexcore_ai_agent::AgentSessionKind, ConversationError>> build_kind(
      kalvex::db::ConversationRow row, kalvex::AgentType type, kalvex::json extra,
      std::optional<kalvex::api::TeamSessionBinding> team) const;

  boost::asio::awaitable<std::expected<std::shared_ptr<kalvexcore_ai_agent::AcpSessionBuildContext>, ConversationError>>
  build_acp_context(kalvex::db::ConversationRow row, kalvex::json extra,
                    std::optional<kalvex::api::TeamSessionBinding> team) const;

  // The extra with agent_id and backend restored from the acp_session row or
  // the built-in agent of the backend.
  boost::asio::awaitable<std::expected<kalvex::api::AcpBuildExtra, ConversationError>> resolve_acp_identity(
      kalvex::db::ConversationRow row, kalvex::api::AcpBuildExtra acp_extra, kalvex::json extra,
      std::optional<kalvex::db::AcpSessionRow> session_row) const;

  boost::asio::awaitable<std::expected<std::optional<kalvex::db::PersistedSessionState>, ConversationError>>
  load_acp_session_snapshot(kalvex::db::ConversationRow row, kalvex::api::AcpBuildExtra acp_extra,
                            std::optional<std::string> session_id) const;

 private:
  std::filesystem::path work_dir_;
  std::shared_ptr<kalvex::db::IAgentMetadataRepository> agent_metadata_;
  std::shared_ptr<kalvex::db::IAcpSessionRepository> acp_sessions_;
};

}  // namespace kalvexcore_conversation
