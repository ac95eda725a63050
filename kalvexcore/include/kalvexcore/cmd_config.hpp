#pragma once
// The `config` command family: an agent process the server started changes or
// reads configuration through the running server's HTTP API and gets exactly
// one JSON envelope on standard output, or one failure line on standard error
// and an exit status chosen by the failure's code.
//
// One command is one task: one HTTP client, strictly sequential requests,
// nothing kept between invocations and nothing written to disk.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-runtime/async_http.hpp"
#include "kalvexcore/cli.hpp"

namespace kalvex::app {

// "CODE command=\"label\" key=\"value\"...: message": backslashes doubled and
// double quotes escaped inside the quotes; keys and message as they are.
// Shared by the agent-facing command lines' failure lines.
std::string failure_line(std::string_view code, std::string_view command,
                         const std::map<std::string, std::string>& fields, std::string_view message);

// False for a header value the peer would read as more than one header, or
// refuse (a control character other than a tab): the HTTP client sends
// values as given.
bool valid_header_value(std::string_view value);

// All of standard input, read on the blocking pool; nothing on a read error.
boost::asio::awaitable<std::optional<std::string>> read_stdin_text();

// The agent environment of the command lines that call the server:
// KALVEX_BASE_URL (trimmed, every trailing "/" removed), KALVEX_CONVERSATION_ID
// and KALVEX_USER_ID, each trimmed, read in that order. Unset, not UTF-8 or
// blank is missing; the error is the first missing variable's name.
struct AgentEnv {
  std::string base_url;
  std::string conversation_id;
  std::string user_id;
};
std::optional<std::string> agent_env_value(const char* name);
std::expected<AgentEnv, const char*> read_agent_env();

// The server's envelope: "success": true gives its "data" (null when none),
// "success": false nothing; any other value is returned whole.
std::optional<json> unwrap_api_envelope(json value);

}  // namespace kalvex::app

namespace kalvex::app::cmd_config {

enum class ConfigErrorCode : std::uint8_t {
  EnvMissing,
  ContextAssistantMissing,
  PayloadMissing,
  PayloadInvalid,
  HttpRequestFailed,
  HttpStatusError,
  ResponseReadFailed,
  ResponseJsonInvalid,
  StdoutWriteFailed,
};

std::string_view code_text(ConfigErrorCode code);
// 2 for environment, context and payload failures, 3 for request and status
// failures, 1 for response and output failures.
int exit_status(ConfigErrorCode code);

// The failure of one config command; the failing step builds it in place.
struct ConfigError {
  ConfigErrorCode code;
  std::string command;
  std::string_view message;  // one of the fixed messages
  std::map<std::string, std::string> fields;

  ConfigError field(std::string key, std::string value) &&;
  std::string stderr_line() const;
  // One warning event with "code" and "command" (never the fields).
  void log_failure() const;
  int exit_status() const { return cmd_config::exit_status(code); }
};

template <class T>
using Result = std::expected<T, ConfigError>;

// KALVEX_BASE_URL (trailing "/" removed), KALVEX_CONVERSATION_ID and
// KALVEX_USER_ID, each trimmed; read in that order, the first missing one fails.
struct ConfigEnv : AgentEnv {
  static Result<ConfigEnv> from_env(std::string_view command);
};

Result<std::string> required_env(std::string_view command, const char* name);

using HttpClient = kalvexcore_runtime::http_client::AsyncHttpClient;

// The client of one command run: the library's defaults (no time-out), but
// paths are sent as given so that an identifier ".." stays one segment.
HttpClient make_client();

// One request to the running server; the result is the answer's "data".
boost::asio::awaitable<Result<json>> request_json(const HttpClient& client, const ConfigEnv& env,
                                                  std::string_view command, std::string_view method,
                                                  std::string_view path, std::optional<json> body);
Result<json> extract_api_data(json value, std::string_view command);

// {"data", "meta", "success": true}, pretty, on standard output.
Result<void> print_envelope(json data, json meta, std::string_view command);

// ---- redaction of what goes into "meta" (and of redacted data)
json redact_meta_value(json value);
bool should_redact_meta_key(std::string_view key);
json redacted_content_summary(json value);

// ---- standard input and payload fields
// Reads standard input to its end on the blocking pool.
boost::asio::awaitable<Result<json>> read_stdin_payload(std::string_view command);
std::optional<std::string> optional_string_field(const json& payload, std::string_view key);
Result<std::string> required_string_field(const json& payload, std::string_view key, std::string_view command);
std::optional<std::string> take_optional_string_field(json& payload, std::string_view key);
Result<std::string> take_required_string_field(json& payload, std::string_view key, std::string_view command);

std::string percent_encode(std::string_view text, bool space_as_plus);

// A route whose path carries one identifier from the payload.
struct IdRoute {
  std::string_view collection;  // no trailing "/"
  std::string_view suffix;      // empty or starting with "/"
  std::string_view id_key;
  std::string path(std::string_view id) const;
};

// ---- selectors and meta
class SelectorMeta {
 public:
  void insert(std::string key, std::string value);
  // {"resolved_selectors": {...}} when something was resolved, else {}.
  json into_map() &&;

 private:
  json resolved_ = json::object();
};

json meta_from_map(json map);
json readback_meta(json map, json before, json after);
json meta(std::optional<SelectorMeta> selectors);

boost::asio::awaitable<Result<void>> resolve_top_level_selectors(const HttpClient& client, const ConfigEnv& env,
                                                                 std::string_view command, json& payload,
                                                                 SelectorMeta& selectors);
boost::asio::awaitable<Result<json>> fetch_current_conversation(const HttpClient& client, const ConfigEnv& env,
                                                                std::string_view command);

// ---- dispatch
enum class Pattern : std::uint8_t {
  Capabilities,
  Context,
  Assistants,
  NoInputRequest,
  PayloadRequest,
  PayloadPassthrough,
  IdNoBodyRequest,
  PayloadRequestWithBodyReadback,
  PayloadRequestWithCollectionReadback,
  NoInputRequestWithCollectionReadback,
  IdNoBodyRequestWithCollectionReadback,
  IdPayloadRequestWithCollectionReadback,
  IdNoBodyRequestWithResourceReadback,
  IdPayloadRequestWithResourceReadback,
};

// One command's row: what runs with which constant arguments.
struct DispatchRow {
  std::string_view label;
  Pattern pattern;
  std::string_view method;
  std::string_view path;  // a fixed path, or empty when `route` is used
  IdRoute route;
  std::string_view readback_path;  // a collection or status path
  IdRoute readback_route;          // a resource read-back
  bool redacted;
};

// Every row, in the order of the contract; one per label.
const std::vector<DispatchRow>& dispatch_table();

// Runs the command; success means its envelope was written.
boost::asio::awaitable<Result<void>> run(const cli::ConfigCommand& command);

}  // namespace kalvex::app::cmd_config
