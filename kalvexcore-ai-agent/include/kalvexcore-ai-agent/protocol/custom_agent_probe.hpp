#pragma once
// Probes: can a command be started, and does it speak ACP far enough to open
// a session? Every failure is an outcome with a text, never an error; the
// callers decide what an outcome refuses.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api-types/acp.hpp"
#include "kalvexcore-ai-agent/capability/cli_process.hpp"
#include "kalvexcore-ai-agent/command_spec.hpp"
#include "kalvexcore-ai-agent/protocol/acp.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"

namespace kalvexcore_ai_agent::protocol {

using kalvex::api::TryConnectCustomAgentResponse;

// Queue sizes of a probe's connection: nothing reads them.
inline constexpr std::size_t kProbeEventCapacity = 16;
inline constexpr std::size_t kProbePermissionCapacity = 4;
inline constexpr std::size_t kProbeNotificationCapacity = 4;

struct ProbeSettings {
  // The limit of the handshake, counted from the start of the process.
  std::chrono::milliseconds handshake_limit{std::chrono::seconds(35)};
  AcpSettings acp;
};

struct HandshakeResult {
  enum class Kind { Success, AuthRequired, Failed };
  Kind kind = Kind::Failed;
  std::string text;
  friend bool operator==(const HandshakeResult&, const HandshakeResult&) = default;
};

// "initialize" (while watching the process), then "session/new" in the
// system temporary directory. Takes the process's standard streams.
boost::asio::awaitable<HandshakeResult> run_handshake(CliAgentProcess& process, AcpSettings settings = {});

// The system temporary directory joined with "kalvexcore-probe", created
// when missing (a failure is ignored).
std::filesystem::path probe_workspace();

// Starts a launch description; a failure reads "spawn failed: ...".
boost::asio::awaitable<std::expected<std::shared_ptr<CliAgentProcess>, std::string>> spawn_probe_process(
    CommandSpec spec);

// The custom agent probe: resolves the command's first word (installing the
// managed Node.js for "node", "npm" and "npx"), routes Node.js, starts the
// program in the probe workspace and runs the handshake within the limit;
// the process group is always stopped afterwards.
boost::asio::awaitable<TryConnectCustomAgentResponse> try_connect_custom_agent(
    const kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter* reporter, std::string command,
    std::vector<std::string> acp_args, std::map<std::string, std::string> env, ProbeSettings settings = {});

// The probe of a built launch description: never "fail_cli"; the group is
// killed at once when the handshake ends or is abandoned. The caller sets
// the overall limit.
boost::asio::awaitable<TryConnectCustomAgentResponse> acp_probe_command_spec(CommandSpec spec,
                                                                             AcpSettings settings = {});

}  // namespace kalvexcore_ai_agent::protocol
