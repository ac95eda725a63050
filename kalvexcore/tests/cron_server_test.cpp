// Black-box tests of the scheduled-job start-up through the built server:
// jobs, runs and an assistant planted with the sqlite3 program before a
// start, then the run records and job rows the running server leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "http_request.hpp"
#include "program_support.hpp"

namespace kalvex::app::cron_server_test {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CronServer : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path db = data / "kalvex-backend.db";

  std::string sql(const std::string& statements) {
    const fs::path script = dir.path() / "cron.sql";
    const fs::path out = dir.path() / "cron.out";
    std::ofstream(script) << ".timeout 10000\n" << statements << "\n";
    const std::string cmd = "sqlite3 '" + db.string() + "' < '" + script.string() + "' > '" + out.string() + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    std::string text = testing::read_file(out);
    EXPECT_EQ(rc, 0) << text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::unique_ptr<testing::ServerProcess> serve() {
    auto server = testing::start_server({"--data-dir", data.string(), "--local"});
    const auto port = server->wait_for_port();
    EXPECT_TRUE(port);
    bool serving = false;
    for (int i = 0; port && i < 600 && !serving; ++i) {
      serving = testing::request(*port, "GET", "/health").status == 200;
      if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(serving) << server->err();
    return server;
  }

  // Polls the query until it prints `expected` (about 20 s at most).
  bool eventually(const std::string& query, const std::string& expected) {
    for (int i = 0; i < 400; ++i) {
      if (sql(query) == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << query << " printed " << sql(query) << ", expected " << expected;
    return false;
  }

  static std::string job(const std::string& id, std::int64_t next_run_at, const std::string& assistant) {
    return "INSERT INTO cron_jobs (id, name, enabled, schedule_kind, schedule_value, payload_message, "
           "execution_mode, agent_config, conversation_id, created_by, created_at, updated_at, next_run_at) VALUES ('" +
           id + "', 'daily', 1, 'every', '3600000', 'say hi', 'new_conversation', '{\"name\":\"Writer\",\"assistant_id\":\"" +
           assistant + "\"}', '', 'user', 1, 1, " + std::to_string(next_run_at) + ");";
  }
};

TEST_F(CronServer, StartUpFiresDueJobsTakesOverExpiredRunsAndPurgesOldRecords) {
  // A first start lays out the schema and the builtin assistants.
  {
    auto server = serve();
    EXPECT_EQ(testing::stop_server(*server).status, 0);
  }
  const std::int64_t now = wall_ms();
  const std::int64_t due = now - 1000;
  const std::int64_t old_occurrence = now - 120000;
  const std::int64_t day = 86400000;
  // A user assistant on an agent that no catalogue row names: an ACP job.
  std::string seed =
      "CREATE TEMP TABLE a AS SELECT * FROM assistant_definitions LIMIT 1;"
      "UPDATE a SET id = 'def-a1', assistant_id = 'a1', source = 'user', owner_type = 'user', source_ref = NULL, "
      "agent_id = 'custom-agent-x', deleted_at = NULL;"
      "INSERT INTO assistant_definitions SELECT * FROM a;";
  seed += job("cron_due", due, "a1");
  seed += job("cron_taken", now + 3600000, "a1");
  seed += "INSERT INTO cron_job_runs (id, job_id, scheduled_at, status, owner_id, lease_until, started_at, created_at, "
          "updated_at) VALUES ('r-old', 'cron_taken', " + std::to_string(old_occurrence) +
          ", 'running', 'cron-owner_gone', " + std::to_string(now - 5000) + ", 1, 1, 1);";
  seed += "INSERT INTO cron_job_runs (id, job_id, scheduled_at, status, finished_at, created_at, updated_at) VALUES "
          "('r-31', 'cron_taken', 1, 'ok', " + std::to_string(now - 31 * day) + ", 1, 1), "
          "('r-29', 'cron_taken', 2, 'ok', " + std::to_string(now - 29 * day) + ", 1, 1);";
  sql(seed);

  auto server = serve();
  // The due job fired at once: one finished run, counted whatever its outcome
  // (the assistant's agent is in no catalogue row, so its conversation cannot
  // be created), the next run on its grid.
  EXPECT_TRUE(eventually("SELECT status FROM cron_job_runs WHERE job_id = 'cron_due';", "error"));
  EXPECT_EQ(sql("SELECT scheduled_at, error FROM cron_job_runs WHERE job_id = 'cron_due';"),
            std::to_string(due) +
                "|Scheduler error: create conversation: Bad request: assistant agent `custom-agent-x` is not "
                "registered in agent_metadata");
  // The run is finished first, then the job counts it, then it is put on
  // its grid: wait for the last of the three.
  EXPECT_TRUE(eventually("SELECT run_count, last_status, retry_count, next_run_at > " + std::to_string(now) +
                             " FROM cron_jobs WHERE id = 'cron_due';",
                         "1|error|0|1"));
  const std::int64_t next = std::stoll(sql("SELECT next_run_at FROM cron_jobs WHERE id = 'cron_due';"));
  EXPECT_EQ((next - due) % 3600000, 0);
  EXPECT_GT(next, now);
  EXPECT_LE(next, due + 3600000);
  // The expired occurrence of the earlier owner was taken over and finished
  // by this process's owner.
  EXPECT_TRUE(eventually("SELECT status FROM cron_job_runs WHERE id = 'r-old';", "error"));
  EXPECT_EQ(sql("SELECT owner_id LIKE 'cron-owner_%', owner_id <> 'cron-owner_gone', lease_until IS NULL "
                "FROM cron_job_runs WHERE id = 'r-old';"),
            "1|1|1");
  EXPECT_TRUE(eventually("SELECT run_count FROM cron_jobs WHERE id = 'cron_taken';", "1"));
  // Finished records older than 30 days went at start-up; younger ones stay.
  EXPECT_EQ(sql("SELECT group_concat(id) FROM cron_job_runs WHERE id IN ('r-31', 'r-29');"), "r-29");
  EXPECT_EQ(testing::stop_server(*server).status, 0);
  const auto messages = testing::log_messages(testing::todays_file(data / "logs", "kalvexcore.log"));
  EXPECT_NE(std::find(messages.begin(), messages.end(), "startup: cron state initialized"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Recovering unfinished cron occurrence"), messages.end());
}

TEST_F(CronServer, StartUpSkipsEveryJobWithAnUnreadableConfigurationAndArmsTheRest) {
  {
    auto server = serve();
    EXPECT_EQ(testing::stop_server(*server).status, 0);
  }
  const std::int64_t later = wall_ms() + 3600000;
  // Many jobs share each configuration text; two share one without "name" and
  // one has text that is no JSON. Rows go in newest first, so the table order
  // is not the creation order.
  std::string seed;
  for (int i = 11; i >= 0; --i) {
    std::string config = R"({"name":"Writer","assistant_id":"a)" + std::to_string(i % 3) + R"("})";
    if (i == 4 || i == 7) config = R"({"assistant_id":"a1"})";
    if (i == 9) config = R"({"name":"Writer",)";
    seed += "INSERT INTO cron_jobs (id, name, enabled, schedule_kind, schedule_value, payload_message, "
            "execution_mode, agent_config, conversation_id, created_by, created_at, updated_at, next_run_at) VALUES "
            "('cron_" + std::to_string(i) + "', 'daily', 1, 'every', '3600000', 'say hi', 'new_conversation', '" +
            config + "', '', 'user', " + std::to_string(100 + i) + ", 1, " + std::to_string(later) + ");";
  }
  sql(seed);
  auto server = serve();
  EXPECT_EQ(testing::stop_server(*server).status, 0);
  std::vector<std::string> refused;
  std::optional<std::int64_t> scheduled;
  for (const auto& r : testing::log_records(testing::todays_file(data / "logs", "kalvexcore.log"))) {
    const auto& fields = r["fields"];
    const std::string message = fields["message"].get<std::string>();
    if (message == "Failed to parse cron job row") refused.push_back(fields["error"].get<std::string>());
    if (message == "Cron service initialized") scheduled = fields["scheduled"].get<std::int64_t>();
  }
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(std::count_if(refused.begin(), refused.end(),
                          [](const std::string& e) { return e.find("missing field `name`") != std::string::npos; }),
            2);
  for (const auto& e : refused) EXPECT_EQ(e.rfind("JSON error: ", 0), 0u) << e;
  EXPECT_EQ(scheduled, 9);
  // None of the jobs was due: the rows are as planted.
  EXPECT_EQ(sql("SELECT COUNT(*), SUM(run_count), MIN(next_run_at) = MAX(next_run_at) FROM cron_jobs;"), "12|0|1");
}

}  // namespace
}  // namespace kalvex::app::cron_server_test
