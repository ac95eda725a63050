// Scheduled jobs run as agent turns through the built server: a job seeded
// due with sqlite3 fires at start, runs in a new conversation on an SDK
// agent (a custom agent row behind a user assistant), leaves its trigger
// artifact, offers the agent's skill suggestion, and records its outcome.
#include <chrono>

#include "agent_server.hpp"
#include "kalvexcore-cron/prompt.hpp"

namespace kalvex::app {
namespace {

class CronJobRuns : public AgentServer {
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

  fs::path workspace = dir.path() / "workspace";
};

TEST_F(CronJobRuns, ADueNewConversationJobRunsOnItsAssistantsAgent) {
  // The agent's suggestion is there from the start: the check after the run
  // finds it at once.
  std::ofstream(workspace / "SKILL_SUGGEST.md") << "---\nname: daily-greeting\ndescription: Greets\n---\nSay hi.\n";
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string config = R"({"name":"Writer","assistant_id":"a1","mode":"code","workspace":")" +
                             workspace.string() + R"("})";
  exec("INSERT INTO cron_jobs (id, name, enabled, schedule_kind, schedule_value, payload_message, execution_mode, "
       "agent_config, conversation_id, created_by, created_at, updated_at, next_run_at) VALUES ('J', 'daily', 1, "
       "'every', '3600000', 'say hi', 'new_conversation', '" + config + "', '', 'user', 1, 1, " +
       std::to_string(now - 1000) + ")");
  server = start_server({"--data-dir", data.string(), "--local"},
                        [&] {
                          auto e = env();
                          e["KALVEXCORE_CRON_SUGGEST_DELAYS_MS"] = "0,0,0";
                          return e;
                        }());
  ASSERT_TRUE(server->wait_for_port());

  ASSERT_TRUE(eventually_gives("SELECT status FROM cron_job_runs WHERE job_id = 'J'", "ok"))
      << one("SELECT error FROM cron_job_runs WHERE job_id = 'J'");
  // The run record is closed before the job row takes the outcome.
  EXPECT_TRUE(eventually_gives("SELECT run_count || '|' || last_status FROM cron_jobs WHERE id = 'J'", "1|ok"));
  const std::string conversation = one("SELECT conversation_id FROM cron_job_runs WHERE job_id = 'J'");
  ASSERT_FALSE(conversation.empty());
  const auto extra = json::parse(one("SELECT extra FROM conversations WHERE id = '" + conversation + "'"));
  EXPECT_EQ(extra.value("cron_job_id", json()), "J") << extra.dump();
  EXPECT_EQ(extra.value("cronJobId", json()), "J");
  // Creation takes "exclude_auto_inject_skills" in and stores the skills it
  // leaves: the auto-injected "cron" skill is not among them.
  EXPECT_TRUE(extra.value("skills", json()).is_array()) << extra.dump();
  for (const auto& skill : extra.value("skills", json::array())) EXPECT_NE(skill, "cron");
  EXPECT_EQ(extra.value("session_mode", json()), "code");  // a mode the agent offers

  // The prompt went in as a hidden user message, the SKILL SUGGESTION text.
  kalvexcore_cron::CronJob job;
  job.name = "daily";
  job.payload_message = "say hi";
  job.execution_mode = kalvexcore_cron::ExecutionMode::NewConversation;
  job.schedule = kalvexcore_cron::ScheduleEvery{3600000, std::nullopt};
  const std::string prompt = kalvexcore_cron::build_prompt(job, std::nullopt);
  EXPECT_NE(prompt.find("Schedule: Every 3600000 ms"), std::string::npos);
  EXPECT_EQ(one("SELECT json_extract(content, '$.content') FROM messages WHERE conversation_id = '" + conversation +
                "' AND hidden = 1 AND position = 'right'"),
            prompt);

  const auto trigger = json::parse(one("SELECT payload FROM conversation_artifacts WHERE conversation_id = '" +
                                       conversation + "' AND kind = 'cron_trigger'"));
  EXPECT_EQ(trigger.value("cron_job_id", json()), "J") << trigger.dump();
  EXPECT_EQ(trigger.value("cron_job_name", json()), "daily");
  EXPECT_TRUE(trigger.value("triggered_at", json()).is_number_integer());
  EXPECT_TRUE(eventually_gives("SELECT status FROM conversation_artifacts WHERE id = '" + conversation + ":skill_suggest:J'",
                         "pending"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversation_artifacts WHERE kind = 'skill_suggest'"), "1");
}

}  // namespace
}  // namespace kalvex::app
