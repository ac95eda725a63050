#pragma once
// The environment agent processes start with: the server's environment
// overlaid with the user's login-shell environment (probed once per process).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

#include "kalvexcore-runtime/types.hpp"

namespace kalvexcore_runtime::agent_env {

// Pairs from what `env` printed; lines that do not start a variable continue
// the previous value (joined by a line feed); lines before the first are
// dropped.
EnvList parse_env_output(std::string_view text);

// Process variables overlaid by the shell's; PATH rebuilt from the process's
// entries then the shell's new ones; NODE_OPTIONS, NODE_INSPECT, NODE_DEBUG,
// CLAUDECODE and every "npm_" variable removed; KALVEX_NODE_BIN set when a
// local managed Node.js exists. Sorted by name.
EnvList build_agent_process_env(EnvList process_env, EnvList shell_env);

// The server's environment as it is now.
EnvList current_process_env();

// build_agent_process_env of the current environment and the cached
// login-shell environment (probed on first use, 5 s limit).
boost::asio::awaitable<EnvList> agent_process_env();

// Runs the login-shell probe; empty on any failure.
boost::asio::awaitable<EnvList> load_full_shell_env();
boost::asio::awaitable<EnvList> load_full_shell_env_with(std::chrono::steady_clock::duration limit);

}  // namespace kalvexcore_runtime::agent_env
