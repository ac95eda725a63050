#include <gtest/gtest.h>

#include <string>

#include "api-types/cron.hpp"

namespace kalvex::api {
namespace {

using Kind = JsonReadError::Kind;

struct CronRefusal {
  const char* name;
  const char* text;
  Kind kind;
  const char* path;
};

void PrintTo(const CronRefusal& c, std::ostream* os) { *os << c.name; }
std::string cron_case_name(const ::testing::TestParamInfo<CronRefusal>& info) { return info.param.name; }

// ---------------------------------------------------------------------------
// Schedules.

TEST(CronSchedule, ReadsEachVariantAndWritesKindFirst) {
  auto cron = from_json_text<CronScheduleDto>(R"({"expr":"0 9 * * 1-5","kind":"cron"})");
  ASSERT_TRUE(cron) << cron.error().to_string();
  EXPECT_EQ(*cron, CronScheduleDto{(CronScheduleCron{"0 9 * * 1-5", std::nullopt, std::nullopt})});
  EXPECT_EQ(to_json_text(*cron), R"({"kind":"cron","expr":"0 9 * * 1-5"})");

  auto every = from_json_text<CronScheduleDto>(R"({"description":"hourly","every_ms":3600000,"kind":"every"})");
  ASSERT_TRUE(every);
  EXPECT_EQ(to_json_text(*every), R"({"kind":"every","every_ms":3600000,"description":"hourly"})");

  // Keys of another variant are skipped like unknown keys.
  auto extra = from_json_text<CronScheduleDto>(
      R"({"kind":"cron","expr":"* * * * *","tz":"Europe/Berlin","every_ms":5,"at_ms":"x"})");
  ASSERT_TRUE(extra) << extra.error().to_string();
  EXPECT_EQ(to_json_text(*extra), R"({"kind":"cron","expr":"* * * * *","tz":"Europe/Berlin"})");

  auto at = from_json_text<CronScheduleDto>(R"({"kind":"at","at_ms":-9223372036854775808})");
  ASSERT_TRUE(at);
  EXPECT_EQ(std::get<CronScheduleAt>(*at).at_ms, INT64_MIN);
  EXPECT_EQ(dump_json(to_json_value(*at)), R"({"at_ms":-9223372036854775808,"kind":"at"})");
}

class CronScheduleRefusal : public ::testing::TestWithParam<CronRefusal> {};
TEST_P(CronScheduleRefusal, Fails) {
  auto r = from_json_text<CronScheduleDto>(GetParam().text);
  ASSERT_FALSE(r) << GetParam().text;
  EXPECT_EQ(r.error().kind, GetParam().kind) << r.error().to_string();
  EXPECT_EQ(r.error().path, GetParam().path) << r.error().to_string();
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, CronScheduleRefusal,
    ::testing::Values(CronRefusal{"NoKind", R"({"expr":"* * * * *"})", Kind::MissingField, "$.kind"},
                      CronRefusal{"KindInCapitals", R"({"kind":"CRON","expr":"* * * * *"})", Kind::InvalidValue,
                                  "$.kind"},
                      CronRefusal{"UnknownKind", R"({"kind":"daily"})", Kind::InvalidValue, "$.kind"},
                      CronRefusal{"AtWithoutTime", R"({"kind":"at"})", Kind::MissingField, "$.at_ms"},
                      CronRefusal{"AtWithFraction", R"({"kind":"at","at_ms":1.5})", Kind::WrongType, "$.at_ms"},
                      CronRefusal{"AtWithWholeFloat", R"({"kind":"at","at_ms":1.0})", Kind::WrongType, "$.at_ms"},
                      CronRefusal{"AtAsString", R"({"kind":"at","at_ms":"1700000000000"})", Kind::WrongType,
                                  "$.at_ms"},
                      CronRefusal{"EveryBeyondSigned64", R"({"kind":"every","every_ms":9223372036854775808})",
                                  Kind::InvalidValue, "$.every_ms"},
                      CronRefusal{"CronWithoutExpr", R"({"kind":"cron","tz":"UTC"})", Kind::MissingField, "$.expr"},
                      CronRefusal{"KindTwice", R"({"kind":"at","at_ms":1,"kind":"at"})", Kind::DuplicateKey,
                                  "$.kind"},
                      CronRefusal{"NotAnObject", R"("0 9 * * *")", Kind::WrongType, "$"}),
    cron_case_name);

// ---------------------------------------------------------------------------
// Create and update requests.

constexpr const char* kMinimalCreate =
    R"({"name":"Daily","schedule":{"kind":"every","every_ms":60000},"conversation_id":"c1","created_by":"user"})";

TEST(CreateCronJobRequest, MinimalBodyTakesDefaults) {
  auto r = from_json_text<CreateCronJobRequest>(kMinimalCreate);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->queue_enabled);
  EXPECT_FALSE(r->agent_config);
  EXPECT_FALSE(r->prompt);
  EXPECT_EQ(r->schedule, CronScheduleDto{(CronScheduleEvery{60000, std::nullopt})});
}

TEST(CreateCronJobRequest, ReadsAnAgentConfiguration) {
  auto r = from_json_text<CreateCronJobRequest>(
      R"({"name":"n","schedule":{"kind":"cron","expr":"0 * * * *","tz":"UTC"},"conversation_id":"c",
          "created_by":"agent","queue_enabled":true,"prompt":"p","message":"m","execution_mode":"new_conversation",
          "agent_config":{"name":"Claude","cli_path":"/usr/bin/claude","mode":"plan",
                          "model_selection":{"provider_id":"p1","kind":"other_provider"},
                          "model":{"provider_id":"p1","model":"m1"},"config_options":{"effort":"high"}}})");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->agent_config);
  const CronAgentConfigWriteDto& a = *r->agent_config;
  EXPECT_EQ(a.name, "Claude");
  EXPECT_EQ(a.model_selection, ModelSelection{(OtherProviderModel{"p1", std::nullopt})});
  ASSERT_TRUE(a.model);
  EXPECT_EQ(a.model->model, "m1");
  EXPECT_EQ(a.config_options, (std::map<std::string, std::string>{{"effort", "high"}}));
  EXPECT_TRUE(r->queue_enabled);
}

class CreateCronJobRefusal : public ::testing::TestWithParam<CronRefusal> {};
TEST_P(CreateCronJobRefusal, Fails) {
  auto r = from_json_text<CreateCronJobRequest>(GetParam().text);
  ASSERT_FALSE(r) << GetParam().text;
  EXPECT_EQ(r.error().kind, GetParam().kind) << r.error().to_string();
  EXPECT_EQ(r.error().path, GetParam().path) << r.error().to_string();
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, CreateCronJobRefusal,
    ::testing::Values(
        CronRefusal{"NothingFailsOnName", R"({})", Kind::MissingField, "$.name"},
        CronRefusal{"ThenSchedule", R"({"created_by":"u","conversation_id":"c","name":"n"})", Kind::MissingField,
                    "$.schedule"},
        CronRefusal{"ThenConversation", R"({"created_by":"u","schedule":{"kind":"at","at_ms":1},"name":"n"})",
                    Kind::MissingField, "$.conversation_id"},
        CronRefusal{"ThenCreator", R"({"conversation_id":"c","schedule":{"kind":"at","at_ms":1},"name":"n"})",
                    Kind::MissingField, "$.created_by"},
        CronRefusal{"UnknownKeyEnabled",
                    R"({"name":"n","schedule":{"kind":"at","at_ms":1},"conversation_id":"c","created_by":"u",
                        "enabled":true})",
                    Kind::UnknownField, "$.enabled"},
        CronRefusal{"QueueEnabledNull",
                    R"({"name":"n","schedule":{"kind":"at","at_ms":1},"conversation_id":"c","created_by":"u",
                        "queue_enabled":null})",
                    Kind::WrongType, "$.queue_enabled"},
        CronRefusal{"AgentConfigWithCustomAgentId",
                    R"({"name":"n","schedule":{"kind":"at","at_ms":1},"conversation_id":"c","created_by":"u",
                        "agent_config":{"name":"a","custom_agent_id":"x"}})",
                    Kind::UnknownField, "$.agent_config.custom_agent_id"},
        CronRefusal{"AgentConfigWithIsPreset",
                    R"({"name":"n","schedule":{"kind":"at","at_ms":1},"conversation_id":"c","created_by":"u",
                        "agent_config":{"name":"a","is_preset":false}})",
                    Kind::UnknownField, "$.agent_config.is_preset"},
        CronRefusal{"ModelSelectionKeyTwice",
                    R"({"name":"n","schedule":{"kind":"at","at_ms":1},"conversation_id":"c","created_by":"u",
                        "agent_config":{"name":"a","model_selection":{"kind":"other_provider","provider_id":"p",
                                                                      "provider_id":"q"}}})",
                    Kind::DuplicateKey, "$.agent_config.model_selection.provider_id"},
        CronRefusal{"ModelWithoutModelId",
                    R"({"name":"n","schedule":{"kind":"at","at_ms":1},"conversation_id":"c","created_by":"u",
                        "agent_config":{"name":"a","model":{"provider_id":"p"}}})",
                    Kind::MissingField, "$.agent_config.model.model"}),
    cron_case_name);

TEST(UpdateCronJobRequest, EveryKeyIsOptionalAndUnknownKeysAreSkipped) {
  auto r = from_json_text<UpdateCronJobRequest>(
      R"({"enabled":false,"prompt":"skipped","name":null,"max_retries":3,"schedule":{"kind":"at","at_ms":5}})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->enabled, false);
  EXPECT_FALSE(r->name);
  EXPECT_EQ(r->max_retries, 3);
  EXPECT_EQ(r->schedule, CronScheduleDto{(CronScheduleAt{5, std::nullopt})});

  auto empty = from_json_text<UpdateCronJobRequest>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, UpdateCronJobRequest{});

  for (const char* bad : {R"({"max_retries":"3"})", R"({"max_retries":2.5})", R"({"enabled":"false"})",
                          R"({"agent_config":{"name":"a","custom_agent_id":"x"}})"}) {
    EXPECT_FALSE(from_json_text<UpdateCronJobRequest>(bad)) << bad;
  }
}

TEST(ConversationCron, RequestDefaultsToEmptyTexts) {
  auto r = from_json_text<CreateConversationCronRequest>(R"({"name":"n","schedule":"every day at 9"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (CreateConversationCronRequest{"n", "every day at 9", "", ""}));
  auto upd = from_json_text<UpdateConversationCronRequest>(
      R"({"name":"n","schedule":"0 9 * * *","schedule_description":"at nine","message":"go"})");
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->schedule_description, "at nine");

  EXPECT_FALSE(from_json_text<UpdateConversationCronRequest>(R"({"name":"n"})"));
  EXPECT_FALSE(from_json_text<CreateConversationCronRequest>(R"({"name":"n","schedule":{"kind":"at","at_ms":1}})"));
  EXPECT_EQ(to_json_text(CreateConversationCronResponse{"job-1", "Scheduled."}),
            R"({"job_id":"job-1","message":"Scheduled."})");
}

// ---------------------------------------------------------------------------
// Written records.

CronJobResponse bare_job() {
  CronJobResponse j;
  j.id = "job-1";
  j.name = "Daily";
  j.enabled = true;
  j.schedule = CronScheduleCron{"0 9 * * *", "UTC", "every day at nine"};
  j.target.payload = CronJobMessagePayload{"summarise"};
  j.metadata = {"c1", std::nullopt, "acp", "user", 10, 20, std::nullopt};
  j.state.run_count = 0;
  j.state.max_retries = 3;
  return j;
}

TEST(CronJobResponse, AbsentFieldsAreLeftOutAndCountsAlwaysWritten) {
  EXPECT_EQ(to_json_text(bare_job()),
            R"({"id":"job-1","name":"Daily","enabled":true,)"
            R"("schedule":{"kind":"cron","expr":"0 9 * * *","tz":"UTC","description":"every day at nine"},)"
            R"("target":{"payload":{"kind":"message","text":"summarise"}},)"
            R"("metadata":{"conversation_id":"c1","agent_type":"acp","created_by":"user","created_at":10,)"
            R"("updated_at":20},"state":{"run_count":0,"retry_count":0,"max_retries":3,"queue_enabled":false}})");
}

TEST(CronJobResponse, FullJobInBothWriters) {
  CronJobResponse j = bare_job();
  j.description = "morning digest";
  j.target.execution_mode = "existing";
  j.metadata.conversation_title = "Digest";
  CronAgentConfigReadDto agent;
  agent.name = "Claude";
  agent.is_preset = false;
  agent.custom_agent_id = "ca-1";
  agent.model_selection = FollowSystemModel{};
  agent.model = ProviderWithModel{"p1", "m1", std::nullopt};
  agent.config_options = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  j.metadata.agent_config = agent;
  j.state = {1700000060000, 1700000000000, "error", "timed out", 4, 1, 3, true};

  const std::string text = to_json_text(j);
  EXPECT_EQ(text,
            R"({"id":"job-1","name":"Daily","description":"morning digest","enabled":true,)"
            R"("schedule":{"kind":"cron","expr":"0 9 * * *","tz":"UTC","description":"every day at nine"},)"
            R"("target":{"payload":{"kind":"message","text":"summarise"},"execution_mode":"existing"},)"
            R"("metadata":{"conversation_id":"c1","conversation_title":"Digest","agent_type":"acp",)"
            R"("created_by":"user","created_at":10,"updated_at":20,"agent_config":{"name":"Claude",)"
            R"("is_preset":false,"custom_agent_id":"ca-1","model_selection":{"kind":"follow_system"},)"
            R"("model":{"provider_id":"p1","model":"m1","use_model":null},"config_options":{"a":"1","b":"2"}}},)"
            R"("state":{"next_run_at_ms":1700000060000,"last_run_at_ms":1700000000000,"last_status":"error",)"
            R"("last_error":"timed out","run_count":4,"retry_count":1,"max_retries":3,"queue_enabled":true}})");
  // The event value carries the same content.
  EXPECT_EQ(to_json_value(j), json::parse(text));
}

TEST(CronPayloads, SmallRecords) {
  EXPECT_EQ(to_json_text(CronJobExecutedEvent{"job-1", "ok", std::nullopt}), R"({"job_id":"job-1","status":"ok"})");
  EXPECT_EQ(to_json_text(CronJobExecutedEvent{"job-1", "error", "boom"}),
            R"({"job_id":"job-1","status":"error","error":"boom"})");
  EXPECT_EQ(to_json_text(CronJobRemovedPayload{"job-1"}), R"({"job_id":"job-1"})");
  EXPECT_EQ(to_json_text(RunNowResponse{"c9"}), R"({"conversation_id":"c9"})");
  EXPECT_EQ(to_json_text(HasSkillResponse{true}), R"({"has_skill":true})");
  auto skill = from_json_text<SaveCronSkillRequest>(R"({"content":"# Skill"})");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->content, "# Skill");
  EXPECT_FALSE(from_json_text<SaveCronSkillRequest>(R"({})"));

  auto q = from_query<ListCronJobsQuery>(QueryParams{{"conversation_id", "c1"}, {"x", "y"}});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->conversation_id, "c1");
  auto none = from_query<ListCronJobsQuery>(QueryParams{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->conversation_id);
}

}  // namespace
}  // namespace kalvex::api
