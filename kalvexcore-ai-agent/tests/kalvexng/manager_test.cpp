// The built-in engine agent through its real engine, provider and HTTP client
// against the providers' scripted fake vendor on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-ai-agent/manager/kalvexng/agent.hpp"
#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-runtime/async_http.hpp"
#include "support/fixtures.hpp"
#include "support/node_peer.hpp"
#include "support/process_table.hpp"
#include "vendor_script.hpp"

namespace kalvexng_manager_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using kalvex::json;
using kalvex::testkit::run_coroutine;
using namespace kalvexcore_ai_agent;
using kalvexcore_ai_agent::kalvexng::KalvexngAgentManager;
using kalvexcore_ai_agent::kalvexng::KalvexngResolvedConfig;
using Kind = protocol::AgentStreamEventKind;
using namespace asio::experimental::awaitable_operators;

using kalvexng_vendor_script::chunk;
using kalvexng_vendor_script::delta;
using kalvexng_vendor_script::text_answer;

json tool_answer(const std::string& id, const std::string& name, const json& args) {
  json call{{"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
  return json{{"chunks", json::array({delta({{"tool_calls", json::array({call})}}),
                                      chunk({{"choices", json::array({{{"delta", json::object()}, {"finish_reason", "tool_calls"}}})}}),
                                      "data: [DONE]\n\n"})}};
}

// Says something, then never ends.
json stalled_answer() { return json{{"chunks", json::array({delta({{"content", "thinking"}})})}, {"after", "stall"}}; }

json error_answer(int status, const std::string& message) {
  return json{{"status", status},
              {"headers", {{"content-type", "application/json"}}},
              {"chunks", json::array({json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump()})}};
}

SendMessageData message(std::string text, std::string msg_id) {
  SendMessageData m;
  m.content = std::move(text);
  m.msg_id = std::move(msg_id);
  return m;
}

class KalvexngAgent : public ::testing::Test {
 protected:
  KalvexngAgent() { fs::create_directories(workspace()); }

  fs::path workspace() const { return dir_ / "work"; }
  fs::path sessions() const { return dir_ / "sessions"; }

  void start_vendor(const json& script) {
    const auto path = dir_ / "script.json";
    kalvex_test::write_file(path, script.dump());
    peer_.emplace(fs::path(KALVEX_FAKE_VENDORS_DIR) / "server.mjs", std::vector<std::string>{path.string()});
  }

  KalvexngResolvedConfig config() const {
    KalvexngResolvedConfig c;
    c.conversation_id = "conv-1";
    c.provider_id = "provider-1";
    c.provider = "openai";
    c.api_key = "sk-test";
    c.model = "gpt-4o";
    c.base_url = peer_->base("http") + "/v1";
    c.session_dir = sessions();
    return c;
  }

  awaitable<std::shared_ptr<KalvexngAgentManager>> build(KalvexngResolvedConfig c) {
    auto built = co_await KalvexngAgentManager::create("conv-1", workspace().string(), std::move(c), std::nullopt);
    if (!built) throw std::runtime_error("build failed: " + built.error().to_string());
    co_return std::move(*built);
  }

  // The vendor's record of the requests it answered.
  json vendor(const std::string& path) {
    return run_coroutine([&]() -> awaitable<json> {
      kalvexcore_runtime::http_client::AsyncHttpClient client;
      kalvexcore_runtime::http_client::Request r;
      r.url = peer_->base("http") + path;
      auto resp = co_await client.send(std::move(r));
      auto body = co_await resp->read_to_end(1 << 24);
      co_return json::parse(*body);
    }());
  }

  json stored_session() const {
    return json::parse(kalvex_test::read_file(sessions() / "sessions" / "conv-1" / "state.json"));
  }

  kalvex_test::TempDir dir_;
  kalvexng_vendor_script::EngineHome home_{dir_.path()};
  std::optional<kalvex_test::NodePeer> peer_;
};

// Events up to and including the turn's terminal one.
awaitable<std::vector<protocol::AgentStreamEvent>> until_terminal(EventReceiver& rx) {
  std::vector<protocol::AgentStreamEvent> out;
  for (;;) {
    auto ev = co_await rx.async_recv();
    if (!ev) {
      if (ev.error().code == kalvex::ChannelErrc::lagged) continue;
      co_return out;
    }
    out.push_back(*ev);
    if (ev->kind() == Kind::Finish || ev->kind() == Kind::Error) co_return out;
  }
}

awaitable<std::vector<protocol::AgentStreamEvent>> until_terminal_of(EventReceiver rx) {
  co_return co_await until_terminal(rx);
}

awaitable<protocol::AgentStreamEvent> until_kind(EventReceiver& rx, Kind kind) {
  for (;;) {
    auto ev = co_await rx.async_recv();
    if (!ev) {
      if (ev.error().code == kalvex::ChannelErrc::lagged) continue;
      throw std::runtime_error("event stream closed");
    }
    if (ev->kind() == kind) co_return *ev;
  }
}

std::vector<std::string> kinds(const std::vector<protocol::AgentStreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type_name());
  return out;
}

std::size_t count(const std::vector<protocol::AgentStreamEvent>& events, Kind kind) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.kind() == kind; }));
}

TEST_F(KalvexngAgent, TextTurnStreamsAndEndsWithOneFinish) {
  start_vendor(json::array({text_answer("Hello there")}));
  run_coroutine([&]() -> awaitable<void> {
    auto agent = co_await build(config());
    EXPECT_EQ(agent->status(), kalvex::ConversationStatus::Pending);
    EXPECT_EQ(agent->agent_type(), kalvex::AgentType::Kalvexng);
    EXPECT_EQ(agent->provider_id(), "provider-1");
    const auto commands = agent->slash_commands();
    bool has_help = false;
    for (const auto& c : commands) has_help = has_help || c.command == "help";
    EXPECT_TRUE(has_help);
    auto rx = agent->subscribe();
    auto result = co_await agent->send_message(message("Say hello", "m1"));
    EXPECT_TRUE(result);
    const auto events = co_await until_terminal(rx);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"start", "content", "finish"}));
    EXPECT_EQ(events[1].get<Kind::Content>().content, "Hello there");
    EXPECT_EQ(agent->status(), kalvex::ConversationStatus::Finished);
  }());
  const json stored = stored_session();
  EXPECT_EQ(stored["id"], "conv-1");
  ASSERT_EQ(stored["messages"].size(), 2u);
}

// Many deltas written at once: the run waits for a subscriber that falls
// behind instead of letting the broadcast drop what it has not read, and a
// subscriber that stops reading holds it up only for a while.
TEST_F(KalvexngAgent, ABurstOfDeltasReachesASlowSubscriberWhole) {
  constexpr int kDeltas = 600;
  json chunks = json::array();
  for (int i = 0; i < kDeltas; ++i) chunks.push_back(delta({{"content", std::to_string(i) + " "}}));
  chunks.push_back(chunk({{"choices", json::array({{{"delta", json::object()}, {"finish_reason", "stop"}}})}}));
  chunks.push_back("data: [DONE]\n\n");
  start_vendor(json::array({json{{"chunks", chunks}}, json{{"chunks", chunks}}}));
  run_coroutine([&]() -> awaitable<void> {
    auto agent = co_await build(config());
    const auto read_slowly = [](EventReceiver rx) -> awaitable<std::pair<int, std::uint64_t>> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      int content = 0;
      std::uint64_t skipped = 0;
      for (;;) {
        auto ev = co_await rx.async_recv();
        if (!ev) {
          if (ev.error().code != kalvex::ChannelErrc::lagged) break;
          skipped += ev.error().skipped;
          continue;
        }
        if (ev->kind() == Kind::Finish || ev->kind() == Kind::Error) break;
        if (ev->kind() != Kind::Content || ++content % 50 != 0) continue;
        pause.expires_after(std::chrono::milliseconds(2));
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return std::pair{content, skipped};
    };
    auto [sent, got] = co_await kalvex::serialized(agent->send_message(message("count", "m1")) &&
                                                    read_slowly(agent->subscribe()));
    EXPECT_TRUE(sent);
    EXPECT_EQ(got.first, kDeltas);
    EXPECT_EQ(got.second, 0u);

    auto idle = agent->subscribe();  // never read
    auto [again, second] = co_await kalvex::serialized(agent->send_message(message("again", "m2")) &&
                                                        until_terminal_of(agent->subscribe()));
    EXPECT_TRUE(again);
    EXPECT_EQ(kinds(second).back(), "finish");
  }());
}

TEST_F(KalvexngAgent, TwoSendsBackToBackEachEndWithTheirFinish) {
  // The first answer is slow, so the second turn waits for the engine.
  start_vendor(json::array({text_answer("one", 100), text_answer("two")}));
  run_coroutine([&]() -> awaitable<void> {
    auto agent = co_await build(config());
    auto rx = agent->subscribe();
    auto [first, second] = co_await kalvex::serialized(agent->send_message(message("first", "m1")) &&
                                                        agent->send_message(message("second", "m2")));
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    auto events = co_await until_terminal(rx);
    auto more = co_await until_terminal(rx);
    events.insert(events.end(), more.begin(), more.end());
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"start", "content", "finish", "start", "content", "finish"}));
    EXPECT_EQ(events[1].get<Kind::Content>().content, "one");
    EXPECT_EQ(events[4].get<Kind::Content>().content, "two");
  }());
  EXPECT_EQ(stored_session()["messages"].size(), 4u);
}

TEST_F(KalvexngAgent, CancelStopsTheStreamAndATurnStillWaitingForTheEngine) {
  start_vendor(json::array({stalled_answer()}));
  run_coroutine([&]() -> awaitable<void> {
    auto agent = co_await build(config());
    auto rx = agent->subscribe();
    auto watch = agent->subscribe();
    auto controller = [&]() -> awaitable<bool> {
      // The first turn streams: both turns have started, the second waits.
      co_await until_kind(watch, Kind::Content);
      co_await agent->cancel();
      co_return true;
    };
    auto results = co_await kalvex::serialized(
        (agent->send_message(message("first", "m1")) && agent->send_message(message("second", "m2"))) && controller());
    EXPECT_TRUE(std::get<0>(results));
    EXPECT_TRUE(std::get<1>(results));
    auto events = co_await until_terminal(rx);
    auto more = co_await until_terminal(rx);
    events.insert(events.end(), more.begin(), more.end());
    EXPECT_EQ(count(events, Kind::Finish), 2u);
    EXPECT_EQ(count(events, Kind::Error), 0u);
    EXPECT_EQ(count(events, Kind::Start), 1u) << "the second turn must not run the engine";
  }());
  EXPECT_EQ(vendor("/__requests").size(), 1u);
  EXPECT_EQ(vendor("/__closed"), json::array({0}));
}

TEST_F(KalvexngAgent, KillAndWaitReturnsOnceTheTurnHasEnded) {
  start_vendor(json::array({stalled_answer()}));
  run_coroutine([&]() -> awaitable<void> {
    auto agent = co_await build(config());
    // Idle: nothing to wait for.
    co_await agent->kill_and_wait(kalvex::AgentKillReason::IdleTimeout);
    auto rx = agent->subscribe();
    auto watch = agent->subscribe();
    auto killer = [&]() -> awaitable<void> {
      co_await until_kind(watch, Kind::Content);
      const auto started = std::chrono::steady_clock::now();
      co_await agent->kill_and_wait(kalvex::AgentKillReason::UserCancelTimeout);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
      EXPECT_EQ(agent->status(), kalvex::ConversationStatus::Finished);
    };
    auto result = co_await kalvex::serialized(agent->send_message(message("hi", "m1")) && killer());
    EXPECT_TRUE(result);
    const auto events = co_await until_terminal(rx);
    EXPECT_EQ(events.back().kind(), Kind::Finish);
  }());
}

TEST_F(KalvexngAgent, ProviderRejectionEndsTheTurnWithTheClassifiedError) {
  start_vendor(json::array({error_answer(401, "Incorrect API key provided")}));
  run_coroutine([&]() -> awaitable<void> {
    auto agent = co_await build(config());
    auto rx = agent->subscribe();
    auto result = co_await agent->send_message(message("hi", "m1"));
    EXPECT_FALSE(result);
    if (result) co_return;
    const auto& error = result.error().stream_error();
    EXPECT_EQ(error.message, "The model provider rejected the request");
    EXPECT_EQ(error.code, kalvex::api::AgentErrorCode::UserLlmProviderAuthFailed);
    EXPECT_EQ(error.model, "gpt-4o");
    const auto events = co_await until_terminal(rx);
    EXPECT_EQ(count(events, Kind::Finish), 0u);
    EXPECT_EQ(events.back().kind(), Kind::Error);
    if (events.back().kind() == Kind::Error) {
      EXPECT_EQ(events.back().get<Kind::Error>(), error);
    }
  }());
}

// One Write call that needs approval in the default mode, then an answer.
json write_then_done(const fs::path& target) {
  return json::array({tool_answer("call_w1", "Write", {{"file_path", target.string()}, {"content", "written"}}),
                      text_answer("done")});
}

TEST_F(KalvexngAgent, ConfirmApprovesOnlyTheOfferedChoices) {
  struct Case {
    json data;
    bool always;
    bool runs;
    bool always_after;
  };
  const std::vector<Case> cases = {
      {{{"value", "proceed_once"}}, false, true, false},
      // "Once" stays once even with the flag.
      {{{"value", "proceed_once"}}, true, true, false},
      {{{"value", "proceed_always"}}, true, true, true},
      {{{"value", "cancel"}}, false, false, false},
      // Unknown, missing or garbled answers deny instead of approving.
      {{{"value", "yes"}}, true, false, false},
      {json::object(), false, false, false},
      {{{"value", 1}}, false, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.data.dump() + (c.always ? " always" : ""));
    const fs::path target = workspace() / ("out-" + std::to_string(i) + ".txt");
    start_vendor(write_then_done(target));
    run_coroutine([&]() -> awaitable<void> {
      auto agent = co_await build(config());
      auto rx = agent->subscribe();
      auto watch = agent->subscribe();
      auto answer = [&]() -> awaitable<void> {
        const auto asked = co_await until_kind(watch, Kind::AcpPermission);
        const auto confirmation = asked.get<Kind::AcpPermission>().confirmation();
        EXPECT_EQ(confirmation.call_id, "call_w1");
        EXPECT_EQ(confirmation.title, "edit wants to use: Write");
        EXPECT_EQ(agent->get_confirmations(), std::vector<kalvex::Confirmation>{confirmation});
        co_await agent->confirm("m1", confirmation.call_id, c.data, c.always);
        EXPECT_TRUE(agent->get_confirmations().empty());
      };
      auto result = co_await kalvex::serialized(agent->send_message(message("write it", "m1")) && answer());
      EXPECT_TRUE(result);
      const auto events = co_await until_terminal(rx);
      EXPECT_EQ(events.back().kind(), Kind::Finish);
      bool denied = false;
      for (const auto& e : events) {
        const auto* call = e.get_if<Kind::ToolCall>();
        if (call && call->call_id == "call_w1" && call->name == "cancelled: User denied the tool request" &&
            call->status == protocol::ToolCallStatus::Error) {
          denied = true;
        }
      }
      EXPECT_EQ(denied, !c.runs);
      EXPECT_EQ(agent->is_auto_approved("edit"), c.always_after);
    }());
    EXPECT_EQ(fs::exists(target), c.runs);
    peer_.reset();
  }
}

TEST_F(KalvexngAgent, StopDuringAnApprovalWaitClosesTheCallAndTheAgentGoesOn) {
  const fs::path target = workspace() / "never.txt";
  start_vendor(json::array({tool_answer("call_w1", "Write", {{"file_path", target.string()}, {"content", "x"}}),
                            text_answer("back again")}));
  run_coroutine([&]() -> awaitable<void> {
    auto agent = co_await build(config());
    auto rx = agent->subscribe();
    auto watch = agent->subscribe();
    auto stopper = [&]() -> awaitable<void> {
      co_await until_kind(watch, Kind::AcpPermission);
      co_await agent->cancel();
      EXPECT_TRUE(agent->get_confirmations().empty());
    };
    auto result = co_await kalvex::serialized(agent->send_message(message("write", "m1")) && stopper());
    EXPECT_TRUE(result);
    auto events = co_await until_terminal(rx);
    EXPECT_EQ(events.back().kind(), Kind::Finish);
    // The next turn runs normally.
    auto next = co_await agent->send_message(message("again", "m2"));
    EXPECT_TRUE(next);
    events = co_await until_terminal(rx);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"start", "content", "finish"}));
  }());
  EXPECT_FALSE(fs::exists(target));
  const json messages = stored_session()["messages"];
  ASSERT_GE(messages.size(), 3u);
  EXPECT_NE(messages[2].dump().find("Tool execution canceled by user"), std::string::npos) << messages.dump();
}

TEST_F(KalvexngAgent, ModeOptionFollowsTheApprovalModeAndYoloNeverAsks) {
  const fs::path target = workspace() / "yolo.txt";
  start_vendor(write_then_done(target));
  run_coroutine([&]() -> awaitable<void> {
    auto c = config();
    c.session_mode = "auto_edit";
    auto agent = co_await build(std::move(c));
    auto options = co_await agent->config_options();
    EXPECT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].current_value, "auto_edit");
    agent->set_mode("YOLO");
    EXPECT_EQ(agent->current_mode(), "default");
    agent->set_mode("yolo");
    options = co_await agent->config_options();
    EXPECT_EQ(options[0].current_value, "yolo");
    auto rx = agent->subscribe();
    auto result = co_await agent->send_message(message("write it", "m1"));
    EXPECT_TRUE(result);
    const auto events = co_await until_terminal(rx);
    EXPECT_EQ(count(events, Kind::AcpPermission), 0u);
    EXPECT_EQ(events.back().kind(), Kind::Finish);
  }());
  EXPECT_EQ(kalvex_test::read_file(target), "written");
}

TEST_F(KalvexngAgent, FinalInputDumpKeepsNamesAndMasksSecretValues) {
  start_vendor(json::array({text_answer("ok")}));
  run_coroutine([&]() -> awaitable<void> {
    auto c = config();
    c.prompt_dump_dir = dir_ / "prompt-dumps";
    c.system_prompt = "Be brief.";
    c.env = {{"KALVEX_RUNTIME_TOKEN", "runtime-secret-1"}};
    kalvex_config::McpServerConfig team;
    team.command = "/nonexistent/team-bridge";
    team.args = std::vector<std::string>{"mcp-team-stdio"};
    team.env = std::map<std::string, std::string>{{"TEAM_MCP_TOKEN", "team-secret-2"}};
    c.mcp_servers["kalvexcore-team"] = team;
    auto agent = co_await build(std::move(c));
    SendMessageData m = message("hello", "m1");
    m.turn_id = "turn_1";
    EXPECT_TRUE(co_await agent->send_message(std::move(m)));
  }());
  std::vector<fs::path> dumps;
  for (const auto& e : fs::directory_iterator(dir_ / "prompt-dumps")) dumps.push_back(e.path());
  ASSERT_EQ(dumps.size(), 1u);
  const std::string text = kalvex_test::read_file(dumps[0]);
  EXPECT_EQ(text.find("runtime-secret-1"), std::string::npos);
  EXPECT_EQ(text.find("team-secret-2"), std::string::npos);
  EXPECT_EQ(text.find("sk-test"), std::string::npos);
  const json dump = json::parse(text);
  EXPECT_EQ(dump["kind"], "kalvexng-final-input");
  EXPECT_EQ(dump["turn_id"], "turn_1");
  EXPECT_EQ(dump["input"], (json{{"system_prompt", "Be brief."}, {"user_content", "hello"}}));
  const json& ctx = dump["resolved_context"];
  EXPECT_EQ(ctx["provider"], "openai");
  EXPECT_EQ(ctx["workspace"]["path"], workspace().string());
  EXPECT_TRUE(ctx["runtime_env"].contains("KALVEX_RUNTIME_TOKEN"));
  EXPECT_TRUE(ctx["mcp_servers"]["kalvexcore-team"]["env"].contains("TEAM_MCP_TOKEN"));
}

TEST_F(KalvexngAgent, StopDuringACommandKillsItsProcessGroup) {
  kalvex_test::become_subreaper();
  start_vendor(json::array({tool_answer("call_x1", "ExecCommand", {{"cmd", "sleep 600 & sleep 600"}}),
                            text_answer("never")}));
  run_coroutine([&]() -> awaitable<void> {
    auto c = config();
    c.session_mode = "yolo";
    auto agent = co_await build(std::move(c));
    auto rx = agent->subscribe();
    auto stopper = [&]() -> awaitable<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 400; ++i) {
        std::size_t sleeping = 0;
        for (const auto& p : kalvex_test::live_descendants()) sleeping += p.comm == "sleep" ? 1 : 0;
        if (sleeping == 2) break;
        timer.expires_after(std::chrono::milliseconds(25));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_await agent->cancel();
      co_return true;
    };
    auto results = co_await kalvex::serialized(agent->send_message(message("run it", "m1")) && stopper());
    EXPECT_TRUE(std::get<0>(results));
    const auto events = co_await until_terminal(rx);
    EXPECT_EQ(events.back().kind(), Kind::Finish);
  }());
  // The vendor peer stays; no command may.
  std::vector<kalvex_test::ProcInfo> sleeping;
  for (int i = 0; i < 200; ++i) {
    sleeping.clear();
    for (const auto& p : kalvex_test::live_descendants()) {
      if (p.comm == "sleep") sleeping.push_back(p);
    }
    if (sleeping.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(sleeping.empty()) << kalvex_test::describe(sleeping);
  const json messages = stored_session()["messages"];
  EXPECT_NE(messages.back().dump().find("Tool execution canceled by user"), std::string::npos) << messages.dump();
}

TEST_F(KalvexngAgent, ANewConversationPrunesNoOtherConversationsSession) {
  // Twenty stored conversations, the engine's default limit.
  {
    kalvex_agent::SessionManager store(sessions(), 20);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.create("openai", "gpt-4o", "/w", "old-" + std::to_string(i)));
  }
  start_vendor(json::array({text_answer("unused")}));
  run_coroutine([&]() -> awaitable<void> { co_await build(config()); }());
  EXPECT_TRUE(fs::exists(sessions() / "sessions" / "conv-1" / "state.json"));
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(fs::exists(sessions() / "sessions" / ("old-" + std::to_string(i)) / "state.json")) << i;
  }
}

}  // namespace
}  // namespace kalvexng_manager_test
