#pragma once
// Many scheduled jobs in a migrated database, written in one statement by the
// sqlite3 program (a thousand jobs take a few milliseconds). Header-only, for
// any benchmark that starts the server on a data directory with jobs.
//
// The jobs are "bench-job-0000" onwards, created in that order; every third is
// a cron expression in a time zone, every third an interval, every third a
// point in time, all enabled and due in 2100 (no timer fires while a benchmark
// runs). They take the live assistant definitions in turn, so each job's agent
// type resolves as a real one does; the database must hold at least one
// (a first start of the server seeds the builtin ones).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kalvex::bench {

// The INSERT of `count` jobs (at least one).
inline std::string cron_jobs_seed_sql(int count) {
  const std::string n = std::to_string(count);
  return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + n +
         "), "
         "a AS (SELECT assistant_id, ROW_NUMBER() OVER (ORDER BY assistant_id) - 1 AS k, COUNT(*) OVER () AS total "
         "FROM assistant_definitions WHERE deleted_at IS NULL) "
         "INSERT INTO cron_jobs (id, name, enabled, schedule_kind, schedule_value, schedule_tz, schedule_description, "
         "payload_message, execution_mode, agent_config, conversation_id, conversation_title, created_by, description, "
         "created_at, updated_at, next_run_at, last_run_at, last_status, run_count) "
         "SELECT printf('bench-job-%04d', i), printf('Nightly report %d', i), 1, "
         "CASE i % 3 WHEN 0 THEN 'cron' WHEN 1 THEN 'every' ELSE 'at' END, "
         "CASE i % 3 WHEN 0 THEN '0 9 * * 1-5' WHEN 1 THEN '3600000' ELSE '4102444800000' END, "
         "CASE i % 3 WHEN 0 THEN 'Europe/Berlin' END, "
         "CASE i % 3 WHEN 0 THEN 'Weekdays at nine' WHEN 1 THEN 'Every hour' ELSE 'Once' END, "
         "'Summarise what changed in the repository since the last run and list the open questions.', "
         "'new_conversation', "
         "json_object('name', 'Writer', 'assistant_id', a.assistant_id, 'mode', 'yolo', "
         "'workspace', '', 'model', json_object('provider_id', 'bench-provider', 'model', 'bench-model')), "
         "'', printf('Report %d', i), 'user', 'A scheduled job of the benchmark', "
         "1700000000000 + i, 1700000000000 + i, 4102444800000 + i, 1700000000000 + i, 'ok', 3 "
         "FROM n JOIN a ON a.k = n.i % a.total;\n";
}

// Adds `count` jobs to the database file `db` with the sqlite3 program; false
// when it failed.
inline bool seed_cron_jobs(const std::filesystem::path& db, int count) {
  const std::filesystem::path script = db.parent_path() / "seed-cron-jobs.sql";
  std::ofstream(script) << cron_jobs_seed_sql(count);
  const std::string command = "sqlite3 '" + db.string() + "' < '" + script.string() + "' > /dev/null";
  const bool ok = std::system(command.c_str()) == 0;
  std::error_code ec;
  std::filesystem::remove(script, ec);
  return ok;
}

}  // namespace kalvex::bench
