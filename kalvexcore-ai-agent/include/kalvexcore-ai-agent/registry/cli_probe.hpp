#pragma once
// Small probes of agent commands: the name whose "--version" the registry
// checks, the check itself, the first line of a process's output, and the
// executable and arguments of an explicit availability check.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/agent_discovery.hpp"

namespace kalvexcore_ai_agent::cli_probe {

// The command override when set and not empty, else the primary binary,
// else the command.
std::optional<std::string> command_name(const kalvex::api::AgentMetadata& entry);

// The first line that is not blank once trimmed, cut to 500 characters;
// invalid UTF-8 is replaced.
std::optional<std::string> first_nonempty_line(std::string_view bytes);

// `<path> --version` under the limit, with the server's cleaned environment:
// success on exit 0, else the failure text.
boost::asio::awaitable<std::expected<void, std::string>> validate_version_with_timeout(
    std::filesystem::path path, std::chrono::milliseconds limit);

// The registry's check of one built-in agent: looked up on PATH, skipped
// when the npx lock says so, else validate_version_with_timeout.
boost::asio::awaitable<std::expected<void, std::string>> validate(const kalvex::api::AgentMetadata& entry,
                                                                  std::chrono::milliseconds limit);

}  // namespace kalvexcore_ai_agent::cli_probe

namespace kalvexcore_ai_agent::protocol::cli_detect {

// The resolved command path, else the command looked up on PATH.
std::optional<std::string> probe_command(const kalvex::api::AgentMetadata& entry);

}  // namespace kalvexcore_ai_agent::protocol::cli_detect
