// Records and rows, schedule checks, the cron dialect and its evaluation in
// time zones (daylight-saving gaps and overlaps), the next run after an
// occurrence.
#include <gtest/gtest.h>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include "kalvexcore-cron/schedule.hpp"
#include "kalvexcore-cron/types.hpp"

namespace kalvexcore_cron {
namespace {

// "2024-03-10T07:00:00Z" to milliseconds.
std::int64_t utc(const char* text) {
  int y, mo, d, h, mi, s;
  EXPECT_EQ(std::sscanf(text, "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6) << text;
  const auto tp = cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), cctz::utc_time_zone());
  return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

std::string iso(std::optional<std::int64_t> ms) {
  if (!ms) return "none";
  const auto tp = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>(
      std::chrono::seconds(*ms / 1000));
  return cctz::format("%Y-%m-%dT%H:%M:%SZ", tp, cctz::utc_time_zone());
}

kalvex::db::CronJobRow base_row() {
  kalvex::db::CronJobRow r;
  r.id = "cron_1";
  r.name = "Nightly";
  r.schedule_kind = "every";
  r.schedule_value = "60000";
  r.payload_message = "hi";
  r.execution_mode = "existing";
  r.created_by = "user";
  return r;
}

// ---- rows -----------------------------------------------------------------------------------

TEST(CronRows, ConversionRefusesWithTheStoredValue) {
  struct Case {
    std::string kind, value, mode, created_by;
    std::optional<std::string> config, status;
    std::string error;  // display text, "" for success
  };
  const std::vector<Case> cases = {
      {"every", "60000", "existing", "user", {}, {}, ""},
      {"every", "+60000", "existing", "user", {}, {}, ""},
      {"every", "-5", "existing", "user", {}, {}, ""},
      {"every", " 60000", "existing", "user", {}, {}, "Invalid schedule: invalid every_ms ' 60000': invalid digit found in string"},
      {"every", "60000ms", "existing", "user", {}, {}, "Invalid schedule: invalid every_ms '60000ms': invalid digit found in string"},
      {"at", "", "existing", "user", {}, {}, "Invalid schedule: invalid at_ms '': cannot parse integer from empty string"},
      {"at", "9223372036854775808", "existing", "user", {}, {}, "Invalid schedule: invalid at_ms '9223372036854775808': number too large to fit in target type"},
      {"at", "-9223372036854775809", "existing", "user", {}, {}, "Invalid schedule: invalid at_ms '-9223372036854775809': number too small to fit in target type"},
      {"at", "-9223372036854775808", "existing", "user", {}, {}, ""},
      {"weekly", "1", "existing", "user", {}, {}, "Invalid schedule: unknown schedule kind: weekly"},
      {"weekly", "1", "Existing", "user", {}, {}, "Invalid schedule: unknown schedule kind: weekly"},
      {"every", "1", "Existing", "user", {}, {}, "Invalid execution mode: Existing"},
      {"every", "1", "existing", "robot", {}, {}, "Invalid created-by value: robot"},
      {"every", "1", "existing", "user", std::string("{}"), {}, "JSON error"},
      {"every", "1", "existing", "user", std::string(R"({"name":"a","other":1})"), {}, ""},
      {"every", "1", "existing", "user", std::string(R"(["a",null,true])"), {}, ""},
      {"every", "1", "existing", "user", {}, std::string("running"), "Invalid job status: running"},
      {"every", "1", "existing", "user", {}, std::string("missed"), ""},
  };
  // A start converts every row through one memo of configuration texts: each
  // case goes through it twice (the second time from what it remembered) and
  // must give exactly what converting the row alone gives.
  AgentConfigMemo configs;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      auto row = base_row();
      row.schedule_kind = c.kind;
      row.schedule_value = c.value;
      row.execution_mode = c.mode;
      row.created_by = c.created_by;
      row.agent_config = c.config;
      row.last_status = c.status;
      auto job = cron_job_from_row(row);
      if (c.error.empty()) {
        EXPECT_TRUE(job.has_value()) << c.kind << " " << c.value << ": " << (job ? "" : job.error().to_string());
      } else {
        ASSERT_FALSE(job.has_value()) << c.kind << " " << c.value;
        EXPECT_EQ(job.error().to_string().substr(0, c.error.size()), c.error);
      }
      auto remembered = cron_job_from_row(row, configs);
      ASSERT_EQ(remembered.has_value(), job.has_value()) << c.kind << " " << c.value << " pass " << pass;
      if (job) {
        EXPECT_EQ(*remembered, *job);
      } else {
        EXPECT_EQ(remembered.error().to_string(), job.error().to_string());
      }
    }
  }
}

TEST(CronRows, RowsSharingAConfigurationTextEachGetItsOwnJob) {
  AgentConfigMemo configs;
  const std::string text = R"({"name":"Writer","assistant_id":"a1","model":{"provider_id":"p","model":"m"}})";
  std::vector<CronJob> jobs;
  for (const char* id : {"cron_a", "cron_b"}) {
    auto row = base_row();
    row.id = id;
    row.agent_config = text;
    auto job = cron_job_from_row(row, configs);
    ASSERT_TRUE(job.has_value()) << job.error().to_string();
    jobs.push_back(std::move(*job));
  }
  EXPECT_EQ(jobs[0].id, "cron_a");
  EXPECT_EQ(jobs[1].id, "cron_b");
  ASSERT_TRUE(jobs[0].agent_config && jobs[1].agent_config);
  EXPECT_EQ(jobs[0].agent_config, jobs[1].agent_config);
  EXPECT_EQ(jobs[1].agent_config->assistant_id, "a1");
  // Changing one job's configuration leaves the other's and what the memo holds.
  jobs[0].agent_config->name = "Changed";
  auto again = base_row();
  again.agent_config = text;
  auto third = cron_job_from_row(again, configs);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->agent_config->name, "Writer");
  EXPECT_EQ(jobs[1].agent_config->name, "Writer");
}

TEST(CronRows, RoundTripKeepsEveryFieldAndWritesTheConfigCompact) {
  CronJob job;
  job.id = "cron_x";
  job.name = "n";
  job.schedule = ScheduleAt{-42, std::string("once")};
  job.agent_config = CronAgentConfig{};
  job.agent_config->name = "Claude";
  job.agent_config->workspace = "/tmp/w";
  job.last_status = JobStatus::Skipped;
  job.max_retries = 5;
  auto row = cron_job_to_row(job);
  EXPECT_EQ(row.schedule_kind, "at");
  EXPECT_EQ(row.schedule_value, "-42");
  EXPECT_FALSE(row.schedule_tz.has_value());
  EXPECT_EQ(row.agent_config, R"({"name":"Claude","workspace":"/tmp/w"})");
  EXPECT_EQ(row.last_status, "skipped");
  auto back = cron_job_from_row(row);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, job);

  job.schedule = ScheduleCron{"  0 9 * * * ", std::string("Asia/Shanghai"), std::nullopt};
  row = cron_job_to_row(job);
  EXPECT_EQ(row.schedule_value, "  0 9 * * * ");  // as held, not trimmed
  EXPECT_EQ(row.schedule_tz, "Asia/Shanghai");
}

TEST(CronErrors, ApiFormKeepsTheTextAloneAndHidesInternals) {
  const auto tz = CronError::invalid_timezone("Mars/Base").to_api_error();
  EXPECT_EQ(tz.status(), 400);
  EXPECT_EQ(tz.message(), "Mars/Base");
  EXPECT_EQ(CronError::invalid_timezone("Mars/Base").to_string(), "Invalid timezone: Mars/Base");
  const auto created = CronError::from_conversation_create(kalvexcore_conversation::ConversationError::busy("x"));
  EXPECT_EQ(created.kind(), CronError::Kind::Scheduler);
  EXPECT_EQ(created.to_api_error().status(), 500);
  EXPECT_EQ(created.to_api_error().public_message(), "Internal server error.");
  const auto ws = CronError::from_conversation_create(
      kalvexcore_conversation::ConversationError::workspace_path_unavailable("/gone"));
  EXPECT_EQ(ws.kind(), CronError::Kind::WorkspacePathUnavailable);
  EXPECT_EQ(ws.to_api_error().code(), "WORKSPACE_PATH_UNAVAILABLE");
  EXPECT_EQ(CronError::db(kalvex::db::DbError::not_found("cron job 'a'")).to_api_error().status(), 404);
}

TEST(CronResponse, ReadFormShowsTheAssistantAndLeavesOutAbsentKeys) {
  CronJob job;
  job.id = "cron_1";
  job.name = "a";
  job.schedule = ScheduleCron{"0 9 * * *", std::nullopt, std::nullopt};
  const auto bare = kalvex::to_json_text(cron_job_to_response(job));
  EXPECT_EQ(bare.find("null"), std::string::npos) << bare;
  for (const char* key : {"\"description\"", "\"tz\"", "\"agent_config\"", "\"next_run_at_ms\"", "\"last_status\""}) {
    EXPECT_EQ(bare.find(key), std::string::npos) << key;
  }
  CronAgentConfig custom;
  custom.name = "N";
  custom.custom_agent_id = "C";
  custom.cli_path = "P";
  EXPECT_EQ(kalvex::to_json_text(agent_config_read_form(custom)), R"({"name":"N","assistant_id":"C"})");
  CronAgentConfig preset;
  preset.name = "N";
  preset.cli_path = "P";
  preset.is_preset = true;
  EXPECT_EQ(kalvex::to_json_text(agent_config_read_form(preset)), R"({"name":"N","cli_path":"P","is_preset":true})");
}

// ---- schedules ------------------------------------------------------------------------------

TEST(CronSchedules, NormalizeAndValidate) {
  EXPECT_EQ(normalize_cron_expr("0 9 * * 1-5"), "0 0 9 * * 1-5");
  EXPECT_EQ(normalize_cron_expr("  0 0 9 * * 1-5 \t"), "0 0 9 * * 1-5");
  EXPECT_EQ(normalize_cron_expr("\u3000 0 9  * * *\u00a0"), "0 0 9  * * *");
  EXPECT_EQ(normalize_cron_expr(" 9 * * * "), "9 * * *");
  EXPECT_EQ(normalize_cron_expr("1 2 3 4 5 6 7 8"), "1 2 3 4 5 6 7 8");

  EXPECT_TRUE(validate_schedule(ScheduleAt{-100, {}}));
  for (std::int64_t bad : {0, -5}) {
    auto r = validate_schedule(ScheduleEvery{bad, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Invalid schedule: every_ms must be positive");
  }
  EXPECT_TRUE(validate_schedule(ScheduleCron{"   ", std::string("Not/AZone"), {}}));
  EXPECT_FALSE(compute_cron_next_run("   ", std::string("Not/AZone"), 0));
  auto four = validate_schedule(ScheduleCron{" 9 * * * ", {}, {}});
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().kind(), CronError::Kind::InvalidCronExpression);
  EXPECT_EQ(four.error().text().substr(0, 11), " 9 * * * : ");  // the expression as given
  EXPECT_TRUE(validate_schedule(ScheduleCron{"0 9 * * *", std::string("Europe/Berlin"), {}}));
  EXPECT_TRUE(validate_schedule(ScheduleCron{"0 9 * * *", std::string("UTC"), {}}));  // a link
  for (const char* zone : {"europe/berlin", "Europe/Berlin ", "/etc/passwd", "../../../etc/passwd",
                           "file:/usr/share/zoneinfo/UTC", "Europe/../Europe/Berlin", ""}) {
    auto r = validate_schedule(ScheduleCron{"0 9 * * *", std::string(zone), {}});
    ASSERT_FALSE(r) << zone;
    EXPECT_EQ(r.error().kind(), CronError::Kind::InvalidTimezone) << zone;
    EXPECT_FALSE(compute_cron_next_run("0 9 * * *", std::string(zone), 0)) << zone;
  }
}

TEST(CronSchedules, NextRunAfterOccurrence) {
  const CronSchedule every = ScheduleEvery{500, {}};
  struct Case {
    std::int64_t now;
    std::optional<std::int64_t> next;
  };
  for (auto [now, next] : std::vector<Case>{{1000, 1500}, {1499, 1500}, {1500, 2000}, {200, 500}, {-1000, -500}}) {
    EXPECT_EQ(compute_next_run_after_occurrence(every, 1000, now), next) << now;
  }
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(compute_next_run_after_occurrence(ScheduleEvery{kMax, {}}, kMin, kMax), std::nullopt);
  EXPECT_EQ(compute_next_run_after_occurrence(ScheduleEvery{1, {}}, kMax - 1, kMax), std::nullopt);
  EXPECT_EQ(compute_next_run_after_occurrence(ScheduleEvery{0, {}}, 0, 0), std::nullopt);
  EXPECT_EQ(compute_next_run_after_occurrence(ScheduleAt{5, {}}, 0, 0), std::nullopt);
  // cron: after the later of occurrence and now.
  const CronSchedule daily = ScheduleCron{"0 9 * * *", {}, {}};
  EXPECT_EQ(iso(compute_next_run_after_occurrence(daily, utc("2024-05-01T09:00:00"), utc("2024-05-03T10:00:00"))),
            "2024-05-04T09:00:00Z");
  EXPECT_EQ(iso(compute_next_run_after_occurrence(daily, utc("2024-05-01T09:00:00"), utc("2024-04-01T10:00:00"))),
            "2024-05-02T09:00:00Z");
}

// ---- the dialect ----------------------------------------------------------------------------

struct NextCase {
  const char* expr;
  const char* tz;  // "" for none
  const char* after;
  const char* next;  // "none" when there is none
};

void expect_next(const std::vector<NextCase>& cases, std::int64_t extra_ms = 0) {
  for (const auto& c : cases) {
    std::optional<std::string> tz;
    if (*c.tz) tz = c.tz;
    EXPECT_EQ(iso(compute_cron_next_run(c.expr, tz, utc(c.after) + extra_ms)), c.next)
        << c.expr << " in " << c.tz << " after " << c.after;
  }
}

TEST(CronDialect, FieldsNamesAndSpecialDays) {
  expect_next({
      {"0 9 * * *", "Asia/Shanghai", "2024-05-01T00:30:00", "2024-05-01T01:00:00Z"},
      {"0 9 * * *", "", "2024-05-01T00:30:00", "2024-05-01T09:00:00Z"},
      {"0 0 0 * * 7", "UTC", "2024-01-01T00:00:00", "2024-01-07T00:00:00Z"},
      {"0 0 0 * * 0", "UTC", "2024-01-01T00:00:00", "2024-01-07T00:00:00Z"},
      {"0 0 0 15 * 1", "UTC", "2024-01-01T00:00:00", "2024-01-08T00:00:00Z"},   // either day field
      {"0 0 0 15 * +1", "UTC", "2024-01-01T00:00:00", "2024-01-15T00:00:00Z"},  // both
      {"0 0 0 16 * +1", "UTC", "2024-01-01T00:00:00", "2024-09-16T00:00:00Z"},
      {"0 0 0 L * *", "UTC", "2024-02-01T00:00:00", "2024-02-29T00:00:00Z"},
      {"0 0 0 * * 5L", "UTC", "2024-02-01T00:00:00", "2024-02-23T00:00:00Z"},
      {"0 0 0 * * 5#2", "UTC", "2024-02-01T00:00:00", "2024-02-09T00:00:00Z"},
      {"0 0 0 15W * *", "UTC", "2024-06-01T00:00:00", "2024-06-14T00:00:00Z"},
      {"0 0 0 LW * *", "UTC", "2024-08-01T00:00:00", "2024-08-30T00:00:00Z"},
      {"0 10-30/7 * * * *", "UTC", "2024-01-01T00:11:00", "2024-01-01T00:17:00Z"},
      {"0 0 0 * JAN-MAR MON-FRI", "UTC", "2024-05-01T00:00:00", "2025-01-01T00:00:00Z"},
      {"0 0 0 * jan sun", "UTC", "2024-05-01T00:00:00", "2025-01-05T00:00:00Z"},
      {"0 0 0 * * fri-sun", "UTC", "2024-05-01T00:00:00", "2024-05-03T00:00:00Z"},
      {"0 0 0 ? * MON", "UTC", "2024-05-01T00:00:00", "2024-05-06T00:00:00Z"},
      {"0 0 0 */2 * MON", "UTC", "2024-05-01T00:00:00", "2024-05-03T00:00:00Z"},
      {"0 0 0 1 1 * 2030", "UTC", "2024-01-01T00:00:00", "2030-01-01T00:00:00Z"},
      {"0 0 0 1 1 * 2020", "UTC", "2024-01-01T00:00:00", "none"},
      {"0 0 0 30 2 *", "UTC", "2024-05-01T00:00:00", "none"},
      {"0 0 0 29 2 *", "UTC", "2024-05-01T00:00:00", "2028-02-29T00:00:00Z"},
      {"@daily", "UTC", "2024-05-01T10:00:00", "2024-05-02T00:00:00Z"},
      {"@HOURLY", "UTC", "2024-05-01T10:00:00", "2024-05-01T11:00:00Z"},
      {"0 0 12 * * *", "UTC", "2024-05-01T12:00:00", "2024-05-02T12:00:00Z"},
  });
  // Strictly later whole seconds: .999 before a match still gets it.
  EXPECT_EQ(iso(compute_cron_next_run("0 0 12 * * *", {}, utc("2024-05-01T11:59:59") + 999)), "2024-05-01T12:00:00Z");
  EXPECT_EQ(iso(compute_cron_next_run("* * * * * *", {}, utc("2024-05-01T00:00:00") + 999)), "2024-05-01T00:00:01Z");
  EXPECT_EQ(iso(compute_cron_next_run("* * * * * *", {}, utc("1969-12-31T23:59:59") + 500)), "1970-01-01T00:00:00Z");
}

TEST(CronDialect, RefusedExpressions) {
  for (const char* bad : {"0 0 0 * *x", "0 0 0 32 * *", "* * * * * * * *", "a b c d e f", "0 5/20 * * * *",
                          "0 0 0 * * 5-1", "0 */0 * * * *", "0 */61 * * * *", "0 0 24 * * *", "0 0 0 * 13 *",
                          "0 0 0 * * 8", "0 0 0 1#2 * *", "0 0 0 * * 1#6", "0 0 0 1,,2 * *", "0 0 0 * * +",
                          "0 0 0 1-3W * *", "0 0 0 * * * 0", "0 0 0 * * * 10000", "", "@reboot", "0 0 1W5 * *"}) {
    EXPECT_FALSE(validate_cron_expression(bad)) << bad;
    EXPECT_FALSE(compute_cron_next_run(bad, {}, 0)) << bad;
  }
}

// A fixed time fires once in a repeated hour and at the end of a gap; other
// expressions fire in both passes and skip the gap.
TEST(CronDialect, DaylightSavingGapsAndOverlaps) {
  const char* ny = "America/New_York";
  expect_next({
      // Spring forward, 2024-03-10 02:00 EST -> 03:00 EDT (07:00Z).
      {"0 30 2 * * *", ny, "2024-03-10T05:00:00", "2024-03-10T07:00:00Z"},
      {"0 0 2 * * *", ny, "2024-03-10T05:00:00", "2024-03-10T07:00:00Z"},
      {"0 30 2 10 3 *", ny, "2024-03-10T05:00:00", "2024-03-10T07:00:00Z"},
      {"0 15,45 2 * * *", ny, "2024-03-10T06:10:00", "2024-03-11T06:15:00Z"},
      {"0 30 2,3 * * *", ny, "2024-03-10T06:10:00", "2024-03-10T07:30:00Z"},
      {"0 */15 * * * *", ny, "2024-03-10T06:50:00", "2024-03-10T07:00:00Z"},
      // Fall back, 2024-11-03 02:00 EDT -> 01:00 EST (06:00Z).
      {"0 30 1 * * *", ny, "2024-11-03T04:00:00", "2024-11-03T05:30:00Z"},
      {"0 30 1 * * *", ny, "2024-11-03T05:30:00", "2024-11-04T06:30:00Z"},
      {"0 30 1 * * *", ny, "2024-11-03T06:10:00", "2024-11-04T06:30:00Z"},
      {"0 0,30 1 * * *", ny, "2024-11-03T05:30:00", "2024-11-03T06:00:00Z"},
      {"0 0,30 1 * * *", ny, "2024-11-03T06:00:00", "2024-11-03T06:30:00Z"},
      {"0 0,30 1 * * *", ny, "2024-11-03T06:30:00", "2024-11-04T06:00:00Z"},
      {"0 30 1,2 * * *", ny, "2024-11-03T05:30:00", "2024-11-03T06:30:00Z"},
      {"0 30 1,2 * * *", ny, "2024-11-03T06:30:00", "2024-11-03T07:30:00Z"},
      {"0 0 1,5 * * *", ny, "2024-11-03T05:00:00", "2024-11-03T06:00:00Z"},
      {"0 0 * * * *", ny, "2024-11-03T05:00:00", "2024-11-03T06:00:00Z"},
      {"0 30 1-1 * * *", ny, "2024-11-03T05:30:00", "2024-11-04T06:30:00Z"},
      {"0,30 30 1 * * *", ny, "2024-11-03T05:30:30", "2024-11-03T06:30:00Z"},
      {"0 */20 * * * *", ny, "2024-11-03T05:40:00", "2024-11-03T06:00:00Z"},
      // Half-hour shift (Lord Howe: +10:30 -> +11 on 2024-10-06 02:00).
      {"0 15 2 * * *", "Australia/Lord_Howe", "2024-10-05T14:00:00", "2024-10-05T15:30:00Z"},
      {"0 45 1 * * *", "Australia/Lord_Howe", "2024-04-06T13:00:00", "2024-04-06T14:45:00Z"},
  });
}

}  // namespace
}  // namespace kalvexcore_cron
