#pragma once
// What the adapters that drive an agent's command-line program share: running
// it under a time limit, and reading what it prints.
//
//   auto out = co_await run_cli("gemini", {"mcp", "list"}, limits.list);
//   if (!out) co_return std::unexpected(std::move(out.error()));
//   auto servers = parse_standard_list_output(out->stdout_text);
//
// The program runs without a shell, one argument per element, in a process
// group of its own with standard input from the null device, NO_COLOR=1 and
// TERM=dumb, and without the server's secrets; a run past its limit kills the
// whole group.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-mcp/adapter.hpp"
#include "kalvexcore-mcp/error.hpp"

namespace kalvexcore_mcp {

// The time limits of agent program runs: add and remove commands, list
// commands (and the engine's path query). Settings, read by from_env from
// KALVEX_MCP_CLI_EDIT_TIMEOUT_MS and KALVEX_MCP_CLI_LIST_TIMEOUT_MS.
struct CliLimits {
  std::chrono::milliseconds edit{5000};
  std::chrono::milliseconds list{30000};
  static CliLimits from_env();
};

struct CliOutput {
  std::string stdout_text;  // decoded as UTF-8, invalid sequences replaced
  std::string stderr_text;
};

// Both outputs whatever the exit status. AgentOperation "`cmd` failed to
// start: …" or "`cmd args…` timed out after Ns".
boost::asio::awaitable<std::expected<CliOutput, McpError>> run_cli(std::string command, std::vector<std::string> args,
                                                                   std::chrono::milliseconds limit);
// Standard output of a zero exit; otherwise also AgentOperation "`cmd args…`
// exited with exit status: N: <stderr, or stdout when stderr is empty>".
boost::asio::awaitable<std::expected<std::string, McpError>> run_cli_strict(std::string command,
                                                                            std::vector<std::string> args,
                                                                            std::chrono::milliseconds limit);

// Whether the resolver finds `command` on the server's PATH; starts nothing.
bool command_on_path(std::string_view command);

// The lines of a program's output, split at line feeds, a carriage return
// before each dropped.
std::vector<std::string_view> split_output_lines(std::string_view text);

// The text without terminal escape sequences (CSI sequences whole, a lone
// ESC alone).
std::string strip_ansi(std::string_view text);
// `flag` and "key=value" per entry.
std::vector<std::string> build_env_args(const std::map<std::string, std::string>& env, std::string_view flag);
// Trimmed, and without leading marks (spaces, "!*-:[]", bullets, check marks
// and crosses).
std::string normalize_detection_status(std::string_view status);
// The common check-mark listing: "✓ name: location (kind) - status" per line;
// lines that do not fit are skipped.
std::vector<DetectedServer> parse_standard_list_output(std::string_view output);

}  // namespace kalvexcore_mcp
