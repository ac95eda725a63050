// The scheduled-job routes through the built server in local mode: "a1" is
// a user assistant (seeded with sqlite3) on an SDK agent that no catalogue
// row describes. Bodies and headers, creation, updates, removal, skills,
// the routes an agent calls during a turn (a held "wait" turn stands in for
// the agent's call), the conversation-delete hook, system resume, run now
// and the listing of a job whose assistant went away. Events are read on /ws.
#include <chrono>
#include <functional>
#include <regex>

#include "agent_server.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvex::app {
namespace {

constexpr const char* kLocalUser = "system_default_user";

class CronRoutes : public AgentServer {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    ASSERT_TRUE(fs::exists(kSdkAgent)) << kSdkAgent;
    add_sdk_assistant("a1");
    fs::create_directories(workspace);
  }
  void TearDown() override {
    if (server) stop();
    EXPECT_FALSE(agents_left());
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // One request with any headers (the shared helper sends none of its own).
  testing::Reply call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
                      const Headers& headers = {}, const std::string& content_type = "application/json") {
    testing::Client c(port);
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
    if (body) req += "Content-Type: " + content_type + "\r\n";
    req += "Content-Length: " + std::to_string(body ? body->size() : 0) + "\r\n\r\n" + body.value_or("");
    if (!c.send(req)) return {};
    const std::string text = c.read_until("\x01never");
    testing::Reply r;
    if (text.size() > 12) r.status = std::stoi(text.substr(9, 3));
    if (const auto at = text.find("\r\n\r\n"); at != std::string::npos) r.body = text.substr(at + 4);
    return r;
  }
  static json body_of(const testing::Reply& r) { return json::parse(r.body, nullptr, false); }
  static Headers helper(const std::string& conversation, const std::string& user = kLocalUser) {
    return {{"x-kalvexcore-user-id", user}, {"x-kalvexcore-conversation-id", conversation}};
  }

  void serve() {
    port = start();
    ws = std::make_unique<testing::Client>(port);
    ASSERT_TRUE(ws->websocket_subscribed(port, "/ws"));
  }
  // The next /ws event that `wanted` accepts (others are passed over).
  json next_event(const std::function<bool(const json&)>& wanted) { return next_ws_event(*ws, wanted); }
  json next_cron_event() {
    return next_event([](const json& e) { return e.value("name", "").rfind("cron.", 0) == 0; });
  }

  json create(const json& body) {
    const auto r = call("POST", "/api/cron/jobs", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return body_of(r).value("data", json());
  }
  static json job_body(const std::string& execution_mode = "existing", const std::string& conversation = "") {
    return {{"name", "nightly"},
            {"schedule", {{"kind", "every"}, {"every_ms", 3600000}}},
            {"message", "say hi"},
            {"conversation_id", conversation},
            {"created_by", "user"},
            {"execution_mode", execution_mode},
            {"agent_config", {{"name", "Writer"}, {"assistant_id", "a1"}}}};
  }
  void add_conversation(const std::string& id, json extra = json::object(), const std::string& user = kLocalUser) {
    extra["agent_id"] = "sdk";
    extra["assistant_id"] = "a1";
    exec("INSERT INTO conversations(id, user_id, name, type, extra, status, created_at, updated_at) VALUES('" + id +
         "', '" + user + "', 'Talk " + id + "', 'acp', '" + extra.dump() + "', 'finished', 1, 1)");
  }
  // Starts a turn the agent holds until it is cancelled; its turn id.
  std::string hold_turn(const std::string& conversation) {
    const auto r = call("POST", "/api/conversations/" + conversation + "/messages", json{{"content", "wait"}}.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    // The agent has the prompt once it streams.
    next_event([&](const json& e) {
      return e.value("name", "") == "message.stream" && e["data"].value("conversation_id", "") == conversation;
    });
    return body_of(r)["data"].value("turn_id", "");
  }
  // Cancels the held turn and waits until its claim is released (the
  // helper routes refuse again).
  void cancel_turn(const std::string& conversation, const std::string& turn) {
    EXPECT_EQ(call("POST", "/api/conversations/" + conversation + "/cancel", json{{"turn_id", turn}}.dump()).status,
              200);
    for (int i = 0; i < 600; ++i) {
      if (call("GET", "/api/internal/conversation-cron/list", std::nullopt, helper(conversation)).status == 400) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the turn of " << conversation << " stayed claimed";
  }
  json extra_of(const std::string& conversation) {
    return json::parse(one("SELECT extra FROM conversations WHERE id = '" + conversation + "'"), nullptr, false);
  }
  static std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  fs::path workspace = dir.path() / "workspace";
  std::uint16_t port = 0;
  std::unique_ptr<testing::Client> ws;
};

// Holds no null at any depth.
bool null_free(const json& v) {
  if (v.is_null()) return false;
  if (!v.is_structured()) return true;
  for (const auto& item : v) {
    if (!null_free(item)) return false;
  }
  return true;
}

TEST_F(CronRoutes, BodiesAndHeadersAreRefusedBeforeAnyService) {
  serve();
  const json good = job_body();
  auto with = [&](const char* key, json value) {
    json b = good;
    b[key] = std::move(value);
    return b.dump();
  };
  json every_fraction = good;
  every_fraction["schedule"] = {{"kind", "at"}, {"at_ms", 1.5}};
  json unknown_kind = good;
  unknown_kind["schedule"] = {{"kind", "weekly"}};
  const std::string big(kalvex::http::kDefaultBodyLimit + 10, ' ');
  struct Case {
    const char* what;
    std::string method, path;
    std::optional<std::string> body;
    Headers headers;
    std::string content_type;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"text/plain", "POST", "/api/cron/jobs", good.dump(), {}, "text/plain", 415, "Unsupported media type."},
      {"too large", "POST", "/api/cron/jobs", "{\"name\":\"" + big + "\"}", {}, "application/json", 413,
       "Request body is too large."},
      {"enabled in a create", "POST", "/api/cron/jobs", with("enabled", true), {}, "application/json", 400,
       "Invalid JSON request body."},
      {"queue_enabled null", "POST", "/api/cron/jobs", with("queue_enabled", nullptr), {}, "application/json", 400,
       "Invalid JSON request body."},
      {"at_ms 1.5", "POST", "/api/cron/jobs", every_fraction.dump(), {}, "application/json", 400,
       "Invalid JSON request body."},
      {"unknown kind", "POST", "/api/cron/jobs", unknown_kind.dump(), {}, "application/json", 400,
       "Invalid JSON request body."},
      {"is_preset in agent_config", "POST", "/api/cron/jobs",
       with("agent_config", {{"name", "W"}, {"assistant_id", "a1"}, {"is_preset", true}}), {}, "application/json",
       400, "Invalid JSON request body."},
      {"helper header before body", "POST", "/api/internal/conversation-cron/create", "{not json", {},
       "application/json", 400, "missing required header: x-kalvexcore-user-id"},
      {"blank user header", "GET", "/api/internal/conversation-cron/list", std::nullopt,
       {{"x-kalvexcore-user-id", "   "}, {"x-kalvexcore-conversation-id", "c1"}}, "", 400,
       "missing required header: x-kalvexcore-user-id"},
      {"user header above 0x7E", "GET", "/api/internal/conversation-cron/list", std::nullopt,
       {{"x-kalvexcore-user-id", "us\xc3\xa9r"}, {"x-kalvexcore-conversation-id", "c1"}}, "", 400,
       "missing required header: x-kalvexcore-user-id"},
      {"no conversation header", "GET", "/api/internal/conversation-cron/list", std::nullopt,
       {{"x-kalvexcore-user-id", kLocalUser}}, "", 400, "missing required header: x-kalvexcore-conversation-id"},
      {"helper body after headers", "POST", "/api/internal/conversation-cron/create",
       R"({"name":"a","schedule":"0 9 * * *","message":null})", helper("c1"), "application/json", 400,
       "Invalid JSON request body."},
  };
  for (const auto& c : cases) {
    const auto r = call(c.method, c.path, c.body, c.headers, c.content_type.empty() ? "application/json" : c.content_type);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(body_of(r).value("error", ""), c.error) << c.what << ": " << r.body;
  }
  EXPECT_EQ(call("PATCH", "/api/cron/jobs/x", "{}").status, 405);
  EXPECT_EQ(one("SELECT COUNT(*) FROM cron_jobs"), "0");
}

TEST_F(CronRoutes, CreationChecksInOrderAndAnnouncesTheJob) {
  serve();
  struct Refusal {
    json body;
    std::string error;
  };
  json no_config = job_body();
  no_config.erase("agent_config");
  json zero = no_config;  // the schedule is checked before the assistant
  zero["schedule"]["every_ms"] = 0;
  json mode = job_body("Existing");
  json by = job_body();
  by["created_by"] = "system";
  json gone = job_body();
  gone["agent_config"]["assistant_id"] = "nobody";
  json missing_dir = job_body();
  missing_dir["agent_config"]["workspace"] = (dir.path() / "absent").string();
  for (const auto& [body, error] : std::vector<Refusal>{{zero, "every_ms must be positive"},
                                                        {no_config, "assistant_id is required for new cron jobs"},
                                                        {gone, "assistant 'nobody' not found"},
                                                        {mode, "Existing"},
                                                        {by, "system"},
                                                        {missing_dir, "Workspace path is unavailable."}}) {
    const auto r = call("POST", "/api/cron/jobs", body.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(body_of(r).value("error", ""), error) << r.body;
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM cron_jobs"), "0");

  const auto reply = call("POST", "/api/cron/jobs", job_body().dump());
  ASSERT_EQ(reply.status, 201) << reply.body;
  const json job = body_of(reply)["data"];
  EXPECT_TRUE(null_free(job)) << job.dump();
  EXPECT_TRUE(std::regex_match(job.value("id", ""),
                               std::regex("cron_[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << job["id"];
  const json& meta = job["metadata"];
  EXPECT_EQ(meta["agent_type"], "acp");
  EXPECT_EQ(meta["created_by"], "user");
  EXPECT_EQ(meta["agent_config"], json({{"name", "Writer"}, {"assistant_id", "a1"}, {"mode", "yolo"}}));
  EXPECT_EQ(meta["created_at"], meta["updated_at"]);
  EXPECT_EQ(job["state"]["next_run_at_ms"].get<std::int64_t>(), meta["created_at"].get<std::int64_t>() + 3600000);
  EXPECT_EQ(job["state"], json({{"next_run_at_ms", job["state"]["next_run_at_ms"]},
                                {"run_count", 0},
                                {"retry_count", 0},
                                {"max_retries", 3},
                                {"queue_enabled", false}}));
  EXPECT_EQ(job["enabled"], true);
  const json created = next_cron_event();
  EXPECT_EQ(created.value("name", ""), "cron.job-created");
  EXPECT_EQ(created["data"], job);

  // A zone is kept; a blank expression is stored without a next run.
  json zoned = job_body();
  zoned["schedule"] = {{"kind", "cron"}, {"expr", "0 0 9 * * *"}, {"tz", "Europe/Berlin"}};
  EXPECT_EQ(create(zoned)["schedule"], json({{"kind", "cron"}, {"expr", "0 0 9 * * *"}, {"tz", "Europe/Berlin"}}));
  json blank = job_body();
  blank["schedule"] = {{"kind", "cron"}, {"expr", "   "}};
  EXPECT_FALSE(create(blank)["state"].contains("next_run_at_ms"));
  json prompt_only = job_body();
  prompt_only.erase("message");
  prompt_only["prompt"] = "from prompt";
  EXPECT_EQ(create(prompt_only)["target"]["payload"]["text"], "from prompt");

  // Listed oldest first, also by conversation; an unknown id is 404.
  const auto listed = body_of(call("GET", "/api/cron/jobs"))["data"];
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["id"], job["id"]);
  EXPECT_EQ(body_of(call("GET", "/api/cron/jobs?conversation_id=")).at("data").size(), 4u);
  EXPECT_EQ(body_of(call("GET", "/api/cron/jobs?conversation_id=elsewhere")).at("data"), json::array());
  const auto unknown = call("GET", "/api/cron/jobs/cron_nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_of(unknown).value("error", ""), "cron_nope");
}

TEST_F(CronRoutes, UpdatesFollowTheirRules) {
  add_conversation("c1");
  add_conversation("team", {{"team_id", "t1"}});
  serve();
  const json bound = create(job_body("existing", "c1"));
  const std::string id = bound["id"];
  EXPECT_EQ(extra_of("c1").value("cron_job_id", ""), id);
  next_cron_event();  // created

  // An empty update writes nothing, re-arms and publishes.
  const auto empty = call("PUT", "/api/cron/jobs/" + id, "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  const json updated = next_cron_event();
  EXPECT_EQ(updated.value("name", ""), "cron.job-updated");
  EXPECT_EQ(updated["data"]["state"], bound["state"]);

  struct Refusal {
    std::string id;
    json body;
    int status;
    std::string error;
  };
  const std::string team_job = create(job_body("existing", "team"))["id"];
  next_cron_event();
  json config = {{"agent_config", {{"name", "W"}, {"assistant_id", "a1"}}}};
  for (const auto& [job, body, status, error] :
       std::vector<Refusal>{{team_job, {{"execution_mode", "new_conversation"}}, 400,
                             "Team cron jobs must keep running in their owning Team conversation"},
                            {id, config, 400, "ongoing conversation jobs must keep their original assistant"},
                            {id, {{"execution_mode", "New_conversation"}}, 400, "New_conversation"},
                            {id, {{"schedule", {{"kind", "every"}, {"every_ms", 0}}}}, 400, "every_ms must be positive"},
                            {"cron_gone", {{"name", "x"}}, 404, "cron_gone"}}) {
    const auto r = call("PUT", "/api/cron/jobs/" + job, body.dump());
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(body_of(r).value("error", ""), error) << r.body;
  }
  // The Team job's unchanged mode passes the check.
  EXPECT_EQ(call("PUT", "/api/cron/jobs/" + team_job, R"({"execution_mode":"existing"})").status, 200);
  next_cron_event();

  // max_retries is stored; null and unknown keys change nothing.
  ASSERT_EQ(call("PUT", "/api/cron/jobs/" + id, R"({"max_retries":7,"name":null,"prompt":"x"})").status, 200);
  next_cron_event();
  const json reread = body_of(call("GET", "/api/cron/jobs/" + id))["data"];
  EXPECT_EQ(reread["state"]["max_retries"], 7);
  EXPECT_EQ(reread["name"], "nightly");
  EXPECT_EQ(reread["target"]["payload"]["text"], "say hi");

  // A mode switch detaches: no conversation, no title, the binding keys gone.
  const auto switched = call("PUT", "/api/cron/jobs/" + id,
                             R"({"execution_mode":"new_conversation","conversation_title":"kept?"})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  const json detached = body_of(switched)["data"];
  EXPECT_EQ(detached["metadata"]["conversation_id"], "");
  EXPECT_FALSE(detached["metadata"].contains("conversation_title"));
  EXPECT_FALSE(extra_of("c1").contains("cron_job_id")) << extra_of("c1").dump();
  EXPECT_FALSE(extra_of("c1").contains("cronJobId"));
  next_cron_event();
  // Now a new-conversation job, its assistant may change.
  EXPECT_EQ(call("PUT", "/api/cron/jobs/" + id, config.dump()).status, 200);
  next_cron_event();

  // While the configured workspace is missing, no change goes through.
  json placed = job_body("new_conversation");
  placed["agent_config"]["workspace"] = workspace.string();
  const std::string placed_id = create(placed)["id"];
  fs::remove_all(workspace);
  const auto blocked = call("PUT", "/api/cron/jobs/" + placed_id, R"({"name":"renamed"})");
  EXPECT_EQ(blocked.status, 400) << blocked.body;
  EXPECT_EQ(body_of(blocked).value("code", ""), "WORKSPACE_PATH_UNAVAILABLE");
  EXPECT_EQ(one("SELECT name FROM cron_jobs WHERE id = '" + placed_id + "'"), "nightly");

  // Disabled: a fresh next run is stored, and the job has no timer.
  const json off = body_of(call("PUT", "/api/cron/jobs/" + id, R"({"enabled":false})"))["data"];
  EXPECT_EQ(off["enabled"], false);
  EXPECT_GT(off["state"].value("next_run_at_ms", 0LL), bound["state"].value("next_run_at_ms", 0LL) - 1);
}

TEST_F(CronRoutes, RemovalTakesSkillFolderAndRunsAlong) {
  serve();
  const std::string id = create(job_body("new_conversation"))["id"];
  next_cron_event();
  ASSERT_EQ(call("POST", "/api/cron/jobs/" + id + "/skill", R"({"content":"Always greet warmly."})").status, 200);
  const fs::path folder = data / "cron" / "skills" / ("cron-" + id);
  ASSERT_TRUE(fs::exists(folder / "SKILL.md"));
  exec("INSERT INTO cron_job_runs (id, job_id, scheduled_at, status, created_at, updated_at) VALUES ('r1', '" + id +
       "', 5, 'ok', 5, 5)");

  EXPECT_EQ(call("DELETE", "/api/cron/jobs/" + id).body, R"({"success":true})");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(one("SELECT COUNT(*) FROM cron_job_runs WHERE job_id = '" + id + "'"), "0");
  const json removed = next_cron_event();
  EXPECT_EQ(removed.value("name", ""), "cron.job-removed");
  EXPECT_EQ(removed["data"], json({{"job_id", id}}));
  const auto again = call("DELETE", "/api/cron/jobs/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(body_of(again).value("error", ""), "cron job '" + id + "'");
}

TEST_F(CronRoutes, SkillsAreCheckedSavedAndSuggestionsMarked) {
  add_conversation("c1");
  serve();
  const std::string id = create(job_body("new_conversation"))["id"];
  for (const auto& [content, error] : std::vector<std::pair<std::string, std::string>>{
           {"   ", "content must not be empty"},
           {"TODO: x", "content appears to be placeholder text"},
           {"Your text here", "content appears to be placeholder text"}}) {
    const auto r = call("POST", "/api/cron/jobs/" + id + "/skill", json{{"content", content}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r).value("error", ""), error);
  }
  EXPECT_EQ(call("POST", "/api/cron/jobs/cron_none/skill", R"({"content":""})").status, 404);
  EXPECT_EQ(call("POST", "/api/cron/jobs/" + id + "/skill", R"({"text":"x"})").status, 400);
  EXPECT_EQ(body_of(call("GET", "/api/cron/jobs/" + id + "/skill"))["data"], json({{"has_skill", false}}));

  exec("INSERT INTO conversation_artifacts (id, conversation_id, cron_job_id, kind, status, payload, created_at, "
       "updated_at) VALUES ('c1:skill_suggest:" + id + "', 'c1', '" + id + "', 'skill_suggest', 'pending', '{}', 1, 1)");
  ASSERT_EQ(call("POST", "/api/cron/jobs/" + id + "/skill", R"({"content":"  Greet everyone.  "})").body,
            R"({"success":true})");
  const auto written = testing::read_file(data / "cron" / "skills" / ("cron-" + id) / "SKILL.md");
  EXPECT_NE(written.find("description: Saved cron skill for nightly"), std::string::npos) << written;
  EXPECT_NE(written.find("Greet everyone."), std::string::npos);
  EXPECT_EQ(one("SELECT skill_content FROM cron_jobs WHERE id = '" + id + "'"), "  Greet everyone.  ");
  EXPECT_EQ(one("SELECT status FROM conversation_artifacts WHERE cron_job_id = '" + id + "'"), "saved");
  EXPECT_EQ(body_of(call("GET", "/api/cron/jobs/" + id + "/skill"))["data"], json({{"has_skill", true}}));
  EXPECT_EQ(call("DELETE", "/api/cron/jobs/" + id + "/skill").status, 200);
  EXPECT_EQ(one("SELECT skill_content IS NULL FROM cron_jobs WHERE id = '" + id + "'"), "1");
  EXPECT_EQ(body_of(call("GET", "/api/cron/jobs/" + id + "/skill"))["data"], json({{"has_skill", false}}));
}

TEST_F(CronRoutes, AnAgentManagesItsConversationsJobsDuringATurn) {
  add_conversation("c1");
  add_conversation("theirs", json::object(), "someone_else");
  serve();
  const json create_body = {{"name", "standup"}, {"schedule", "0 0 9 * * *"}, {"message", "report"}};
  // No claimed turn: refused, also for a conversation that does not exist.
  for (const std::string conversation : {"c1", "missing"}) {
    const auto r = call("POST", "/api/internal/conversation-cron/create", create_body.dump(), helper(conversation));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r).value("error", ""), "cron helper can only manage jobs during an active conversation turn");
  }

  const std::string turn = hold_turn("c1");
  const auto made = call("POST", "/api/internal/conversation-cron/create", create_body.dump(), helper("c1"));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = body_of(made)["data"].value("job_id", "");
  EXPECT_EQ(body_of(made)["data"].value("message", ""), "Created cron job 'standup' (" + id + ")");
  EXPECT_EQ(extra_of("c1").value("cron_job_id", ""), id);
  EXPECT_EQ(extra_of("c1").value("cronJobId", ""), id);
  const json listed = body_of(call("GET", "/api/internal/conversation-cron/list", std::nullopt, helper("c1")))["data"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["metadata"]["created_by"], "agent");
  EXPECT_EQ(listed[0]["metadata"]["conversation_title"], "Talk c1");
  EXPECT_EQ(listed[0]["metadata"]["agent_config"]["assistant_id"], "a1");
  EXPECT_EQ(listed[0]["target"]["execution_mode"], "existing");
  EXPECT_EQ(listed[0]["schedule"], json({{"kind", "cron"}, {"expr", "0 0 9 * * *"}, {"description", ""}}));

  // The owner is the header's user: another's conversation looks missing,
  // so does a job of another conversation.
  const auto wrong_user = call("GET", "/api/internal/conversation-cron/list", std::nullopt, helper("c1", "intruder"));
  EXPECT_EQ(wrong_user.status, 404);
  EXPECT_EQ(body_of(wrong_user).value("error", ""), "Conversation c1 not found");
  const std::string other_job = create(job_body("new_conversation"))["id"];
  const auto foreign = call("PUT", "/api/internal/conversation-cron/jobs/" + other_job,
                            R"({"name":"x","schedule":"0 0 8 * * *"})", helper("c1"));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(body_of(foreign).value("error", ""), other_job);
  const auto renamed = call("PUT", "/api/internal/conversation-cron/jobs/" + id,
                            R"({"name":"standup2","schedule":"0 30 9 * * *"})", helper("c1"));
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(body_of(renamed)["data"]["name"], "standup2");
  EXPECT_EQ(body_of(renamed)["data"]["target"]["payload"]["text"], "");

  // A binding that cannot be stored rolls the creation back.
  // (Binding another job replaces the id that c1's extra holds.)
  exec("CREATE TRIGGER refuse_binding BEFORE UPDATE OF extra ON conversations WHEN OLD.id = 'c1' AND NEW.extra "
       "NOT LIKE '%" + id + "%' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  while (next_cron_event().value("name", "") != "cron.job-updated") {
  }
  const auto refused = call("POST", "/api/internal/conversation-cron/create",
                            R"({"name":"standup-b","schedule":"0 0 9 * * *"})", helper("c1"));
  EXPECT_GE(refused.status, 400) << refused.body;
  const json first = next_cron_event();
  EXPECT_EQ(first.value("name", ""), "cron.job-created");
  const json second = next_cron_event();
  EXPECT_EQ(second.value("name", ""), "cron.job-removed");
  EXPECT_EQ(second["data"]["job_id"], first["data"]["id"]);
  EXPECT_EQ(one("SELECT COUNT(*) FROM cron_jobs WHERE name = 'standup-b'"), "0");

  // With the turn over, the helper routes refuse again.
  cancel_turn("c1", turn);
}

TEST_F(CronRoutes, DeletingAConversationClearsOnlyItsAutomaticWorkspaceFromItsJobs) {
  const fs::path automatic = data / "conversations" / "2026" / "01" / "02" / "writer-temp-c1";
  fs::create_directories(automatic);
  add_conversation("c1", {{"workspace", automatic.string()}});
  add_conversation("c2");
  serve();
  json bound = job_body("existing", "c1");
  bound["agent_config"]["workspace"] = automatic.string();
  json elsewhere = job_body("existing", "c2");
  elsewhere["agent_config"]["workspace"] = automatic.string();
  const std::string a = create(bound)["id"];
  const std::string b = create(elsewhere)["id"];
  next_cron_event();
  next_cron_event();

  ASSERT_EQ(call("DELETE", "/api/conversations/c1").status, 200);
  EXPECT_FALSE(fs::exists(automatic));
  EXPECT_EQ(one("SELECT json_extract(agent_config, '$.workspace') IS NULL FROM cron_jobs WHERE id = '" + a + "'"), "1");
  EXPECT_EQ(one("SELECT conversation_id FROM cron_jobs WHERE id = '" + a + "'"), "c1");
  EXPECT_EQ(one("SELECT json_extract(agent_config, '$.workspace') FROM cron_jobs WHERE id = '" + b + "'"),
            automatic.string());
  // No job event came of it: the next one is this removal's.
  ASSERT_EQ(call("DELETE", "/api/cron/jobs/" + b).status, 200);
  EXPECT_EQ(next_cron_event().value("name", ""), "cron.job-removed");
}

TEST_F(CronRoutes, SystemResumeMarksMissedRunsOfBoundJobs) {
  add_conversation("c1");
  serve();
  for (const auto& value : std::vector<std::optional<std::string>>{std::nullopt, "0", "true", "yes", "11"}) {
    Headers h;
    if (value) h.emplace_back("x-kalvexcore-internal", *value);
    const auto r = call("POST", "/api/cron/internal/system-resume", std::nullopt, h);
    EXPECT_EQ(r.status, 403) << value.value_or("(none)");
    EXPECT_EQ(body_of(r).value("code", ""), "FORBIDDEN");
  }
  const std::string id = create(job_body("existing", "c1"))["id"];
  next_cron_event();
  exec("UPDATE cron_jobs SET next_run_at = 1000 WHERE id = '" + id + "'");
  const std::int64_t before = wall_ms();
  EXPECT_EQ(call("POST", "/api/cron/internal/system-resume", std::nullopt, {{"x-kalvexcore-internal", "1"}}).body,
            R"({"success":true})");
  const json missed = next_cron_event();
  EXPECT_EQ(missed.value("name", ""), "cron.job-executed");
  EXPECT_EQ(missed["data"], json({{"job_id", id}, {"status", "missed"}}));
  EXPECT_EQ(one("SELECT last_status FROM cron_jobs WHERE id = '" + id + "'"), "missed");
  EXPECT_GE(std::stoll(one("SELECT next_run_at FROM cron_jobs WHERE id = '" + id + "'")), before + 3600000);
  const json tip = json::parse(one("SELECT content FROM messages WHERE conversation_id = 'c1' AND type = 'tips'"));
  EXPECT_EQ(tip, json({{"content", "Scheduled task \"nightly\" was missed while the system was unavailable. It was "
                                   "not run automatically."},
                       {"type", "warning"}}));
  EXPECT_EQ(one("SELECT run_count FROM cron_jobs WHERE id = '" + id + "'"), "0");
}

TEST_F(CronRoutes, RunNowAnswersTheTargetAndRunsInTheBackground) {
  add_conversation("c1");
  serve();
  // A busy target: its id, nothing sent, nothing recorded.
  const std::string bound = create(job_body("existing", "c1"))["id"];
  next_cron_event();
  const std::string turn = hold_turn("c1");
  const auto busy = call("POST", "/api/cron/jobs/" + bound + "/run");
  ASSERT_EQ(busy.status, 200) << busy.body;
  EXPECT_EQ(body_of(busy)["data"], json({{"conversation_id", "c1"}}));
  cancel_turn("c1", turn);
  EXPECT_EQ(one("SELECT COUNT(*) FROM messages WHERE conversation_id = 'c1' AND hidden = 1"), "0");
  EXPECT_EQ(one("SELECT COALESCE(last_status, '') || '|' || run_count FROM cron_jobs WHERE id = '" + bound + "'"), "|0");

  // A disabled one-shot job whose time has passed runs and keeps its state.
  json once = job_body("new_conversation");
  once["schedule"] = {{"kind", "at"}, {"at_ms", wall_ms() + 3600000}};
  const json job = create(once);
  const std::string id = job["id"];
  next_cron_event();
  ASSERT_EQ(call("PUT", "/api/cron/jobs/" + id, R"({"enabled":false})").status, 200);
  next_cron_event();
  exec("UPDATE cron_jobs SET next_run_at = 1000, schedule_value = '1000', agent_config = json_set(agent_config, "
       "'$.mode', 'code') WHERE id = '" + id + "'");
  const auto ran = call("POST", "/api/cron/jobs/" + id + "/run");
  ASSERT_EQ(ran.status, 200) << ran.body;
  const std::string conversation = body_of(ran)["data"].value("conversation_id", "");
  EXPECT_FALSE(conversation.empty());
  EXPECT_NE(conversation, "c1");
  const json executed = next_cron_event();
  EXPECT_EQ(executed["data"], json({{"job_id", id}, {"status", "ok"}})) << executed.dump();
  EXPECT_EQ(one("SELECT enabled || '|' || next_run_at || '|' || run_count || '|' || last_status FROM cron_jobs "
                "WHERE id = '" + id + "'"),
            "0|1000|1|ok");
  EXPECT_EQ(extra_of(conversation).value("cron_job_id", ""), id);
  EXPECT_EQ(one("SELECT COUNT(*) FROM cron_job_runs"), "0");  // no lease, no run record
  EXPECT_EQ(call("POST", "/api/cron/jobs/cron_none/run").status, 404);
}

TEST_F(CronRoutes, AnAtJobInThePastFiresAtOnce) {
  serve();
  json past = job_body("new_conversation");
  past["schedule"] = {{"kind", "at"}, {"at_ms", 1000}};
  // The SDK agent offers "ask" and "code", not the "yolo" of agents it knows
  // nothing of; the job is created paused and given "code".
  past["schedule"]["at_ms"] = wall_ms() + 3600000;
  const json job = create(past);
  const std::string id = job["id"];
  exec("UPDATE cron_jobs SET agent_config = json_set(agent_config, '$.mode', 'code') WHERE id = '" + id + "'");
  next_cron_event();  // created
  ASSERT_EQ(call("PUT", "/api/cron/jobs/" + id, R"({"schedule":{"kind":"at","at_ms":1000}})").status, 200);
  EXPECT_EQ(next_cron_event()["data"]["state"]["next_run_at_ms"], 1000);
  json executed = next_cron_event();
  while (executed.value("name", "") == "cron.job-updated") executed = next_cron_event();
  EXPECT_EQ(executed["data"], json({{"job_id", id}, {"status", "ok"}})) << executed.dump();
  EXPECT_TRUE(eventually_gives("SELECT enabled FROM cron_jobs WHERE id = '" + id + "'", "0"));
}

TEST_F(CronRoutes, AJobWhoseAssistantWentAwayStaysListed) {
  serve();
  const std::string id = create(job_body("new_conversation"))["id"];
  exec("DELETE FROM assistant_definitions WHERE assistant_id = 'a1'");
  const auto listed = call("GET", "/api/cron/jobs");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json jobs = body_of(listed)["data"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["id"], id);
  EXPECT_EQ(jobs[0]["metadata"]["agent_type"], "");
  const auto one_job = call("GET", "/api/cron/jobs/" + id);
  EXPECT_EQ(one_job.status, 400);
  EXPECT_EQ(body_of(one_job).value("error", ""), "assistant 'a1' not found");
}

TEST_F(CronRoutes, JobConversationsAreTheUsersCarryingTheId) {
  add_conversation("old", {{"cron_job_id", "J"}});
  add_conversation("new", {{"cronJobId", "J"}});
  add_conversation("nested", {{"meta", {{"cron_job_id", "J"}}}});
  add_conversation("theirs", {{"cron_job_id", "J"}}, "someone_else");
  exec("UPDATE conversations SET updated_at = 50 WHERE id = 'new'");
  serve();
  const auto r = call("GET", "/api/cron/jobs/J/conversations");
  ASSERT_EQ(r.status, 200) << r.body;
  const json listed = body_of(r)["data"];
  std::vector<std::string> ids;
  for (const auto& c : listed) ids.push_back(c.value("id", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "old"})) << r.body;
  EXPECT_FALSE(listed[0].contains("assistant")) << listed[0].dump();  // created without one
  EXPECT_EQ(body_of(call("GET", "/api/cron/jobs/none/conversations"))["data"], json::array());
}

}  // namespace
}  // namespace kalvex::app
