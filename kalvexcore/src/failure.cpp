#include "kalvexcore/failure.hpp"

#include <unistd.h>

#include <cerrno>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex::app {
namespace {

constexpr std::string_view kBoundaryTarget = "kalvexcore::bootstrap::error";

void write_stderr_line(const std::string& line) {
  std::string text = line;
  text.push_back('\n');
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string escape_report_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      // One "_" per character; an ill-formed part counts as one, as it
      // decodes to one U+FFFD.
      out.push_back('_');
      i += text::decode_utf8(value, i).length;
      continue;
    }
    out.push_back(c < 0x21 || c > 0x7E || c == ':' ? '_' : static_cast<char>(c));
    ++i;
  }
  return out;
}

std::string ProcessReport::stderr_line() const {
  std::string line = code;
  for (const auto& [name, value] : fields) {
    line += ' ';
    line += name;
    line += '=';
    line += escape_report_value(value);
  }
  line += ": ";
  line += message;
  return line;
}

std::string_view code_text(BootstrapCode code) {
  switch (code) {
    case BootstrapCode::config_invalid: return "BOOTSTRAP_CONFIG_INVALID";
    case BootstrapCode::runtime_init_failed: return "BOOTSTRAP_RUNTIME_INIT_FAILED";
    case BootstrapCode::logging_init_failed: return "BOOTSTRAP_LOGGING_INIT_FAILED";
    case BootstrapCode::bind_failed: return "BOOTSTRAP_BIND_FAILED";
    case BootstrapCode::data_init_failed: return "BOOTSTRAP_DATA_INIT_FAILED";
    case BootstrapCode::service_init_failed: return "BOOTSTRAP_SERVICE_INIT_FAILED";
    case BootstrapCode::server_failed: return "BOOTSTRAP_SERVER_FAILED";
    case BootstrapCode::shutdown_failed: return "BOOTSTRAP_SHUTDOWN_FAILED";
  }
  return "BOOTSTRAP_SERVER_FAILED";
}

int exit_status(BootstrapCode code) {
  switch (code) {
    case BootstrapCode::config_invalid: return 2;
    case BootstrapCode::bind_failed: return 3;
    default: return 1;
  }
}

BootstrapError::BootstrapError(BootstrapCode code, std::string stage, std::string message)
    : stage_(std::move(stage)), message_(std::move(message)), code_(code) {}

BootstrapError& BootstrapError::with_field(std::string name, std::string value) & {
  fields_.emplace_back(std::move(name), std::move(value));
  return *this;
}

BootstrapError&& BootstrapError::with_field(std::string name, std::string value) && {
  fields_.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

BootstrapError& BootstrapError::with_source(std::string source) & {
  source_ = std::move(source);
  return *this;
}

BootstrapError&& BootstrapError::with_source(std::string source) && {
  source_ = std::move(source);
  return std::move(*this);
}

void BootstrapError::log_source() const {
  if (code_ == BootstrapCode::logging_init_failed || !source_) return;
  kalvex::log::error(kBoundaryTarget, "bootstrap boundary failure",
                     {{"code", std::string(code_text(code_))}, {"stage", stage_}, {"error", *source_}});
}

std::string BootstrapError::stderr_line() const {
  ProcessReport report{std::string(code_text(code_)), {}, message_};
  report.fields.reserve(fields_.size() + 1);
  report.fields.emplace_back("stage", stage_);
  report.fields.insert(report.fields.end(), fields_.begin(), fields_.end());
  return report.stderr_line();
}

std::string_view code_text(CliErrorKind kind) {
  switch (kind) {
    case CliErrorKind::cli_runtime_init_failed: return "CLI_RUNTIME_INIT_FAILED";
    case CliErrorKind::cli_doctor_database_failed: return "CLI_DOCTOR_DATABASE_FAILED";
    case CliErrorKind::cli_doctor_registry_hydrate_failed: return "CLI_DOCTOR_REGISTRY_HYDRATE_FAILED";
    case CliErrorKind::cli_prepare_managed_resources_failed: return "CLI_PREPARE_MANAGED_RESOURCES_FAILED";
    case CliErrorKind::mcp_env_missing: return "MCP_ENV_MISSING";
    case CliErrorKind::mcp_env_invalid_port: return "MCP_ENV_INVALID_PORT";
    case CliErrorKind::mcp_stdin_tty: return "MCP_STDIN_TTY";
    case CliErrorKind::mcp_stdin_read_failed: return "MCP_STDIN_READ_FAILED";
    case CliErrorKind::mcp_stdin_frame_invalid: return "MCP_STDIN_FRAME_INVALID";
    case CliErrorKind::mcp_stdin_json_invalid: return "MCP_STDIN_JSON_INVALID";
    case CliErrorKind::mcp_frame_too_large: return "MCP_FRAME_TOO_LARGE";
    case CliErrorKind::mcp_json_serialize_failed: return "MCP_JSON_SERIALIZE_FAILED";
    case CliErrorKind::mcp_tcp_connect_failed: return "MCP_TCP_CONNECT_FAILED";
    case CliErrorKind::mcp_tcp_write_failed: return "MCP_TCP_WRITE_FAILED";
    case CliErrorKind::mcp_tcp_read_failed: return "MCP_TCP_READ_FAILED";
    case CliErrorKind::mcp_stdout_write_failed: return "MCP_STDOUT_WRITE_FAILED";
    case CliErrorKind::mcp_stdio_serve_failed: return "MCP_STDIO_SERVE_FAILED";
    case CliErrorKind::mcp_session_ended_with_error: return "MCP_SESSION_ENDED_WITH_ERROR";
    case CliErrorKind::mcp_task_join_panic: return "MCP_TASK_JOIN_PANIC";
    case CliErrorKind::mcp_http_connect_or_timeout: return "MCP_HTTP_CONNECT_OR_TIMEOUT";
    case CliErrorKind::mcp_http_response_read_failed: return "MCP_HTTP_RESPONSE_READ_FAILED";
    case CliErrorKind::mcp_http_status_error: return "MCP_HTTP_STATUS_ERROR";
    case CliErrorKind::mcp_tool_remote_error: return "MCP_TOOL_REMOTE_ERROR";
    case CliErrorKind::mcp_tool_response_unexpected: return "MCP_TOOL_RESPONSE_UNEXPECTED";
  }
  return "CLI_RUNTIME_INIT_FAILED";
}

int exit_status(CliErrorKind kind) {
  switch (kind) {
    case CliErrorKind::mcp_env_missing:
    case CliErrorKind::mcp_env_invalid_port:
    case CliErrorKind::mcp_stdin_tty:
    case CliErrorKind::mcp_stdin_frame_invalid:
    case CliErrorKind::mcp_stdin_json_invalid:
    case CliErrorKind::mcp_frame_too_large:
      return 2;
    case CliErrorKind::mcp_tcp_connect_failed:
    case CliErrorKind::mcp_http_connect_or_timeout:
    case CliErrorKind::mcp_http_status_error:
      return 3;
    default:
      return 1;
  }
}

CliBoundaryError::CliBoundaryError(CliErrorKind kind, std::string subcommand, std::string message)
    : subcommand_(std::move(subcommand)), message_(std::move(message)), kind_(kind) {}

CliBoundaryError& CliBoundaryError::with_field(std::string name, std::string value) & {
  fields_.emplace_back(std::move(name), std::move(value));
  return *this;
}

CliBoundaryError&& CliBoundaryError::with_field(std::string name, std::string value) && {
  fields_.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

std::string CliBoundaryError::stderr_line() const {
  ProcessReport report{std::string(code_text(kind_)), {}, message_};
  report.fields.reserve(fields_.size() + 1);
  report.fields.emplace_back("subcommand", subcommand_);
  report.fields.insert(report.fields.end(), fields_.begin(), fields_.end());
  return report.stderr_line();
}

std::string MainError::stderr_line() const {
  if (const auto* b = std::get_if<BootstrapError>(&error_)) return b->stderr_line();
  if (const auto* c = std::get_if<CliBoundaryError>(&error_)) return c->stderr_line();
  return "CLI_INTERNAL_ERROR: " + std::get<InternalError>(error_).message;
}

void MainError::report() const {
  if (const auto* b = std::get_if<BootstrapError>(&error_)) b->log_source();
  write_stderr_line(stderr_line());
}

int MainError::exit_status() const {
  if (const auto* b = std::get_if<BootstrapError>(&error_)) return app::exit_status(b->code());
  if (const auto* c = std::get_if<CliBoundaryError>(&error_)) return app::exit_status(c->kind());
  return 1;
}

}  // namespace kalvex::app
