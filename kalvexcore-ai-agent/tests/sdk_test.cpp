// Our client against an agent built on the official ACP TypeScript SDK.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kalvexcore-ai-agent/protocol/acp.hpp"
#include "kalvexcore-ai-agent/protocol/translate.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "support/harness.hpp"

namespace {

using namespace kalvexcore_ai_agent;
using namespace kalvexcore_ai_agent::protocol;
using namespace agent_test;
namespace asio = boost::asio;
using kalvex::json;
using std::chrono::milliseconds;
using K = AgentStreamEventKind;

class SdkAgentTest : public ProcessTest {};

CommandSpec sdk_agent() {
  return CommandSpec{"node", {(fs::path(KALVEX_SDK_AGENT_DIR) / "agent.mjs").string()}, {}, std::nullopt};
}

acp::PromptRequest prompt_of(std::string session, const std::string& text) {
  acp::PromptRequest r;
  r.session_id = std::move(session);
  r.prompt.push_back(acp::ContentBlock::text_block(text));
  return r;
}

asio::awaitable<void> finish(ConnectedAgent& a) {
  a.client.reset();
  auto killed = co_await a.process->kill(milliseconds(500));
  EXPECT_TRUE(killed);
}

TEST_F(SdkAgentTest, HandshakeAndSessions) {
  auto body = []() -> asio::awaitable<void> {
    auto a = co_await start_agent(sdk_agent());
    EXPECT_TRUE(a->client) << (a->connect_error ? a->connect_error->to_string() : "");
    if (!a->client) co_return co_await finish(*a);
    auto& c = *a->client;
    EXPECT_TRUE(c.agent_capabilities()->load_session);
    EXPECT_TRUE(c.agent_capabilities()->mcp_capabilities.http);
    EXPECT_EQ(c.auth_methods()->at(0)["id"], "fixture-login");
    EXPECT_EQ(c.initialize_response()->agent_info->at("name"), "sdk-fixture");

    acp::NewSessionRequest fresh;
    fresh.cwd = "/tmp";
    auto session = co_await c.new_session(fresh);
    EXPECT_TRUE(session);
    EXPECT_EQ(session->session_id, "sdk-session-1");
    EXPECT_EQ(session->modes->current_mode_id, "ask");
    EXPECT_EQ((*session->modes->available_modes).size(), 2u);

    acp::NewSessionRequest locked;
    locked.cwd = "/tmp/needs-auth";
    auto refused = co_await c.new_session(locked);
    EXPECT_EQ(refused.error().kind(), AcpError::Kind::AuthRequired);

    acp::SetSessionModelRequest request1{"sdk-session-1", "m"};
    auto model = co_await c.set_model(std::move(request1));
    EXPECT_EQ(model.error().kind(), AcpError::Kind::MethodNotFound);

    // History replayed during the load goes to the queue only.
    acp::LoadSessionRequest request2{{}, "/tmp", "sdk-session-1"};
    auto loaded = co_await c.load_session(std::move(request2));
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().to_string());
    std::vector<acp::SessionUpdate::Kind> queued;
    while (auto n = a->notifications->try_recv()) queued.push_back(n->update.kind());
    EXPECT_EQ(queued, (std::vector{acp::SessionUpdate::Kind::UserMessageChunk, acp::SessionUpdate::Kind::AgentMessageChunk}));
    EXPECT_TRUE(drain(*a->events).empty());

    acp::SetSessionModeRequest request3{"sdk-session-1", "code"};
    auto mode = co_await c.set_mode(std::move(request3));
    EXPECT_TRUE(mode);
    auto mode_events = co_await collect(*a->events, 1);
    EXPECT_EQ(mode_events.at(0).to_json(), json::parse(R"({"type":"acp_mode_info","data":{"currentModeId":"code"}})"));
    co_await finish(*a);
  };
  run_coroutine(body(), kOnTwoThreads);
}

TEST_F(SdkAgentTest, PromptStreamsChunksToolCallsAndAPlan) {
  auto body = []() -> asio::awaitable<void> {
    auto a = co_await start_agent(sdk_agent());
    if (!a->client) co_return co_await finish(*a);
    acp::NewSessionRequest request4{"/tmp", {}, {}, {}};
    auto session = co_await a->client->new_session(std::move(request4));
    auto turn = co_await a->client->prompt(prompt_of(session->session_id, "stream"));
    EXPECT_TRUE(turn);
    EXPECT_EQ(turn->stop_reason, acp::StopReason::EndTurn);
    auto events = drain(*a->events);
    std::vector<std::string> kinds;
    for (auto& e : events) kinds.emplace_back(e.type_name());
    EXPECT_EQ(kinds, (std::vector<std::string>{"content", "content", "thinking", "acp_tool_call", "acp_tool_call", "plan",
                                               "available_commands"}));
    if (events.size() == 7) {
      EXPECT_EQ(events[0].get<K::Content>().content + events[1].get<K::Content>().content, "Hello");
      EXPECT_EQ(events[3].to_json()["data"], json::parse(R"({"session_id":"sdk-session-1","update":{
          "sessionUpdate":"tool_call","tool_call_id":"call-1","status":"pending","title":"Search the tree","kind":"read",
          "rawInput":{"pattern":"main"},"locations":[{"path":"/src/main.c"}]}})"));
      EXPECT_EQ(events[4].to_json()["data"]["update"], json::parse(R"({"sessionUpdate":"tool_call_update",
          "tool_call_id":"call-1","status":"completed","rawOutput":{"matches":2,"status":"completed"},
          "content":[{"type":"content","content":{"type":"text","text":"2 matches"}},
                     {"type":"diff","path":"/src/main.c","new_text":"int main;"}]})"));
      EXPECT_EQ(events[5].to_json()["data"], json::parse(R"({"session_id":"sdk-session-1","entries":[
          {"content":"Read the code","priority":"high","status":"completed"},
          {"content":"Fix it","priority":"medium","status":"pending"}]})"));
      EXPECT_EQ(events[6].to_json()["data"],
                json::parse(R"({"commands":[{"name":"review","description":"Review the change","input":{"hint":"what"}}]})"));
    }
    co_await finish(*a);
  };
  run_coroutine(body(), kOnTwoThreads);
}

std::string translate_permission(const acp::RequestPermissionRequest& r) {
  return kalvex::to_json_text(permission_request_to_event_data(r).to_confirmation());
}

asio::awaitable<json> permission_turn(std::optional<std::string> choose) {
  using namespace asio::experimental::awaitable_operators;
  auto a = co_await start_agent(sdk_agent());
  if (!a->client) {
    co_await finish(*a);
    co_return json();
  }
  acp::NewSessionRequest request5{"/tmp", {}, {}, {}};
  auto session = co_await a->client->new_session(std::move(request5));
  const std::string sid = session->session_id;
  auto answer_permission = [&]() -> asio::awaitable<std::string> {
    auto request = co_await a->permissions->async_recv();
    if (!request) co_return std::string();
    const auto data = translate_permission(request->request);
    if (choose) {
      request->reply.send(PermissionDecision::selected(*choose));
    } else {
      a->client->cancel(acp::CancelNotification{sid});
      request->reply.send(PermissionDecision::cancelled());
    }
    co_return data;
  };
  auto both = co_await kalvex::serialized(a->client->prompt(prompt_of(sid, "permission")) && answer_permission());
  json out = json::object();
  auto& [turn, permission] = both;
  out["stop"] = turn ? std::string(kalvex::enum_text(turn->stop_reason)) : turn.error().to_string();
  out["permission"] = json::parse(permission);
  json texts = json::array();
  for (auto& e : drain(*a->events)) {
    if (e.kind() == K::Content) texts.push_back(e.get<K::Content>().content);
  }
  out["texts"] = texts;
  co_await finish(*a);
  co_return out;
}

TEST_F(SdkAgentTest, PermissionRequestIsAnsweredWithTheChosenOption) {
  const json out = run_coroutine(permission_turn("allow"), kOnTwoThreads);
  EXPECT_EQ(out["stop"], "end_turn");
  EXPECT_EQ(out["texts"], json::parse(R"(["chosen:allow"])"));
  EXPECT_EQ(out["permission"], json::parse(R"({"id":"call-2","call_id":"call-2","title":"Write file","action":null,
      "description":"Write notes.txt","command_type":"edit","options":[{"label":"Allow once","value":"allow","params":null},
      {"label":"Never","value":"never","params":null}]})"));
}

TEST_F(SdkAgentTest, CancelDuringAPermissionRequest) {
  const json out = run_coroutine(permission_turn(std::nullopt), kOnTwoThreads);
  EXPECT_EQ(out["stop"], "cancelled");
  EXPECT_EQ(out["texts"], json::array());
}

TEST_F(SdkAgentTest, CancelEndsARunningTurn) {
  auto body = []() -> asio::awaitable<std::string> {
    auto a = co_await start_agent(sdk_agent());
    if (!a->client) {
      co_await finish(*a);
      co_return "";
    }
    acp::NewSessionRequest request6{"/tmp", {}, {}, {}};
    auto session = co_await a->client->new_session(std::move(request6));
    const std::string sid = session->session_id;
    auto cancel_when_working = [&]() -> asio::awaitable<void> {
      auto first = co_await collect(*a->events, 1);
      EXPECT_EQ(first.size(), 1u);
      a->client->cancel(acp::CancelNotification{sid});
    };
    using namespace asio::experimental::awaitable_operators;
    auto turn = co_await kalvex::serialized(a->client->prompt(prompt_of(sid, "wait")) && cancel_when_working());
    std::string stop = turn ? std::string(kalvex::enum_text(turn->stop_reason)) : turn.error().to_string();
    co_await finish(*a);
    co_return stop;
  };
  EXPECT_EQ(run_coroutine(body(), kOnTwoThreads), "cancelled");
}

}  // namespace
