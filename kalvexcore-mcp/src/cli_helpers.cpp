#include "kalvexcore-mcp/cli_helpers.hpp"


#include "kalvex-process/runner.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/env_limit.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-runtime/resolver.hpp"
#include "kalvexcore-runtime/spawn.hpp"

namespace kalvexcore_mcp {

namespace spawn = kalvexcore_runtime::spawn;
using kalvex::text::trim;

namespace {

constexpr std::string_view kCliTarget = "kalvexcore_mcp::adapters::cli_helpers";


std::string command_line(const std::string& command, const std::vector<std::string>& args) {
  std::string out = command;
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

struct CliRun {
  CliOutput output;
  spawn::ExitStatus status;
};

boost::asio::awaitable<std::expected<CliRun, McpError>> run_cli_status(std::string command,
                                                                       std::vector<std::string> args,
                                                                       std::chrono::milliseconds limit) {
  auto builder = spawn::Builder::clean_cli(command);
  builder.args(std::span<const std::string>(args));
  auto result = co_await kalvex_process::CommandRunner(std::move(builder), limit).run();
  if (!result)
    co_return std::unexpected(McpError::agent_operation("`" + command + "` failed to start: " + result.error().message()));
  if (result->timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return std::unexpected(McpError::agent_operation("`" + command_line(command, args) + "` timed out after " +
                                                        std::to_string(seconds) + "s"));
  }
  CliRun run;
  run.output.stdout_text = kalvex::text::lossy_utf8(std::move(result->stdout_bytes));
  run.output.stderr_text = kalvex::text::lossy_utf8(std::move(result->stderr_bytes));
  run.status = result->exit_code ? spawn::ExitStatus{true, *result->exit_code}
                                 : spawn::ExitStatus{false, result->exit_signal.value_or(0)};
  co_return run;
}

bool is_status_mark(char32_t c) {
  switch (c) {
    case U' ':
    case U'!':
    case U'*':
    case U'-':
    case U':':
    case U'[':
    case U']':
    case U'\u2022':
    case U'\u2713':
    case U'\u2714':
    case U'\u2717':
    case U'\u2718': return true;
    default: return kalvex::text::is_white_space(c);
  }
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

CliLimits CliLimits::from_env() {
  CliLimits limits;
  constexpr std::string_view kInvalid = "invalid MCP agent command time limit; using default";
  limits.edit = kalvex::timestamp::limit_from_env("KALVEX_MCP_CLI_EDIT_TIMEOUT_MS", limits.edit, kCliTarget, kInvalid);
  limits.list = kalvex::timestamp::limit_from_env("KALVEX_MCP_CLI_LIST_TIMEOUT_MS", limits.list, kCliTarget, kInvalid);
  return limits;
}

boost::asio::awaitable<std::expected<CliOutput, McpError>> run_cli(std::string command, std::vector<std::string> args,
                                                                   std::chrono::milliseconds limit) {
  auto run = co_await run_cli_status(std::move(command), std::move(args), limit);
  if (!run) co_return std::unexpected(std::move(run.error()));
  co_return std::move(run->output);
}

boost::asio::awaitable<std::expected<std::string, McpError>> run_cli_strict(std::string command,
                                                                            std::vector<std::string> args,
                                                                            std::chrono::milliseconds limit) {
  const std::string shown = command_line(command, args);
  auto run = co_await run_cli_status(std::move(command), std::move(args), limit);
  if (!run) co_return std::unexpected(std::move(run.error()));
  if (run->status.success()) co_return std::move(run->output.stdout_text);
  const std::string& detail = run->output.stderr_text.empty() ? run->output.stdout_text : run->output.stderr_text;
  co_return std::unexpected(
      McpError::agent_operation("`" + shown + "` exited with " + run->status.to_string() + ": " + detail));
}

bool command_on_path(std::string_view command) {
  return kalvexcore_runtime::resolver::resolve_command_path(command).has_value();
}

std::vector<std::string_view> split_output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\x1b') {
      out += text[i++];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size()) {
        const char c = text[j];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '@' || c == '~') break;
        ++j;
      }
      i = j < text.size() ? j + 1 : text.size();
      continue;
    }
    ++i;  // a lone ESC; what follows is read by the same rules
  }
  return out;
}

std::vector<std::string> build_env_args(const std::map<std::string, std::string>& env, std::string_view flag) {
  std::vector<std::string> out;
  out.reserve(env.size() * 2);
  for (const auto& [key, value] : env) {
    out.emplace_back(flag);
    out.push_back(key + "=" + value);
  }
  return out;
}

std::string normalize_detection_status(std::string_view status) {
  std::string_view s = trim(status);
  while (!s.empty()) {
    std::size_t i = 0;
    if (!is_status_mark(kalvex::text::next_code_point(s, i))) break;
    s.remove_prefix(i);
  }
  return std::string(trim(s));
}

std::vector<DetectedServer> parse_standard_list_output(std::string_view output) {
  static constexpr std::string_view kCheck = "\u2713";
  static constexpr std::string_view kCross = "\u2717";
  const std::string text = strip_ansi(output);
  std::vector<DetectedServer> out;
  for (std::string_view line : split_output_lines(text)) {
    line = trim(line);
    if (line.size() < 3) continue;
    std::string_view rest;
    if (line.starts_with(kCheck)) {
      rest = line.substr(kCheck.size());
    } else if (line.starts_with(kCross)) {
      rest = line.substr(kCross.size());
    } else {
      continue;
    }
    rest = trim(rest);
    const std::size_t dash = rest.rfind(" - ");
    if (dash == std::string_view::npos) continue;
    std::string status = normalize_detection_status(rest.substr(dash + 3));
    const std::string_view head = rest.substr(0, dash);
    const std::size_t colon = head.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(head.substr(0, colon));
    if (name.empty()) continue;
    const std::string_view target = trim(head.substr(colon + 1));
    const std::size_t open = target.rfind('(');
    const std::size_t close = target.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || open >= close) continue;
    const std::string_view kind = trim(target.substr(open + 1, close - open - 1));
    const std::string location(trim(target.substr(0, open)));
    DetectedServer server;
    server.name = std::string(name);
    if (kind == "sse") {
      server.transport = kalvex::api::McpSseTransport{location, {}};
    } else if (kind == "http" || kind == "streamable_http") {
      server.transport = kalvex::api::McpHttpTransport{location, {}};
    } else if (kind == "stdio") {
      server.transport = kalvex::api::McpStdioTransport{location, {}, {}};
    } else {
      continue;
    }
    if (equals_ascii_nocase(status, "connected")) {
      server.connected = true;
    } else {
      server.status = std::move(status);
    }
    out.push_back(std::move(server));
  }
  return out;
}

}  // namespace kalvexcore_mcp
