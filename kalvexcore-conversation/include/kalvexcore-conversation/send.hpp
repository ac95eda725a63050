#pragma once
// Helpers of the sending path that the turn, creation, scheduled-job and team
// code share: the team-ownership test, the retired-type refusal, the texts
// of a send failure, the realtime payloads of a user message and a tip, and
// the write of an agent session's key into the conversation's extra.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api-types/agent_error.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-conversation/error.hpp"
#include "kalvexcore-conversation/runtime_persistence.hpp"
#include "kalvexcore-db/models/conversations.hpp"
#include "kalvexcore-db/repos/conversations.hpp"

namespace kalvexcore_conversation {

inline constexpr std::string_view kConversationServiceTarget = "kalvexcore_conversation::service";
inline constexpr std::string_view kUserCreatedEvent = "message.userCreated";
inline constexpr std::string_view kMessageStreamEvent = "message.stream";

// The settings of the send path; the defaults are the production values.
struct SendSettings {
  // How long an acknowledged ACP cancel may take before the agent is killed.
  std::chrono::milliseconds cancel_watchdog_grace{15000};
  // How often a message id is minted again when the insert hits an id that
  // another message already holds.
  int id_collision_retries = 3;
};

// The non-blank "teamId" of an extra text (untrimmed), or none.
std::optional<std::string> team_id_from_extra(std::string_view extra);

// Archived for "openclaw-gateway", "nanobot", "remote", "gemini" and "codex";
// "acp", "kalvexng" and texts that are no agent type pass.
std::expected<void, ConversationError> reject_deprecated_runtime_row(const kalvex::db::ConversationRow& row);

// The detail when it is not blank (untrimmed), else the message.
std::string send_error_display_message(const kalvex::api::AgentStreamErrorData& error);

// The error text of a stored tip or failed message, trimmed; none for other rows.
std::optional<std::string> error_message_from_message_row(const kalvex::db::MessageRow& row);

// The stored user message: {"content": <content>} as compact JSON, position
// "right", status "finish".
kalvex::db::MessageRow user_message_row(std::string conversation_id, std::string msg_id, const std::string& content,
                                        bool hidden, std::int64_t created_at);
// The "message.userCreated" data of a stored user message.
kalvex::json user_created_payload(const kalvex::db::MessageRow& row, const std::string& content);

// The tip content {"code","content","details","error","source","type"}.
kalvex::json send_failure_tip_content(const kalvex::api::AgentStreamErrorData& failure,
                                      const std::optional<std::string>& code);
// The "message.stream" data of a stored row ("replace" true).
kalvex::json message_stream_payload(const kalvex::db::MessageRow& row, std::string_view turn_id);

// Keeps the agent session's key under "sessionKey" of the conversation's
// extra. Never fails: refusals and failures are logged.
boost::asio::awaitable<void> persist_session_key(std::shared_ptr<kalvex::db::IConversationRepository> repository,
                                                 RuntimePersistenceCoordinator write_policy,
                                                 std::string conversation_id, std::string session_key);

}  // namespace kalvexcore_conversation
