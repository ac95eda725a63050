#pragma once
// The `diagnose` commands: read-only looks at the running server (and its log
// files) by an agent process the server started. One run is one process: the
// agent environment, an optional JSON object on standard input, strictly
// sequential GET requests, one envelope on standard output, or one failure
// line on standard error and an exit status chosen by the failure's code.
// Nothing is logged or written anywhere else.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore/cli.hpp"
#include "kalvexcore/cmd_config.hpp"

namespace kalvex::app::cmd_diagnose {

enum class DiagnoseErrorCode : std::uint8_t {
  EnvMissing,
  PayloadMissing,
  PayloadInvalid,
  HttpRequestFailed,
  HttpStatusError,
  ResponseReadFailed,
  ResponseJsonInvalid,
  LogNotFound,
  LogReadFailed,
  StdoutWriteFailed,
};

std::string_view code_text(DiagnoseErrorCode code);
// 2 the caller's environment or input, 3 an unreachable or refusing server and
// a log directory without log files, 1 the rest.
int exit_status(DiagnoseErrorCode code);

struct DiagnoseError {
  DiagnoseErrorCode code;
  std::string command;
  std::string_view message;  // one of the fixed messages
  std::map<std::string, std::string> fields;

  DiagnoseError field(std::string key, std::string value) &&;
  std::string stderr_line() const;
  int exit_status() const { return cmd_diagnose::exit_status(code); }
};

template <class T>
using Result = std::expected<T, DiagnoseError>;

// The agent environment (cmd_config.hpp's `AgentEnv`), failing with this
// family's code.
struct DiagnoseEnv : AgentEnv {
  static Result<DiagnoseEnv> from_env(std::string_view command);
};

Result<std::string> required_env(std::string_view command, const char* name);

using HttpClient = cmd_config::HttpClient;

// ---- standard input and its fields
boost::asio::awaitable<Result<json>> read_optional_stdin_payload(std::string_view command);
boost::asio::awaitable<Result<json>> read_stdin_payload(std::string_view command);
Result<std::string> required_string_field(const json& payload, std::string_view name, std::string_view command);
std::optional<std::string> optional_string_field(const json& payload, std::string_view name);
// Absent: the default; a positive integer above `max` is lowered to `max`.
Result<std::size_t> optional_usize_field(const json& payload, std::string_view name, std::size_t fallback,
                                         std::size_t max, std::string_view command);

class SelectorMeta {
 public:
  void insert(std::string conversation_id);
  json into_map() &&;  // {"resolved_selectors": {...}} or {}

 private:
  json resolved_ = json::object();
};

// "current" (exactly) in "conversation_id" stands for the agent's own.
Result<void> resolve_conversation_selector(const DiagnoseEnv& env, std::string_view command, json& payload,
                                           SelectorMeta& selectors);

std::string encode_path_segment(std::string_view text);
Result<std::string> validate_http_path(std::string_view path, std::string_view command);

// One GET; the body is read before the status is looked at.
boost::asio::awaitable<Result<json>> request_json(const HttpClient& client, const DiagnoseEnv& env,
                                                  std::string_view path, std::string_view command);
Result<json> extract_api_data(json body, std::string_view command);

json meta_from_map(json map);
Result<void> print_envelope(json data, json meta, std::string_view command);

// ---- summaries and hints (pure; never fail, never redact)
std::vector<json> value_items(const json& data);
json provider_summary(const json& data);
json provider_overview(const json& data);
json mcp_summary(const json& data);
json mcp_overview(const json& data);
json cron_summary(const json& data);
json cron_overview(const json& data);
json running_conversations(const json& data);
json conversation_with_hints(json value);
json filter_error_messages(json value);
inline constexpr std::size_t kLargeJsonLimit = 200000;
json truncate_large_json(json value);

// ---- redaction
bool should_redact_key(std::string_view key);
json redacted_secret_summary(const json& value);
std::string redact_prefixed_secret(std::string_view text, std::string_view prefix, std::string_view replacement);
std::string redact_text(std::string_view text);
json redact_value(json value);

// ---- commands
boost::asio::awaitable<Result<void>> run(const cli::DiagnoseCommand& command);
Result<void> run_context();
// `diagnose logs tail`: the newest main log file under the log directory,
// read straight from disk (no server needed).
boost::asio::awaitable<Result<void>> run_logs();
// Appends every "*.kalvexcore.log" file up to six levels below `dir` in walk
// order; false when a directory could not be listed.
bool collect_kalvexcore_logs(const std::filesystem::path& dir, int depth,
                             std::vector<std::filesystem::path>& candidates);

}  // namespace kalvex::app::cmd_diagnose
