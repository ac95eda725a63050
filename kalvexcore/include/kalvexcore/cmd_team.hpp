#pragma once
// The `team` command line: a team member's agent uses the ten team tools from
// a shell, over the running server's runtime team-tools routes, without
// speaking MCP. One run is one process: the runtime identity from the
// environment, the tool's arguments as one JSON object on standard input
// (member names checked against the tool's input schema), one HTTP request,
// and the server's answer printed unchanged. Failures of its own print one
// line on standard error and a failure envelope on standard output. Nothing
// is logged and no time limit applies.
//
//   const int status = co_await cmd_team::run_team(team_args);
//
// Exit statuses: 0 success, 1 standard output cannot be written, 2 a failure
// before or without a server answer, 3 a server answer outside 200 to 299.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/team_tools.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-runtime/async_http.hpp"
#include "kalvexcore/cli.hpp"

namespace kalvex::app::cmd_team {

// The runtime identity of one run, taken as the environment holds it (not
// trimmed; empty values pass).
struct RuntimeEnv {
  std::string base_url;
  std::string user_id;
  std::string conversation_id;
  std::string runtime_token;

  // x-kalvexcore-user-id, x-kalvexcore-conversation-id,
  // x-kalvexcore-runtime-token, in this order.
  kalvexcore_runtime::http_client::HeaderList headers() const;
  // base_url without its trailing slashes, then `path`.
  std::string url(std::string_view path) const;
};

// A failure already printed: the status to end the run with.
struct Printed {
  int status = 2;
};

// The variable's value; unset or not UTF-8 prints TEAM_CLI_ENV_MISSING.
std::expected<std::string, Printed> required_env(std::string_view command, const char* name);
// The four variables in order; only the first missing one is named.
std::expected<RuntimeEnv, Printed> runtime_env(std::string_view command);

// The whole run of one parsed `team` command.
boost::asio::awaitable<int> run_team(const cli::TeamArgs& args);

// One tool command by its words ({"task", "create"}).
boost::asio::awaitable<int> call_tool(std::vector<std::string> path);

// The checked argument object from standard input text (the part of
// read_stdin_json_object after reading): empty or blank text is {}; then
// object, unknown names in byte order, required names in schema order.
struct ArgumentFailure {
  std::string_view code;  // TEAM_CLI_STDIN_JSON_INVALID or TEAM_CLI_SCHEMA_VALIDATION_FAILED
  api::TeamToolErrorPayload payload;
};
std::expected<json, ArgumentFailure> check_arguments(std::string_view text, api::TeamToolName tool);

// Reads standard input on the blocking pool and checks it; failures printed.
boost::asio::awaitable<std::expected<json, Printed>> read_stdin_json_object(std::string_view command,
                                                                            api::TeamToolName tool);

// The answer of the runtime routes: its body and a line end on standard
// output (0), or, outside 200 to 299, the status line on standard error
// first (3).
boost::asio::awaitable<int> print_response(kalvexcore_runtime::http_client::Response response);

// The envelope, indented, and one line end on standard output: 0, or 1 when
// it could not be written (nothing on standard error).
int print_json(const api::TeamToolCliEnvelope<json>& envelope);

// The failure line and the failure envelope; returns 2.
int print_failure(std::string_view command, std::string_view code, const api::TeamToolErrorPayload& payload);

// TEAM_CLI_UNKNOWN_COMMAND for words that name no command; returns 2.
int unknown_command(std::string_view prefix, std::span<const std::string> words, std::string_view message);

// "404 Not Found"; a status without a standard phrase: "599 <unknown status code>".
std::string status_text(int status);

}  // namespace kalvex::app::cmd_team
