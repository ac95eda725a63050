#pragma once
// ACP notifications and permission requests turned into stream events. Pure
// functions: nothing is remembered between calls, and everything kept is
// copied out of the input.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-ai-agent/protocol/acp_schema.hpp"
#include "kalvexcore-ai-agent/protocol/events.hpp"

namespace kalvexcore_ai_agent::protocol {

// Zero or more events, in the order they are to be sent.
std::vector<AgentStreamEvent> session_notification_to_events(const acp::SessionNotification& notification);

// The answer text of an agent that ends its turn through a "respond" tool:
// {"tool": "respond", "operation": "complete", "text": ...}, trimmed; nothing
// for any other value or a blank text.
std::optional<std::string> dirac_completion_text(const std::optional<json>& raw_input);

// Sets object["image"] to the saved image file at `path`.
void insert_image_output(json& object, const std::string& path);

// Tool raw output that carries a large Base64 image is replaced by markers
// (and a file reference when the tool saved the image). `object` must be a
// JSON object.
void rewrite_image_output(json& object);

AcpToolCallKind fold_tool_kind(acp::ToolKind kind);
AcpToolCallStatus map_tool_status(acp::ToolCallStatus status);

AcpPermissionRequestData permission_request_to_event_data(const acp::RequestPermissionRequest& request);
AcpPermissionOptionData map_permission_option(const acp::PermissionOption& option);

}  // namespace kalvexcore_ai_agent::protocol
