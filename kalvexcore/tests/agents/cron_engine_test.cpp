// Scheduled jobs on the built-in engine through the built server: a user
// assistant on the engine's agent row, the job's model in its
// configuration, the providers' scripted vendor standing in for the model.
// A due job's prompt reaches the vendor and its run is "ok"; a vendor that
// refuses the key makes a manual run "error" with the failure as last_error.
#include <sys/resource.h>

#include "agents/engine_server.hpp"

namespace kalvex::app {
namespace {

class CronEngineJobs : public EngineServer {
 protected:
  void seed_job(const std::string& id, std::int64_t next_run_at) {
    const json config = {{"name", "Engine"},
                         {"assistant_id", "e1"},
                         {"model", {{"provider_id", "p1"}, {"model", "gpt-4o"}}},
                         {"workspace", workspace.string()}};
    exec("INSERT INTO cron_jobs (id, name, enabled, schedule_kind, schedule_value, payload_message, execution_mode, "
         "agent_config, conversation_id, created_by, created_at, updated_at, next_run_at) VALUES ('" + id +
         "', 'daily', 1, 'every', '3600000', 'say hi', 'new_conversation', '" + config.dump() + "', '', 'user', 1, 1, " +
         std::to_string(next_run_at) + ")");
  }
  // The user assistant "e1" on the engine's agent row.
  void add_engine_assistant() {
    exec("CREATE TEMP TABLE a AS SELECT * FROM assistant_definitions LIMIT 1;"
         "UPDATE a SET id = 'def-e1', assistant_id = 'e1', source = 'user', owner_type = 'user', source_ref = NULL, "
         "agent_id = '632f31d2', deleted_at = NULL;"
         "INSERT INTO assistant_definitions SELECT * FROM a");
  }
  static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  fs::path workspace = dir.path() / "workspace";
};

TEST_F(CronEngineJobs, ADueJobRunsOnTheEngineAndARefusedKeyIsTheJobsError) {
  fs::create_directories(workspace);
  Vendor vendor(dir.path(), json::array({text_answer({"hi ", "there"}),
                                         status_answer(401, R"({"error":{"message":"Incorrect API key provided"}})")}));
  add_provider("p1", vendor.base() + "/v1", "sk-test");
  add_engine_assistant();
  const auto now = now_ms();
  seed_job("due", now - 1000);
  seed_job("later", now + 3600000);
  const auto port = start_engine_server();
  ASSERT_TRUE(eventually_gives("SELECT status FROM cron_job_runs WHERE job_id = 'due'", "ok"))
      << one("SELECT error FROM cron_job_runs WHERE job_id = 'due'") << logs_text();
  ASSERT_EQ(vendor.requests().size(), 1u);
  const auto sent = conversation_of(vendor.requests()[0]["body"]);
  EXPECT_TRUE(contains_text(sent, "Schedule: Every 3600000 ms")) << json(sent).dump();
  EXPECT_TRUE(contains_text(sent, "say hi"));
  EXPECT_TRUE(eventually_gives("SELECT last_status FROM cron_jobs WHERE id = 'due'", "ok"));

  const auto ran = request(port, "POST", "/api/cron/jobs/later/run");
  ASSERT_EQ(ran.status, 200) << ran.body;
  ASSERT_TRUE(eventually_gives("SELECT last_status FROM cron_jobs WHERE id = 'later'", "error"));
  const std::string error = one("SELECT last_error FROM cron_jobs WHERE id = 'later'");
  EXPECT_NE(error.find("Incorrect API key provided"), std::string::npos) << error;  // the vendor's own text
  EXPECT_EQ(one("SELECT run_count FROM cron_jobs WHERE id = 'later'"), "1");
  stop();
}

// A job run while the server can write nothing (its file-size limit at one
// byte: writes fail as on a full disk, with EFBIG where a full disk gives
// ENOSPC): once writes work again, a run-now that was answered is recorded
// as a failed run, and a timer-fired job goes on running.
TEST_F(CronEngineJobs, RunsOnAFullDiskAreRecordedOrRunOnceWritesWorkAgain) {
  fs::create_directories(workspace);
  Vendor vendor(dir.path(), json::array({text_answer({"hi ", "there"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-test");
  add_engine_assistant();
  const auto now = now_ms();
  seed_job("later", now + 3600000);
  // Every two seconds, first due well after the start.
  seed_job("often", now + 3600000);
  const std::int64_t first_due = now + 15000;
  exec("UPDATE cron_jobs SET schedule_value = '2000', next_run_at = " + std::to_string(first_due) +
       " WHERE id = 'often'");
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  const auto port = start_engine_server();
  ::signal(SIGXFSZ, previous);
  ASSERT_EQ(request(port, "GET", "/api/cron/jobs").status, 200);  // served once start-up is done
  const std::string c = create_conversation(port, {{"workspace", workspace.string()}});
  exec("UPDATE cron_jobs SET execution_mode = 'existing', conversation_id = '" + c + "' WHERE id = 'later'");
  exec("UPDATE conversations SET extra = json_set(extra, '$.cron_job_id', 'later') WHERE id = '" + c + "'");
  {
    rlimit saved{};
    ASSERT_EQ(::prlimit(server->pid(), RLIMIT_FSIZE, nullptr, &saved), 0);
    rlimit full = saved;
    full.rlim_cur = 1;
    ASSERT_EQ(::prlimit(server->pid(), RLIMIT_FSIZE, &full, nullptr), 0) << std::strerror(errno);
    const auto ran = request(port, "POST", "/api/cron/jobs/later/run");
    // The disk stays full past the first occurrences of "often" (nothing the
    // server does then can be seen from outside: its log file takes nothing
    // either). A timer fired late under load only makes the case weaker.
    while (now_ms() < first_due + 4000) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(::prlimit(server->pid(), RLIMIT_FSIZE, &saved, nullptr), 0);
    if (ran.status != 200) {
      EXPECT_EQ(ran.status, 500) << ran.body;
    } else {
      EXPECT_TRUE(eventually_gives("SELECT last_status FROM cron_jobs WHERE id = 'later'", "error"));
      EXPECT_EQ(one("SELECT run_count FROM cron_jobs WHERE id = 'later'"), "1");
    }
  }
  EXPECT_TRUE(eventually([&] { return one("SELECT COUNT(*) FROM cron_job_runs WHERE job_id = 'often' AND status = 'ok'") != "0"; },
                         std::chrono::seconds(120)))
      << sqlite(db, "SELECT * FROM cron_job_runs");
  EXPECT_TRUE(eventually_gives("SELECT last_status FROM cron_jobs WHERE id = 'often'", "ok"));
  stop();
}

}  // namespace
}  // namespace kalvex::app
