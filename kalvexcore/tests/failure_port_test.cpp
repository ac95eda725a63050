// Failure lines, exit statuses, the port policy and the announcement line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "kalvexcore/failure.hpp"
#include "kalvexcore/port_policy.hpp"

namespace kalvex::app {
namespace {

TEST(FailureLine, EscapesEveryCharacterOutsideVisibleAsciiAndColons) {
  struct Case {
    std::string value;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a b", "a_b"},
      {"127.0.0.1:25808", "127.0.0.1_25808"},
      {"[::1]:25808", "[__1]_25808"},
      {"tab\there", "tab_here"},
      {"line\nbreak\r", "line_break_"},
      {"caf\u00e9", "caf_"},           // two bytes, one character
      {"\u2194", "_"},                 // three bytes
      {"x\U0001F600y", "x_y"},         // four bytes
      {"", ""},
      {"!~\"=,", "!~\"=,"},
      {std::string("a\0b", 3), "a_b"},
      {"\x7f", "_"},
      {std::string("\xff\xfe"), "__"},  // not UTF-8: one per ill-formed part,
      {"\xe2\x82" "A", "_A"},            // as lossy decoding has one U+FFFD for each
  };
  for (const auto& c : cases) EXPECT_EQ(escape_report_value(c.value), c.escaped) << c.value;

  // Code and message are not escaped, names neither.
  const ProcessReport report{"CODE", {{"na me", "v:1"}, {"empty", ""}}, "a message: with colon"};
  EXPECT_EQ(report.stderr_line(), "CODE na me=v_1 empty=: a message: with colon");
}

TEST(FailureLine, BootstrapErrorsPutTheStageFirst) {
  const BootstrapError bind = BootstrapError(BootstrapCode::bind_failed, "bind.listener", "failed to bind HTTP listener")
                                  .with_field("address", "127.0.0.1:25808")
                                  .with_source("Address already in use (os error 98)");
  EXPECT_EQ(bind.stderr_line(),
            "BOOTSTRAP_BIND_FAILED stage=bind.listener address=127.0.0.1_25808: failed to bind HTTP listener");
  EXPECT_EQ(MainError(bind).exit_status(), 3);

  // The same field twice stays twice, in order; the source never shows.
  const BootstrapError twice = BootstrapError(BootstrapCode::data_init_failed, "data.legacy_db", "m")
                                   .with_field("k", "1")
                                   .with_field("k", "2")
                                   .with_source("first")
                                   .with_source("second");
  EXPECT_EQ(twice.stderr_line(), "BOOTSTRAP_DATA_INIT_FAILED stage=data.legacy_db k=1 k=2: m");
  EXPECT_EQ(twice.source(), "second");

  struct Status {
    BootstrapCode code;
    std::string text;
    int status;
  };
  const std::vector<Status> statuses = {
      {BootstrapCode::config_invalid, "BOOTSTRAP_CONFIG_INVALID", 2},
      {BootstrapCode::runtime_init_failed, "BOOTSTRAP_RUNTIME_INIT_FAILED", 1},
      {BootstrapCode::logging_init_failed, "BOOTSTRAP_LOGGING_INIT_FAILED", 1},
      {BootstrapCode::bind_failed, "BOOTSTRAP_BIND_FAILED", 3},
      {BootstrapCode::data_init_failed, "BOOTSTRAP_DATA_INIT_FAILED", 1},
      {BootstrapCode::service_init_failed, "BOOTSTRAP_SERVICE_INIT_FAILED", 1},
      {BootstrapCode::server_failed, "BOOTSTRAP_SERVER_FAILED", 1},
      {BootstrapCode::shutdown_failed, "BOOTSTRAP_SHUTDOWN_FAILED", 1},
  };
  for (const auto& s : statuses) {
    EXPECT_EQ(code_text(s.code), s.text);
    EXPECT_EQ(MainError(BootstrapError(s.code, "x", "y")).exit_status(), s.status) << s.text;
  }
}

TEST(FailureLine, CliBoundaryErrorsPutTheSubcommandFirst) {
  const CliBoundaryError port = CliBoundaryError(CliErrorKind::mcp_env_invalid_port, "mcp-bridge",
                                                 "invalid MCP helper port")
                                    .with_field("env", "TEAM_MCP_PORT");
  EXPECT_EQ(port.stderr_line(), "MCP_ENV_INVALID_PORT subcommand=mcp-bridge env=TEAM_MCP_PORT: invalid MCP helper port");
  EXPECT_EQ(MainError(port).exit_status(), 2);

  const std::vector<std::pair<CliErrorKind, int>> statuses = {
      {CliErrorKind::cli_runtime_init_failed, 1},    {CliErrorKind::cli_doctor_database_failed, 1},
      {CliErrorKind::mcp_env_missing, 2},            {CliErrorKind::mcp_stdin_tty, 2},
      {CliErrorKind::mcp_stdin_read_failed, 1},      {CliErrorKind::mcp_stdin_frame_invalid, 2},
      {CliErrorKind::mcp_stdin_json_invalid, 2},     {CliErrorKind::mcp_frame_too_large, 2},
      {CliErrorKind::mcp_tcp_connect_failed, 3},     {CliErrorKind::mcp_tcp_write_failed, 1},
      {CliErrorKind::mcp_http_connect_or_timeout, 3}, {CliErrorKind::mcp_http_status_error, 3},
      {CliErrorKind::mcp_http_response_read_failed, 1}, {CliErrorKind::mcp_task_join_panic, 1},
      {CliErrorKind::mcp_tool_response_unexpected, 1},
  };
  for (const auto& [kind, status] : statuses) EXPECT_EQ(exit_status(kind), status) << code_text(kind);
  EXPECT_EQ(code_text(CliErrorKind::mcp_tool_response_unexpected), "MCP_TOOL_RESPONSE_UNEXPECTED");

  const MainError internal(InternalError{"outer failure"});
  EXPECT_EQ(internal.stderr_line(), "CLI_INTERNAL_ERROR: outer failure");
  EXPECT_EQ(internal.exit_status(), 1);
}

TEST(PortPolicy, ExactlyTheEightyForbiddenPorts) {
  int forbidden = 0;
  for (unsigned p = 0; p <= 65535; ++p) forbidden += is_fetch_forbidden_backend_port(static_cast<std::uint16_t>(p));
  EXPECT_EQ(forbidden, 80);
  for (std::uint16_t p : {1, 7, 22, 25, 6000, 6566, 6665, 6669, 6697, 10080}) {
    EXPECT_TRUE(is_fetch_forbidden_backend_port(p)) << p;
  }
  for (std::uint16_t p : {0, 2, 80, 443, 4190, 6679, 8080, 25808, 65535}) {
    EXPECT_FALSE(is_fetch_forbidden_backend_port(p)) << p;
  }

  EXPECT_TRUE(check_configured_port(0));
  EXPECT_TRUE(check_configured_port(25808));
  const auto refused = check_configured_port(6000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stderr_line(),
            "BOOTSTRAP_CONFIG_INVALID stage=config.port port=6000: invalid startup configuration");
  EXPECT_FALSE(refused.error().source());
}

TEST(PortPolicy, HelperPortsAreStrictDecimals) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"25808", 25808}, {"+25808", 25808}, {"0", 0},         {"65535", 65535}, {"007", 7},
      {"", {}},         {"+", {}},         {"-1", {}},       {"65536", {}},    {"25808 ", {}},
      {" 25808", {}},   {"0x10", {}},      {"1e3", {}},      {"++1", {}},      {"99999999999999999999", {}},
  };
  for (const auto& [raw, expected] : cases) {
    const auto r = parse_required_port("mcp-bridge", "TEAM_MCP_PORT", raw);
    if (expected) {
      ASSERT_TRUE(r) << raw;
      EXPECT_EQ(*r, *expected);
    } else {
      ASSERT_FALSE(r) << raw;
      // The line names the variable, never its value.
      EXPECT_EQ(r.error().stderr_line(),
                "MCP_ENV_INVALID_PORT subcommand=mcp-bridge env=TEAM_MCP_PORT: invalid MCP helper port");
    }
  }
}

TEST(Announcement, LineShapeForBothAddressFamilies) {
  EXPECT_EQ(listening_line(boost::asio::ip::make_address("127.0.0.1"), 25808),
            "KALVEXCORE_LISTENING {\"host\":\"127.0.0.1\",\"port\":25808}\n");
  EXPECT_EQ(listening_line(boost::asio::ip::make_address("0:0:0:0:0:0:0:1"), 4190),
            "KALVEXCORE_LISTENING {\"host\":\"::1\",\"port\":4190}\n");
}

// The announcement leaves in one piece, after whatever standard output had
// buffered before it.
TEST(Announcement, WrittenWholeAfterBufferedOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
  std::fputs("buffered\n", stdout);  // still in stdio's buffer
  emit_listening_event(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1234));
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "buffered\nKALVEXCORE_LISTENING {\"host\":\"127.0.0.1\",\"port\":1234}\n");
}

}  // namespace
}  // namespace kalvex::app
