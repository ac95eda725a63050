#pragma once
// Failures that end a command at the process boundary. Each becomes exactly
// one line on standard error and one fixed exit status, so the desktop
// application and agent CLIs can tell configuration, transport and internal
// failures apart without parsing free text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kalvex::app {

using ReportFields = std::vector<std::pair<std::string, std::string>>;

// Replaces every character that is not a visible ASCII character ("!" to "~")
// and every ":" by "_", one "_" per character whatever its length in UTF-8.
// Keeps a failure line one token per field and splittable on ": ".
std::string escape_report_value(std::string_view value);

// One failure line: the code, " name=value" per field, ": " and the message.
struct ProcessReport {
  std::string code;
  ReportFields fields;
  std::string message;

  // Without a trailing newline. Code and message are written unchanged.
  std::string stderr_line() const;
};

enum class BootstrapCode {
  config_invalid,
  runtime_init_failed,
  logging_init_failed,
  bind_failed,
  data_init_failed,
  service_init_failed,
  server_failed,
  shutdown_failed,
};

std::string_view code_text(BootstrapCode code);
int exit_status(BootstrapCode code);

// Failure of server start-up, serving or shutdown.
class BootstrapError {
 public:
  BootstrapError(BootstrapCode code, std::string stage, std::string message);

  BootstrapError& with_field(std::string name, std::string value) &;
  BootstrapError&& with_field(std::string name, std::string value) &&;
  // The display text of the underlying error; a later call replaces it.
  BootstrapError& with_source(std::string source) &;
  BootstrapError&& with_source(std::string source) &&;

  BootstrapCode code() const { return code_; }
  const std::string& stage() const { return stage_; }
  const std::string& message() const { return message_; }
  const ReportFields& fields() const { return fields_; }
  const std::optional<std::string>& source() const { return source_; }

  // Logs the source at ERROR, unless there is none or logging is what failed.
  void log_source() const;
  // The code, "stage=" first, then the fields in the order they were added.
  std::string stderr_line() const;

 private:
  ReportFields fields_;
  std::string stage_;
  std::string message_;
  std::optional<std::string> source_;
  BootstrapCode code_;
};

enum class CliErrorKind {
  cli_runtime_init_failed,
  cli_doctor_database_failed,
  cli_doctor_registry_hydrate_failed,
  cli_prepare_managed_resources_failed,
  mcp_env_missing,
  mcp_env_invalid_port,
  mcp_stdin_tty,
  mcp_stdin_read_failed,
  mcp_stdin_frame_invalid,
  mcp_stdin_json_invalid,
  mcp_frame_too_large,
  mcp_json_serialize_failed,
  mcp_tcp_connect_failed,
  mcp_tcp_write_failed,
  mcp_tcp_read_failed,
  mcp_stdout_write_failed,
  mcp_stdio_serve_failed,
  mcp_session_ended_with_error,
  mcp_task_join_panic,
  mcp_http_connect_or_timeout,
  mcp_http_response_read_failed,
  mcp_http_status_error,
  mcp_tool_remote_error,
  mcp_tool_response_unexpected,
};

std::string_view code_text(CliErrorKind kind);
int exit_status(CliErrorKind kind);

// Failure of a local subcommand.
class CliBoundaryError {
 public:
  CliBoundaryError(CliErrorKind kind, std::string subcommand, std::string message);

  CliBoundaryError& with_field(std::string name, std::string value) &;
  CliBoundaryError&& with_field(std::string name, std::string value) &&;

  CliErrorKind kind() const { return kind_; }
  const std::string& subcommand() const { return subcommand_; }
  const std::string& message() const { return message_; }
  const ReportFields& fields() const { return fields_; }

  // The code, "subcommand=" first, then the fields.
  std::string stderr_line() const;

 private:
  ReportFields fields_;
  std::string subcommand_;
  std::string message_;
  CliErrorKind kind_;
};

// Any other failure of a whole command; only its top-level message is shown.
struct InternalError {
  std::string message;
};

// The failure of a whole command as the process entry sees it.
class MainError {
 public:
  MainError(BootstrapError e) : error_(std::move(e)) {}
  MainError(CliBoundaryError e) : error_(std::move(e)) {}
  MainError(InternalError e) : error_(std::move(e)) {}

  const std::variant<BootstrapError, CliBoundaryError, InternalError>& get() const { return error_; }

  // The line written to standard error, without the newline.
  std::string stderr_line() const;
  // Logs the source where there is one, then writes the line and a newline to
  // standard error.
  void report() const;
  int exit_status() const;

 private:
  std::variant<BootstrapError, CliBoundaryError, InternalError> error_;
};

}  // namespace kalvex::app
