#pragma once
// Agents the user defines by hand: the checks of a definition before it is
// stored, and the catalogue row it becomes. The operations that write the
// row are members of AgentService.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "api-types/custom_agent.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-ai-agent/protocol/custom_agent_probe.hpp"
#include "kalvexcore-db/repos/agent_metadata.hpp"

namespace kalvexcore_ai_agent::services::custom {

inline constexpr std::string_view kCustomTarget = "kalvexcore_ai_agent::services::custom";
inline constexpr std::int64_t kCustomSortOrder = 1500;

// "name must not be empty", then "command must not be empty" (both after
// trimming); nothing is changed.
std::expected<void, AgentError> validate_upsert(const kalvex::api::CustomAgentUpsertRequest& request);

// The first white-space-separated word of a command (the whole text when it
// has none): the agent's primary binary.
std::string binary_name_of(std::string_view command);

// The row of a custom agent with this id: trimmed name and command, the JSON
// columns, every learned catalogue cleared.
std::expected<kalvex::db::UpsertAgentMetadataParams, AgentError> custom_row_params(
    std::string id, const kalvex::api::CustomAgentUpsertRequest& request, bool enabled);

// Starts the command once and runs the ACP handshake: a command that cannot
// start ("cli_not_found: ...") or does not speak ACP ("acp_init_failed: ...")
// is refused; an agent that demands a sign-in passes.
boost::asio::awaitable<std::expected<void, AgentError>> probe_or_reject(kalvex::api::CustomAgentUpsertRequest request,
                                                                        protocol::ProbeSettings settings = {});

}  // namespace kalvexcore_ai_agent::services::custom
