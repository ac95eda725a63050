// The ACP client against a scripted agent: framing, ids, errors, time-outs,
// an agent that dies, and handlers that wait.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kalvexcore-ai-agent/protocol/custom_agent_probe.hpp"
#include "kalvexcore-ai-agent/protocol/send_error.hpp"
#include "support/harness.hpp"
#include "support/process_table.hpp"

namespace {

using namespace kalvexcore_ai_agent;
using namespace kalvexcore_ai_agent::protocol;
using namespace agent_test;
namespace asio = boost::asio;
using std::chrono::milliseconds;
using K = AgentStreamEventKind;

class AcpConnectionTest : public ProcessTest {};

acp::PromptRequest prompt_of(const std::string& text) {
  acp::PromptRequest r;
  r.session_id = "s1";
  r.prompt.push_back(acp::ContentBlock::text_block(text));
  return r;
}

acp::NewSessionRequest new_session_in(std::string cwd) {
  acp::NewSessionRequest r;
  r.cwd = std::move(cwd);
  return r;
}

asio::awaitable<void> finish(ConnectedAgent& a) {
  a.client.reset();
  co_await a.process->kill(milliseconds(500));
}

TEST_F(AcpConnectionTest, InitializeTimeLimitIsASetting) {
  LogCapture logs;
  auto body = []() -> asio::awaitable<std::string> {
    AcpSettings settings;
    settings.initialize_timeout = std::chrono::seconds(1);
    auto a = co_await start_agent(fake_agent("silent"), settings);
    std::string text = a->connect_error ? a->connect_error->to_string() : "connected";
    co_await finish(*a);
    co_return text;
  };
  EXPECT_EQ(run_coroutine(body(), kOnTwoThreads), "Initialize handshake timed out after 1s");
  const auto failed = logs.with_message("feedback.runtime.acp_initialize_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "kalvexcore_feedback_diagnostics");
  EXPECT_EQ(failed[0].fields["failure_class"], "timeout");
  EXPECT_GE(failed[0].fields["elapsed_ms"].get<int>(), 1000);
  EXPECT_EQ(AcpSettings{}.initialize_timeout, std::chrono::seconds(30));
}

TEST_F(AcpConnectionTest, InitializeErrorAndEarlyExit) {
  LogCapture logs;
  auto body = []() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const char* scenario : {"init_error", "exit_stderr"}) {
      auto a = co_await start_agent(fake_agent(scenario));
      out.push_back(a->connect_error ? a->connect_error->to_string() : "connected");
      co_await finish(*a);
    }
    co_return out;
  };
  const auto texts = run_coroutine(body(), kOnTwoThreads);
  EXPECT_EQ(texts[0], R"(Engine internal error (code -32603) ({"details":"backend exploded"}))");
  EXPECT_EQ(texts[1], "Agent process disconnected");
  const auto failed = logs.with_message("feedback.runtime.acp_initialize_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].fields["failure_class"], "agent_error");
  EXPECT_EQ(failed[1].fields["failure_class"], "channel_dropped");
}

TEST_F(AcpConnectionTest, AgentErrorCodesWithData) {
  auto body = []() -> asio::awaitable<void> {
    auto a = co_await start_agent(fake_agent("errors"));
    EXPECT_TRUE(a->client);
    auto& c = *a->client;
    auto session = co_await c.new_session(new_session_in("/tmp"));
    EXPECT_TRUE(session);
    acp::SetSessionModelRequest request1{"s1", "m"};
    auto model = co_await c.set_model(std::move(request1));
    EXPECT_EQ(model.error().to_string(), "Method not supported: session/set_model");
    auto turn = co_await c.prompt(prompt_of("hi"));
    EXPECT_EQ(turn.error().kind(), AcpError::Kind::AgentInternal);
    const auto classified = AgentSendError::from_acp_error_ref(turn.error()).stream_error();
    EXPECT_EQ(classified.code, kalvex::api::AgentErrorCode::UserLlmProviderRateLimited);
    acp::LoadSessionRequest request2{{}, "/tmp", "old"};
    auto load = co_await c.load_session(std::move(request2));
    EXPECT_EQ(load.error().to_string(), "Session not found: session/load");
    // A failed request leaves the client usable.
    acp::SetSessionModeRequest request3{"s1", "code"};
    auto mode = co_await c.set_mode(std::move(request3));
    EXPECT_TRUE(mode);
    acp::SetSessionConfigOptionRequest request4{"s1", "effort", "high"};
    auto option = co_await c.set_config_option(std::move(request4));
    EXPECT_TRUE(option);
    EXPECT_EQ(option->config_options.size(), 2u);
    EXPECT_EQ(option->config_options[0]["currentValue"], "high");
    co_await finish(*a);

    auto auth = co_await start_agent(fake_agent("auth"));
    auto refused = co_await auth->client->new_session(new_session_in("/tmp"));
    EXPECT_EQ(refused.error().kind(), AcpError::Kind::AuthRequired);
    co_await finish(*auth);
  };
  run_coroutine(body(), kOnTwoThreads);
}

TEST_F(AcpConnectionTest, HugeLinesAndLineSeparatorsInsideFrames) {
  auto body = []() -> asio::awaitable<std::string> {
    auto a = co_await start_agent(fake_agent("ok"));
    auto turn = co_await a->client->prompt(prompt_of("big"));
    EXPECT_TRUE(turn);
    auto events = co_await collect(*a->events, 1);
    co_await finish(*a);
    co_return events.empty() ? std::string() : events[0].get<K::Content>().content;
  };
  const std::string text = run_coroutine(body(), kOnTwoThreads);
  std::string unit = "\u2028line\u2029" + std::string(1024, 'A');
  EXPECT_EQ(text.size(), unit.size() * 10 * 1024);
  EXPECT_GT(text.size(), 10u * 1024 * 1024);
  EXPECT_EQ(text.substr(0, unit.size()), unit);
}

TEST_F(AcpConnectionTest, AgentRequestIdsAreEchoedExactly) {
  auto body = []() -> asio::awaitable<std::vector<std::string>> {
    auto a = co_await start_agent(fake_agent("ok"));
    auto turn = co_await a->client->prompt(prompt_of("ids"));
    EXPECT_TRUE(turn);
    auto events = co_await collect(*a->events, 3);
    std::vector<std::string> answers;
    for (auto& e : events) answers.push_back(e.get<K::Content>().content);
    co_await finish(*a);
    co_return answers;
  };
  const auto answers = run_coroutine(body(), kOnTwoThreads);
  ASSERT_EQ(answers.size(), 3u);
  const std::string tail = R"(,"error":{"code":-32601,"data":"fs/read_text_file","message":"Method not found"}})";
  EXPECT_EQ(answers[0], R"({"jsonrpc":"2.0","id":12345678901234567890123)" + tail);
  EXPECT_EQ(answers[1], R"({"jsonrpc":"2.0","id":"caf\u00e9-1")" + tail);
  EXPECT_EQ(answers[2], R"({"jsonrpc":"2.0","id":1.50)" + tail);
}

TEST_F(AcpConnectionTest, AnAgentThatDiesMidTurnEndsTheTurnAndLeavesNoZombie) {
  auto body = []() -> asio::awaitable<void> {
    auto a = co_await start_agent(fake_agent("ok"));
    auto session = co_await a->client->new_session(new_session_in("/tmp"));
    EXPECT_TRUE(session);
    const auto pid = static_cast<pid_t>(a->process->pid());
    auto turn = co_await a->client->prompt(prompt_of("die"));
    EXPECT_FALSE(turn);
    if (turn) co_return co_await finish(*a);
    const auto failure = AgentSendError::from_acp_error_ref(turn.error()).stream_error();
    // Never "rate limited" or "billing" because of digits in the request id.
    EXPECT_EQ(failure.code, kalvex::api::AgentErrorCode::UnknownUpstreamError) << *failure.detail;
    EXPECT_EQ(failure.detail, "Engine internal error (code -32603)");
    EXPECT_NE(turn.error().data()->get<std::string>().find("never received"), std::string::npos);
    auto status = co_await a->process->wait_for_exit();
    EXPECT_EQ(status->code(), 1);
    // Reaped, not a zombie: the pid is gone from the process table.
    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    for (int i = 0; i < 50 && std::filesystem::exists(proc); ++i) co_await sleep_for(milliseconds(20));
    EXPECT_FALSE(std::filesystem::exists(proc)) << "zombie left: pid " << pid;
    EXPECT_FALSE(a->client->connected());
    EXPECT_EQ((co_await a->client->prompt(prompt_of("x"))).error().kind(), AcpError::Kind::NotConnected);
    a->client->cancel(acp::CancelNotification{"s1"});  // does nothing
    EXPECT_EQ(a->client->auth_methods()->size(), 0u);
    EXPECT_TRUE(a->client->agent_capabilities()->load_session);
    EXPECT_EQ(a->process->peek_stderr_tail(32), "panic: worker crashed");
    co_await finish(*a);
  };
  run_coroutine(body(), kOnTwoThreads);
}

// A handler waiting for room in a full queue must not hold back the answers
// to our own requests.
TEST_F(AcpConnectionTest, AFullNotificationQueueDoesNotHoldBackAnswers) {
  auto body = []() -> asio::awaitable<void> {
    const AcpSettings defaults;
    auto a = co_await start_agent(fake_agent("flood", "50"), defaults, 2);
    auto session = co_await a->client->new_session(new_session_in("/tmp"));
    EXPECT_TRUE(session);
    EXPECT_EQ(session->session_id, "s1");
    // The queue is drained now: the updates held back arrive in order.
    std::vector<std::string> texts;
    for (int i = 0; i < 50; ++i) {
      auto n = co_await a->notifications->async_recv();
      if (!n) break;
      texts.push_back(n->update.get<acp::SessionUpdate::Kind::AgentMessageChunk>().content.text()->text);
    }
    EXPECT_EQ(texts.size(), 50u);
    EXPECT_EQ(texts.front(), "early 0");
    EXPECT_EQ(texts.back(), "early 49");
    co_await finish(*a);
  };
  run_coroutine(body(), kOnTwoThreads);
}

TEST_F(AcpConnectionTest, ProbeOfAnAgentThatFloodsBeforeAnsweringCompletes) {
  auto spec = fake_agent("flood", "200");
  auto outcome = run_coroutine(acp_probe_command_spec(spec), kOnTwoThreads);
  EXPECT_EQ(kalvex::to_json_text(outcome), R"({"step":"success"})");
}

TEST_F(AcpConnectionTest, AnswersFollowTheUpdatesSentBeforeThem) {
  auto body = []() -> asio::awaitable<std::size_t> {
    auto a = co_await start_agent(fake_agent("ok", "200"));
    auto turn = co_await a->client->prompt(prompt_of("many"));
    EXPECT_TRUE(turn);
    // Every update sent before the answer is on the broadcast already.
    const auto got = drain(*a->events);
    co_await finish(*a);
    co_return got.size();
  };
  EXPECT_EQ(run_coroutine(body(), kOnTwoThreads), 200u);
}

TEST_F(AcpConnectionTest, HistoryReplayedDuringLoadIsQueuedButNotStreamed) {
  LogCapture logs;
  auto body = []() -> asio::awaitable<void> {
    auto a = co_await start_agent(fake_agent("ok"));
    acp::LoadSessionRequest request5{{}, "/tmp", "old-1"};
    auto load = co_await a->client->load_session(std::move(request5));
    EXPECT_TRUE(load);
    auto replayed = a->notifications->try_recv();
    EXPECT_TRUE(replayed);
    EXPECT_TRUE(drain(*a->events).empty());
    auto turn = co_await a->client->prompt(prompt_of("after"));
    EXPECT_TRUE(turn);
    auto events = drain(*a->events);
    EXPECT_EQ(events.size(), 1u);
    co_await finish(*a);
  };
  run_coroutine(body(), kOnTwoThreads);
  // Destroying the client ends its connection task.
  const auto closed = logs.with_message("ACP SDK connection closed normally");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].fields["close_phase"], "ShuttingDown");
  EXPECT_EQ(logs.with_message("[ACP] <- $session/update").size(), 1u);  // none while loading
}

// ---- probes ----

std::string probe(std::string command, std::vector<std::string> args, std::map<std::string, std::string> env = {},
                  ProbeSettings settings = {}) {
  return kalvex::to_json_text(run_coroutine(try_connect_custom_agent(nullptr, std::move(command), std::move(args), std::move(env), settings), kOnTwoThreads));
}

TEST_F(AcpConnectionTest, CustomAgentProbeOutcomes) {
  const std::string script = (fixtures_dir() / "fake_agent.py").string();
  EXPECT_EQ(probe("  python3   -u  --ignored ", {script, "ok"}), R"({"step":"success"})");
  EXPECT_EQ(probe("python3", {script, "auth"}),
            R"({"step":"fail_auth","error":"Agent reachable but requires login/authorization"})");
  EXPECT_EQ(probe("kalvex-no-such-agent --acp", {}),
            R"({"step":"fail_cli","error":"command 'kalvex-no-such-agent' not found in PATH"})");
  EXPECT_EQ(probe("/no/such/agent", {}), R"({"step":"fail_cli","error":"command '/no/such/agent' not found"})");
  EXPECT_EQ(probe("python3", {script, "exit_stderr"}),
            R"({"step":"fail_acp","error":"CLI exited before ACP initialize completed (status=exit status: 3): fatal: config file missing"})");
  EXPECT_EQ(probe("python3", {script, "init_error"}),
            R"x({"step":"fail_acp","error":"ACP initialize failed: Engine internal error (code -32603) ({\"details\":\"backend exploded\"})"})x");
  ProbeSettings quick;
  quick.handshake_limit = std::chrono::seconds(2);
  EXPECT_EQ(probe("python3", {script, "hang_new"}, {}, quick),
            R"({"step":"fail_acp","error":"ACP handshake did not complete within 35s"})");
  quick.acp.initialize_timeout = std::chrono::seconds(1);
  EXPECT_EQ(probe("python3", {script, "silent"}, {}, quick),
            R"({"step":"fail_acp","error":"ACP initialize failed: Initialize handshake timed out after 1s"})");
  EXPECT_TRUE(std::filesystem::is_directory(probe_workspace()));
}

TEST_F(AcpConnectionTest, ProbeStartsInItsWorkspaceWithTheCallersEnvironment) {
  TempDir dir;
  const auto out = dir.path() / "seen";
  EXPECT_EQ(probe("sh", {"-c", "pwd > '" + out.string() + "'; echo \"$PROBE_VAR\" >> '" + out.string() + "'"},
                  {{"PROBE_VAR", "v1"}}).substr(0, 27),
            R"({"step":"fail_acp","error":)");
  std::ifstream f(out);
  std::string cwd, var;
  std::getline(f, cwd);
  std::getline(f, var);
  EXPECT_EQ(cwd, probe_workspace().string());
  EXPECT_EQ(var, "v1");
}

}  // namespace
