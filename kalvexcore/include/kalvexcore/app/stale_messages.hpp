#pragma once
// Closing the messages that an earlier process left running. When the server
// ends while a turn streams, that turn's assistant messages keep a running
// status and the desktop application would show them working forever; the
// last step of the module-state build closes them before the first request.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-db/repos/conversations.hpp"

namespace kalvex::app {

enum class StartupRecoveryAction { FinishVisibleOutput, FinishEmptyPlaceholder, FailInterruptedTool };
std::string_view to_string(StartupRecoveryAction action);

// Visible output: content that is JSON with a "content" string that is not
// blank, or content that is not JSON and not blank. JSON without a "content"
// string counts as empty.
StartupRecoveryAction classify_recovery_action(std::string_view content);

// The conversation write policy's answer for a start-up recovery write to
// one conversation. Empty: every write is allowed, which is the policy's
// answer while no conversation has a turn, is deleting or shutting down.
using StartupRecoveryPolicy = std::function<bool(std::string_view conversation_id)>;

// A tool row's stored content with what ran marked failed: a tool call's
// "status" "error", an ACP call's update "status" "failed", a group's running
// entries "error". Content of another shape is kept as it is (none).
std::optional<std::string> failed_tool_content(std::string_view type, std::string_view content);

// Sets each stale message (left position, "work" or "pending") of type "text"
// or "thinking" to "finish", hidden when it shows nothing, and each of type
// "tool_call", "acp_tool_call" or "tool_group" to "error" (the process that
// ran it is gone, so it cannot have completed). Never fails: a
// failed listing skips the pass, a failed update is logged and the others
// are still closed.
boost::asio::awaitable<void> recover_stale_runtime_messages(db::IConversationRepository& repo,
                                                            StartupRecoveryPolicy allows = {});

}  // namespace kalvex::app
