#pragma once
// The records that flow into an agent: the message of one turn, the build
// options of a conversation's agent, and the model-information helpers the
// conversation layer uses when it refreshes a conversation's model state.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api-types/acp.hpp"
#include "kalvexcore-ai-agent/protocol/acp_schema.hpp"
#include "kalvexcore-ai-agent/session_context.hpp"

namespace kalvexcore_ai_agent {

// The runtime capability version that apply_conversation_runtime_context
// stamps: agents built from older options lack the KALVEX_* call-back
// variables and are rebuilt by the task table.
inline constexpr std::uint32_t kRuntimeCapabilityVersion = 2;

// Awaited right before a message leaves the process for its agent: what it
// records is there before the agent can have seen the message, and nothing
// it did not record can have reached the agent. False: the message is
// withheld and the send fails.
using PromptGate = std::function<boost::asio::awaitable<bool>()>;

// The message of one turn, moved into send_message.
struct SendMessageData {
  std::string content;
  std::string msg_id;
  std::vector<std::string> files;          // attached file paths
  std::vector<std::string> inject_skills;  // skills requested for this message
  std::optional<std::string> turn_id;      // "turn_" and a short id
  std::shared_ptr<const PromptGate> before_prompt = {};  // none: nothing to record first
  friend bool operator==(const SendMessageData&, const SendMessageData&) = default;
};

// Everything a builder needs to start the agent of one conversation.
struct BuildTaskOptions {
  AgentSessionContext session;
  // The runtime capability version the agent must support; a live agent
  // built with none or a smaller one is rebuilt.
  std::optional<std::uint32_t> capability_version;

  // Replaces the KALVEX_* call-back variables of the agent environment
  // (other entries keep their order) and stamps the capability version.
  void apply_conversation_runtime_context(const std::string& user_id, const std::string& conversation_id,
                                          const std::optional<std::string>& helper_bin,
                                          const std::optional<std::string>& base_url,
                                          const std::optional<std::string>& runtime_token);
};

// The variables apply_conversation_runtime_context owns.
inline constexpr const char* kRuntimeEnvNames[] = {"KALVEX_USER_ID", "KALVEX_BASE_URL", "KALVEX_HELPER_BIN",
                                                   "KALVEX_RUNTIME_TOKEN", "KALVEX_CONVERSATION_ID"};

// The ACP model state of a session as the API's model information.
kalvex::api::ModelInfoPayload map_sdk_model_to_payload(acp::SessionModelState state);
// The first when present, else the second (no field-wise merge).
std::optional<kalvex::api::ModelInfoPayload> merge_model_info(std::optional<kalvex::api::ModelInfoPayload> first,
                                                              std::optional<kalvex::api::ModelInfoPayload> second);

}  // namespace kalvexcore_ai_agent
