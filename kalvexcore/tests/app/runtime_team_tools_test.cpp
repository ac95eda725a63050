// The runtime team-tools routes over loopback HTTP, against a team service
// with a live session on a real team file and runtime tokens issued by the
// token service as a member's agent process gets them.
#include <gtest/gtest.h>

#include "../http_request.hpp"
#include "../program_support.hpp"
#include "http_test_support.hpp"
#include "kalvexcore/router/runtime_team_tools.hpp"
#include "session_support.hpp"

namespace kalvex::app {
namespace {

using kalvexcore_team::TeammateRole;
using kalvexcore_team::testing::member;

struct RuntimeTeamTools : ::testing::Test, kalvexcore_team::testing::TeamWorld {
  std::shared_ptr<kalvexcore_ai_agent::RuntimeTokenService> tokens =
      std::make_shared<kalvexcore_ai_agent::RuntimeTokenService>();
  std::optional<http::test::TestServer> server;

  RuntimeTeamTools() {
    seed_team("team-1", {member("lead", "Lead", TeammateRole::Lead), member("m1", "Mia", TeammateRole::Teammate)});
    conversations->add_binding("conv-lead", "user-1", "team-1", "lead");
    conversations->add_binding("conv-m1", "user-1", "team-1", "m1");
    conversations->add_binding("conv-solo", "user-1", std::nullopt, std::nullopt);
    conversations->add_binding("conv-other", "user-2", std::nullopt, std::nullopt);
    server.emplace(router::runtime_team_tools_routes(service, tokens));
  }
  ~RuntimeTeamTools() override {
    service->stop_session_unchecked("team-1");
    server->stop();
  }

  std::string token_for(const std::string& user, const std::string& conversation,
                        std::span<const kalvexcore_ai_agent::RuntimeCapability> caps =
                            kalvexcore_ai_agent::kAllRuntimeCapabilities) {
    auto issued = tokens->issue(user, conversation, "default", caps);
    EXPECT_TRUE(issued.has_value());
    return issued ? issued->token : std::string();
  }
  std::vector<std::string> headers(const std::string& user, const std::string& conversation, const std::string& token) {
    return {"x-kalvexcore-user-id: " + user, "x-kalvexcore-conversation-id: " + conversation,
            "x-kalvexcore-runtime-token: " + token, "content-type: application/json"};
  }
  http::test::HttpResult context(const std::vector<std::string>& h) {
    return http::test::http("GET", server->url("/api/runtime/team-tools/context"), h);
  }
  http::test::HttpResult call(const std::vector<std::string>& h, const std::string& body) {
    return http::test::http("POST", server->url("/api/runtime/team-tools/call"), h, body);
  }
};

json body_of(const http::test::HttpResult& r) {
  auto parsed = from_json_text<json>(r.body);
  EXPECT_TRUE(parsed.has_value()) << r.body;
  return parsed ? *parsed : json();
}

TEST_F(RuntimeTeamTools, ContextAnswersFromStoredDataWithTheRouteEnvelope) {
  const auto lead = context(headers("user-1", "conv-lead", token_for("user-1", "conv-lead")));
  EXPECT_EQ(lead.status, 200);
  const json b = body_of(lead);
  EXPECT_EQ(b["success"], true);
  EXPECT_EQ(b["meta"], (json{{"schema_version", 1}, {"command", "team context"}}));
  EXPECT_EQ(b["data"]["team_id"], "team-1");
  EXPECT_EQ(b["data"]["slot_id"], "lead");
  EXPECT_EQ(b["data"]["agent_name"], "Lead");
  EXPECT_EQ(b["data"]["allowed_tools"].size(), 10u);
  EXPECT_FALSE(b.contains("error"));

  // Headers are trimmed; a conversation outside a team is a success.
  const auto solo = context({"x-kalvexcore-user-id:  user-1 ", "x-kalvexcore-conversation-id: conv-solo",
                             "x-kalvexcore-runtime-token:   " + token_for("user-1", "conv-solo")});
  EXPECT_EQ(solo.status, 200);
  EXPECT_EQ(body_of(solo)["data"]["in_team"], false);

  // The conversation of another user, and one that does not exist.
  const auto other = context(headers("user-1", "conv-other", token_for("user-1", "conv-other")));
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(body_of(other)["error"]["message"], "conversation does not belong to user");
  const auto ghost = context(headers("user-1", "conv-ghost", token_for("user-1", "conv-ghost")));
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(body_of(ghost)["error"]["code"], "conversation_not_found");
}

TEST_F(RuntimeTeamTools, EveryAuthFailureIsTheSame401) {
  const std::string good = token_for("user-1", "conv-m1");
  const kalvexcore_ai_agent::RuntimeCapability read_only[] = {kalvexcore_ai_agent::RuntimeCapability::TeamContextRead};
  const std::string reader = token_for("user-1", "conv-lead", read_only);
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"x-kalvexcore-user-id: user-1", "x-kalvexcore-conversation-id: conv-m1"},
      headers("user-1", "conv-m1", "   "),
      headers("user-1", "conv-m1", "not-a-token"),
      headers("user-2", "conv-m1", good),
      headers("user-1", "conv-lead", good),  // a valid token of another conversation
      headers("user-1", "conv-m1", good + "\xc3\xa9"),  // a byte outside visible ASCII
  };
  for (const auto& h : refused) {
    const auto r = context(h);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.body, R"({"success":false,"error":{"code":"runtime_auth_failed","message":"runtime auth failed"},)"
                      R"("meta":{"schema_version":1,"command":"team context"}})");
  }
  // The call route asks for the tool-call capability.
  const auto r = call(headers("user-1", "conv-lead", reader), R"({"tool":"team_members"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(body_of(r)["meta"]["command"], "team call");
  // A body the reader refuses is refused before the headers are looked at.
  const auto not_json = call({"content-type: application/json"}, "{");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(body_of(not_json)["code"], "BAD_REQUEST");
  const auto unknown = call({"content-type: application/json"}, R"({"tool":"team_nope"})");
  EXPECT_EQ(unknown.status, 400);
}

TEST_F(RuntimeTeamTools, CallsRunThroughTheLiveSessionsExecutor) {
  const auto lead_headers = headers("user-1", "conv-lead", token_for("user-1", "conv-lead"));
  const auto mate_headers = headers("user-1", "conv-m1", token_for("user-1", "conv-m1"));

  // No live session yet.
  const auto cold = call(lead_headers, R"({"tool":"team_members"})");
  EXPECT_EQ(cold.status, 404);
  EXPECT_EQ(body_of(cold)["error"], (json{{"code", "team_not_found"}, {"message", "active team session not found"}}));

  auto started = server->run(service->ensure_session("team-1", "user-1"));
  ASSERT_TRUE(started) << started.error().message();

  const auto members = call(lead_headers, R"({"tool":"team_members"})");
  EXPECT_EQ(members.status, 200) << members.body;
  const json m = body_of(members);
  EXPECT_EQ(m["success"], true);
  EXPECT_EQ(m["data"].size(), 2u);  // the tool's text read back as JSON
  EXPECT_EQ(m["meta"]["command"], "team call");

  const auto sent = call(mate_headers, R"({"tool":"team_send_message","arguments":{"to":"lead","message":"hi"}})");
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(body_of(sent)["data"]["target"]["slot_id"], "lead");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE to_agent_id = 'lead' AND from_agent_id = 'm1'"), 1);

  const auto denied = call(mate_headers, R"({"tool":"team_rename_agent","arguments":{"slot_id":"m1","new_name":"x"}})");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(body_of(denied)["error"],
            (json{{"code", "permission_denied"}, {"message", "Only Lead can use team_rename_agent"}}));

  // Arguments left out are null, which the record refuses.
  const auto bad = call(lead_headers, R"({"tool":"team_task_create"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(body_of(bad)["error"]["code"], "schema_validation_failed");

  const auto outside = call(headers("user-1", "conv-solo", token_for("user-1", "conv-solo")), R"({"tool":"team_members"})");
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(body_of(outside)["error"], (json{{"code", "not_in_team"}, {"message", "conversation is not in a team"}}));
}

// The built server outside local mode: the two routes stand outside CSRF and
// sign-in, so a caller with neither meets the routes' own token check.
TEST(RuntimeTeamToolsServer, TheRoutesAnswerBeforeAnySignInOrCsrfCheck) {
  testing::TempDir dir;
  auto server = testing::start_server({"--data-dir", (dir.path() / "data").string()});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  const auto ctx = testing::request(*port, "GET", "/api/runtime/team-tools/context");
  EXPECT_EQ(ctx.status, 401);
  EXPECT_EQ(ctx.body, R"({"success":false,"error":{"code":"runtime_auth_failed","message":"runtime auth failed"},)"
                      R"("meta":{"schema_version":1,"command":"team context"}})");
  const auto call = testing::request(*port, "POST", "/api/runtime/team-tools/call", R"({"tool":"team_members"})");
  EXPECT_EQ(call.status, 401);
  EXPECT_EQ(from_json_text<json>(call.body).value_or(json())["meta"]["command"], "team call");
  // A module route of the same server does ask for CSRF first.
  const auto guarded = testing::request(*port, "POST", "/api/teams", "{}");
  EXPECT_EQ(guarded.status, 403) << guarded.body;
}

}  // namespace
}  // namespace kalvex::app
