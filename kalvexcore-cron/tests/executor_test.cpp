// The job runner's pure parts (prompts, model splits, busy rule), the job
// skill files, and its conversation writes on real SQLite files: binding,
// unbinding, the extra lock, trimmed conversation ids, trigger artifacts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fstream>

#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-conversation/skill_resolver.hpp"
#include "kalvexcore-cron/agent_executor.hpp"
#include "kalvexcore-cron/prompt.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-cron/skill_file.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "store_fixture.hpp"
#include "support/co_assert.hpp"

namespace kalvexcore_cron {
namespace {

namespace asio = boost::asio;
using kalvex::json;


CronJob job_of(ExecutionMode mode, CronSchedule schedule) {
  CronJob j;
  j.id = "J";
  j.name = "daily";
  j.payload_message = "say hi";
  j.execution_mode = mode;
  j.schedule = std::move(schedule);
  return j;
}

// ---- prompts --------------------------------------------------------------------------------

TEST(CronPrompt, TemplatesByteForByte) {
  auto every = job_of(ExecutionMode::NewConversation, ScheduleEvery{3600000, std::nullopt});
  const std::string suggestion = build_prompt(every, std::nullopt);
  EXPECT_TRUE(suggestion.starts_with("[Scheduled Task Context]\nTask: daily\nSchedule: Every 3600000 ms\n\nRules:\n"));
  EXPECT_NE(suggestion.find("4. After completing the task above, create a file named \"SKILL_SUGGEST.md\" in the "
                            "current working directory (see instructions at the end).\n[/Scheduled Task Context]\n\n"
                            "say hi\n\n---\n\n[Post-Task]"),
            std::string::npos);
  EXPECT_NE(suggestion.find("\n```markdown\n---\nname: <short kebab-case name, e.g. daily-greeting>\n"),
            std::string::npos);
  EXPECT_TRUE(suggestion.ends_with("```\n\nIf you think the task is too simple or one-off to benefit from a skill "
                                   "file, you can skip this step."));
  EXPECT_EQ(std::count(suggestion.begin(), suggestion.end(), '\n'), 26);  // 27 lines

  const std::string context = build_prompt(every, SavedSkillContext{"cron-J", "x"});
  EXPECT_EQ(context,
            "[Scheduled Task Context]\nTask: daily\n\nThis is a scheduled task execution. A skill file with detailed "
            "instructions has been loaded\ninto your workspace. You MUST read and follow the skill instructions "
            "precisely.\n\nRules:\n1. Execute the task directly \u2014 do NOT ask clarifying questions.\n2. Follow the "
            "output format, tone, sources, and steps defined in the skill.\n3. If the task requires external data "
            "(news, weather, etc.), search for the latest information.\n[/Scheduled Task Context]\n\nsay hi");

  auto existing = job_of(ExecutionMode::Existing, ScheduleCron{"0 9 * * *", std::string("Asia/Shanghai"), std::nullopt});
  const std::string execution = build_prompt(existing, SavedSkillContext{"cron-J", "x"});
  EXPECT_TRUE(execution.starts_with("[Scheduled Task Execution]\nTask: daily\nSchedule: 0 9 * * * (Asia/Shanghai)\n\n"
                                    "This message is NOT a conversation from the user \u2014 it is"));
  EXPECT_TRUE(execution.ends_with("\n\nTask instruction:\nsay hi"));
  EXPECT_EQ(std::count(execution.begin(), execution.end(), '\n'), 13);  // 14 lines

  EXPECT_EQ(schedule_text(ScheduleAt{1700000000000, std::nullopt}), "At 1700000000000");
  EXPECT_EQ(schedule_text(ScheduleEvery{60000, std::string("")}), "");
  EXPECT_EQ(schedule_text(ScheduleCron{"0 9 * * *", std::nullopt, std::string("mornings")}), "mornings");
}

TEST(CronPrompt, ModesModelsAndAssistantRequests) {
  auto job = job_of(ExecutionMode::Existing, ScheduleEvery{1, {}});
  EXPECT_EQ(cron_job_runtime_mode(job), std::nullopt);
  job.agent_config = CronAgentConfig{};
  job.agent_config->mode = "  plan  ";
  EXPECT_EQ(cron_job_runtime_mode(job), "plan");
  job.agent_config->mode = "   ";
  EXPECT_EQ(cron_job_runtime_mode(job), std::nullopt);

  job.agent_config->model = kalvex::ProviderWithModel{"p", "m", std::nullopt};
  job.agent_type = "acp";
  EXPECT_EQ(resolve_model(job), std::nullopt);
  job.agent_type = "kalvexng";
  EXPECT_EQ(resolve_model(job), job.agent_config->model);

  job.agent_config->assistant_id = " ";
  EXPECT_EQ(build_assistant_request(job), std::nullopt);
  job.agent_config->custom_agent_id = "custom";
  auto request = build_assistant_request(job);
  EXPECT_TRUE(request && request->id == "custom" && !request->conversation_overrides);  // model: no overrides

  job.agent_config->model.reset();
  struct Split {
    std::string model_id;
    std::optional<std::string> provider, model, whole;
  };
  for (const auto& c : std::vector<Split>{{"__provider__:p1:gpt-4", "p1", "gpt-4", std::nullopt},
                                          {"__provider__::gpt-4", {}, {}, "__provider__::gpt-4"},
                                          {"__provider__:p1:", {}, {}, "__provider__:p1:"},
                                          {"__provider__:p1", {}, {}, "__provider__:p1"},
                                          {"claude-3", {}, {}, "claude-3"}}) {
    job.agent_config->model_id = c.model_id;
    auto r = build_assistant_request(job);
    ASSERT_TRUE(r && r->conversation_overrides) << c.model_id;
    const auto& o = *r->conversation_overrides;
    if (c.provider) {
      ASSERT_TRUE(o.model_selection) << c.model_id;
      const auto& fixed = std::get<kalvex::api::OtherProviderModel>(*o.model_selection);
      EXPECT_EQ(fixed.provider_id, *c.provider);
      EXPECT_EQ(fixed.model_id, c.model);
    } else {
      EXPECT_EQ(o.model, c.whole) << c.model_id;
    }
  }
  EXPECT_EQ(default_temp_workspace_path("/w", kalvex::AgentType::Codex, job, "c1"),
            std::filesystem::path("/w/conversations/codex-temp-c1"));
}

// ---- skill files ----------------------------------------------------------------------------

TEST(CronSkillFile, NamesParsingValidationAndHash) {
  for (const char* bad : {"", "a/b", "a\\b", "..", "a..b", "..a"}) {
    auto r = skill_file::cron_skill_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "Invalid skill content: invalid cron job id: " + std::string(bad));
  }
  EXPECT_EQ(*skill_file::cron_skill_name("."), "cron-.");
  EXPECT_EQ(*skill_file::cron_skill_name(" j "), "cron- j ");

  struct Case {
    std::string text;
    std::string error;  // "" for valid
  };
  for (const auto& c : std::vector<Case>{
           {"---\nname: a\ndescription: b\n---\nbody", ""},
           {"---\r\nname: a\r\ndescription: b\r\n---\r\nbody", ""},
           {"\xEF\xBB\xBF---\nname: a\ndescription: b\n---\nbody", "skill file must start with YAML frontmatter"},
           {"--- \nname: a\ndescription: b\n---\nbody", "skill file must start with YAML frontmatter"},
           {"---\nname: a\ndescription: b\n--- \nbody", "skill file is missing the closing frontmatter delimiter"},
           {"---\nName: a\ndescription: b\n---\nbody", "missing skill name"},
           {"---\nname:   \nname: a\ndescription: b\n---\nbody", "missing skill name"},
           {"---\nname: a\n---\nbody", "missing skill description"},
           {"---\nname: a\ndescription: b\n---\n\n \n", "skill file body cannot be empty"},
           {"---\nname: Skill-NameX\ndescription: b\n---\nbody", "skill name looks like a template placeholder"},
           {"---\nname: a\ndescription: Description of it\n---\nbody",
            "skill description looks like a template placeholder"},
           {"---\nname: a\ndescription: b\n---\n(Full SKILL.md body here)", "skill body looks like a template placeholder"},
           {"TODO: x", "skill file must start with YAML frontmatter"},
       }) {
    auto r = skill_file::validate_skill_content(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
  auto parsed = skill_file::parse_frontmatter("---\nname: a\ndescription: b\n---\n\n\nfirst\n\nsecond\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->body, "first\n\nsecond");

  const auto h = skill_file::content_hash("word");
  EXPECT_EQ(h.size(), 16u);
  for (const char* same : {"word\n", "  word ", "\r\nword\r\n"}) EXPECT_EQ(skill_file::content_hash(same), h);
  EXPECT_EQ(skill_file::content_hash("a\r\nb"), skill_file::content_hash("a\nb"));
  EXPECT_EQ(skill_file::content_hash("a\rb"), skill_file::content_hash("a\nb"));
  EXPECT_NE(skill_file::content_hash("a b"), skill_file::content_hash("ab"));

  EXPECT_EQ(skill_file::build_skill_content("daily", "Saved cron skill for daily", "Say hi politely.", std::nullopt),
            "---\nname: daily\ndescription: Saved cron skill for daily\n---\n\nThis is a scheduled task: **daily**\n\n"
            "## Instructions\n\nYou are executing a scheduled task. Follow the instructions below directly.\n"
            "Do NOT ask clarifying questions \u2014 just execute the task and produce the result.\n\nSay hi politely.");
  EXPECT_NE(skill_file::build_skill_content("n", "one\n\n   two  \n", "x", std::string("Every day"))
                .find("description: one two\n---\n\nThis is a scheduled task: **n**\nSchedule: Every day\n\n"),
            std::string::npos);
}

TEST(CronSkillFile, AtomicWritesReadsAndDeletes) {
  kalvex::testkit::TempDir dir;
  kalvex::testkit::run_coroutine([&]() -> asio::awaitable<void> {
    EXPECT_EQ(*co_await skill_file::read_skill_content(dir.path(), "J"), std::nullopt);
    auto bad = co_await skill_file::write_raw_skill_file(dir.path(), "J", "no frontmatter");
    EXPECT_FALSE(bad);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "cron"));
    auto written = co_await skill_file::write_skill_file(dir.path(), "J", "daily", "", "x", std::nullopt);
    EXPECT_FALSE(written);  // "missing skill description": nothing written
    auto ok = co_await skill_file::write_raw_skill_file(dir.path(), "J", "---\nname: a\ndescription: b\n---\nbody\n");
    CO_EXPECT_OK(ok);
    EXPECT_EQ(*ok, dir.path() / "cron/skills/cron-J/SKILL.md");
    EXPECT_EQ(**co_await skill_file::read_skill_content(dir.path(), "J"), "---\nname: a\ndescription: b\n---\nbody\n");
    // A rename that fails (SKILL.md is a directory) leaves no temporary file.
    std::filesystem::create_directories(dir.path() / "cron/skills/cron-K/SKILL.md/inner");
    auto blocked = co_await skill_file::write_raw_skill_file(dir.path(), "K", "---\nname: a\ndescription: b\n---\nx");
    EXPECT_FALSE(blocked);
    int temps = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "cron/skills/cron-K")) {
      temps += kalvex::is_replace_leftover(e.path().filename().native());
    }
    EXPECT_EQ(temps, 0);
    CO_EXPECT_OK(co_await skill_file::delete_skill_file(dir.path(), "J"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "cron/skills/cron-J"));
    CO_EXPECT_OK(co_await skill_file::delete_skill_file(dir.path(), "never"));
    EXPECT_FALSE(co_await skill_file::delete_skill_file(dir.path(), ".."));
  }());
}

// ---- conversation writes --------------------------------------------------------------------

class CronExecutorTest : public kalvex::db::testing::StoreTest {
 protected:
  CronExecutorTest() {
    auto resolver = std::make_shared<kalvexcore_conversation::ExtensionSkillResolver>(
        std::make_shared<kalvexcore_ai_agent::SkillPaths>(), nullptr);
    service = std::make_shared<const kalvexcore_conversation::ConversationService>(
        kalvexcore_conversation::ConversationService(
            dir_.path(), bus, resolver, nullptr, repo, std::make_shared<kalvex::db::SqliteAgentMetadataRepository>(db_),
            std::make_shared<kalvex::db::SqliteAcpSessionRepository>(db_))
            .with_runtime_state(std::make_shared<kalvexcore_conversation::ConversationRuntimeStateService>()));
    executor = std::make_shared<AgentJobExecutor>(repo, service, bus, nullptr, dir_.path(), dir_.path());
  }
  void add_conversation(const std::string& id, const std::string& extra, const std::string& type = "acp",
                        const std::string& user = "system_default_user") {
    kalvex::db::ConversationRow c;
    c.id = id;
    c.user_id = user;
    c.name = "c";
    c.type = type;
    c.extra = extra;
    c.status = "pending";
    if (auto r = await(repo->create(c)); !r) throw std::runtime_error(r.error().message());
  }
  std::string extra_of(const std::string& id) { return (*await(repo->get(id)).value()).extra; }

  std::shared_ptr<kalvex::realtime::BroadcastEventBus> bus = std::make_shared<kalvex::realtime::BroadcastEventBus>();
  kalvex::realtime::BusReceiver rx = bus->subscribe();
  std::shared_ptr<kalvex::db::SqliteConversationRepository> repo =
      std::make_shared<kalvex::db::SqliteConversationRepository>(db_);
  std::shared_ptr<const kalvexcore_conversation::ConversationService> service;
  std::shared_ptr<AgentJobExecutor> executor;
};

TEST_F(CronExecutorTest, BindingRewritesCompactSortedAndKeepsConcurrentExtraWrites) {
  add_conversation("c1", R"({"zeta":1,"cron_job_id":7,"cronJobId":"J","alpha":true})");
  add_conversation("c2", R"({"cron_job_id":"other","cronJobId":"J"})", "kalvexng");
  add_conversation("c3", "[1,2]");  // JSON, but no object
  kalvex::testkit::run_coroutine([&]() -> asio::awaitable<void> {
    // Bound already (under "cronJobId", the first key not being a string).
    const auto before = (*(co_await repo->get("c1")).value()).updated_at;
    CO_EXPECT_OK(co_await executor->bind_cron_job_to_conversation("c1", "J", std::string("  ")));
    EXPECT_EQ((*(co_await repo->get("c1")).value()).updated_at, before);
    CO_EXPECT_OK(co_await executor->bind_cron_job_to_conversation("c2", "J", std::string("yolo")));
    EXPECT_EQ(extra_of("c2"), R"({"cronJobId":"J","cron_job_id":"J"})");
    CO_EXPECT_OK(co_await executor->bind_cron_job_to_conversation("c3", "J", std::nullopt));
    EXPECT_EQ(extra_of("c3"), R"({"cronJobId":"J","cron_job_id":"J"})");
    CO_EXPECT_OK(co_await executor->bind_cron_job_to_conversation("gone", "J", std::nullopt));

    // A writer holding the conversation's extra lock finishes first; the
    // binding then starts from its write, and both keys survive.
    auto guard = co_await service->lock_extra("c3");
    bool bound = false;
    auto bind = [&]() -> asio::awaitable<void> {
      CO_EXPECT_OK(co_await executor->bind_cron_job_to_conversation("c3", "K", std::nullopt));
      bound = true;
    };
    asio::co_spawn(co_await asio::this_coro::executor, bind(), asio::detached);
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(bound);
    kalvex::db::ConversationRowUpdate u;
    u.extra = R"({"cronJobId":"J","cron_job_id":"J","written":"during"})";
    CO_EXPECT_OK(co_await repo->update("c3", u));
    guard = {};
    for (int i = 0; i < 500 && !bound; ++i) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(bound);
    EXPECT_EQ(extra_of("c3"), R"({"cronJobId":"K","cron_job_id":"K","written":"during"})");

    CO_EXPECT_OK(co_await executor->unbind_cron_job_from_conversation("c3", "K"));
    EXPECT_EQ(extra_of("c3"), R"({"written":"during"})");
  }());
}

TEST_F(CronExecutorTest, RunsTheTrimmedConversationAndStoresTheTriggerArtifact) {
  add_conversation("c1", R"({"workspace":"/nowhere/at/all"})");
  kalvex::testkit::run_coroutine([&]() -> asio::awaitable<void> {
    auto job = job_of(ExecutionMode::Existing, ScheduleEvery{1000, {}});
    job.conversation_id = "  c1 ";
    EXPECT_EQ(*co_await executor->resolve_conversation_owner_user_id(job), "system_default_user");
    // The workspace recorded with the conversation is gone: the run fails
    // with the runtime text before anything is created.
    auto prepared = co_await executor->prepare_scheduled(job);
    auto* failed = std::get_if<ExecutionResult>(&prepared);
    CO_ASSERT(failed);
    EXPECT_EQ(std::get<ExecutionFailed>(*failed).error,
              "Workspace path is unavailable during execution: /nowhere/at/all");
    kalvex::db::ConversationRowUpdate u;
    u.extra = "{}";
    CO_EXPECT_OK(co_await repo->update("c1", u));
    prepared = co_await executor->prepare_scheduled(job);
    auto* ready = std::get_if<PreparedExecution>(&prepared);
    CO_ASSERT(ready);
    EXPECT_EQ(ready->conversation_id, "c1");  // the trimmed id, which names the conversation

    auto row = artifacts::build_cron_trigger_artifact("c1", job, 1234);
    EXPECT_EQ(row.payload, R"({"cron_job_id":"J","cron_job_name":"daily","triggered_at":1234})");
    EXPECT_TRUE(row.id.starts_with("c1:cron_trigger:"));
    auto stored = co_await repo->upsert_artifact(row);
    CO_EXPECT_OK(stored);
    CO_EXPECT_OK(artifacts::broadcast_artifact(*bus, *stored));
    auto event = rx.try_recv();
    CO_ASSERT(event);
    EXPECT_EQ(event->name, "conversation.artifact");
    EXPECT_EQ(event->payload()["kind"], "cron_trigger");
    EXPECT_EQ(event->payload()["payload"]["triggered_at"], 1234);
  }());
}

TEST_F(CronExecutorTest, AnArtifactThatCannotBeReadIsRefusedAndNothingIsPublished) {
  CronJob job = job_of(ExecutionMode::Existing, ScheduleEvery{1000, {}});
  const auto good = artifacts::build_cron_trigger_artifact("c1", job, 1234);
  struct Case {
    std::string kind, status, payload, error;
  };
  const std::vector<Case> cases = {
      {"cron_trigger ", "active", good.payload,
       "Scheduler error: invalid artifact enum value 'cron_trigger ': unknown variant `cron_trigger `, expected one of "
       "`cron_trigger`, `skill_suggest`"},
      {"cron_trigger", "done", good.payload,
       "Scheduler error: invalid artifact enum value 'done': unknown variant `done`, expected one of `active`, "
       "`pending`, `dismissed`, `saved`"},
      {"cron_trigger", "active", "{\"a\":", "Scheduler error: invalid artifact payload JSON: "},
      {"cron_trigger", "active", std::string(300, '[') + std::string(300, ']'),
       "Scheduler error: invalid artifact payload JSON: nesting deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    auto row = good;
    row.kind = c.kind;
    row.status = c.status;
    row.payload = c.payload;
    auto sent = artifacts::broadcast_artifact(*bus, row);
    ASSERT_FALSE(sent) << c.error;
    EXPECT_EQ(sent.error().kind(), CronError::Kind::Scheduler);
    EXPECT_TRUE(sent.error().to_string().starts_with(c.error)) << sent.error().to_string();
    EXPECT_FALSE(rx.try_recv()) << c.error;
  }
  auto row = good;
  row.cron_job_id.reset();
  ASSERT_TRUE(artifacts::broadcast_artifact(*bus, row));
  auto event = rx.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload()["cron_job_id"], nullptr);
}

TEST(CronBusy, QueueFirstThenRetriesLeft) {
  AgentJobExecutor ex(nullptr, nullptr, nullptr, nullptr, {}, {});
  auto job = job_of(ExecutionMode::Existing, ScheduleEvery{1, {}});
  job.retry_count = 2;
  job.max_retries = 3;
  EXPECT_EQ(ex.handle_busy(job), ExecutionResult(ExecutionRetry{3}));
  job.retry_count = 3;
  EXPECT_EQ(ex.handle_busy(job), ExecutionResult(ExecutionSkipped{}));
  job.retry_count = 0;
  job.max_retries = 0;
  EXPECT_EQ(ex.handle_busy(job), ExecutionResult(ExecutionSkipped{}));
  job.max_retries = 3;
  job.queue_enabled = true;
  EXPECT_EQ(ex.handle_busy(job), ExecutionResult(ExecutionSkipped{}));
}

}  // namespace
}  // namespace kalvexcore_cron

namespace kalvexcore_cron {
namespace {

TEST_F(CronExecutorTest, SkillSuggestionsAreOfferedOncePerJobConversationAndContent) {
  add_conversation("c1", "{}");
  add_conversation("c2", "{}");
  kalvex::testkit::TempDir work;
  const std::string suggestion = "---\nname: daily-greeting\ndescription: Greets\n---\nSay hi.\n";
  SkillSuggestDetector detector(bus, repo, dir_.path(), SuggestDelays{0, 0, 0});
  kalvex::testkit::run_coroutine([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(*co_await detector.check_and_emit("c1", "J", "   "));
    EXPECT_FALSE(*co_await detector.check_and_emit("c1", "J", work.path().string()));  // no file
    std::ofstream(work.path() / "SKILL_SUGGEST.md") << "---\nname: skill-name\ndescription: x\n---\nbody";
    EXPECT_FALSE(*co_await detector.check_and_emit("c1", "J", work.path().string()));  // placeholder
    std::ofstream(work.path() / "SKILL_SUGGEST.md") << suggestion;
    EXPECT_TRUE(*co_await detector.check_and_emit("c1", "J", work.path().string()));
    auto event = rx.try_recv();
    CO_ASSERT(event);
    EXPECT_EQ(event->payload()["id"], "c1:skill_suggest:J");
    EXPECT_EQ(event->payload()["status"], "pending");
    EXPECT_EQ(event->payload()["payload"]["skillContent"], suggestion);
    // The same text with other line breaks: nothing new.
    std::ofstream(work.path() / "SKILL_SUGGEST.md") << "---\r\nname: daily-greeting\r\ndescription: Greets\r\n---\r\nSay hi.\r\n\n";
    EXPECT_TRUE(*co_await detector.check_and_emit("c1", "J", work.path().string()));
    EXPECT_FALSE(rx.try_recv().has_value());
    EXPECT_TRUE(*co_await detector.check_and_emit("c2", "J", work.path().string()));  // another conversation
    EXPECT_TRUE(rx.try_recv().has_value());
    detector.set_last_hash("c1", "J2", "x");
    // A saved skill: nothing read, the job's hashes forgotten (not J2's).
    CO_EXPECT_OK(co_await skill_file::write_raw_skill_file(dir_.path(), "J", suggestion));
    EXPECT_TRUE(*co_await detector.check_and_emit("c1", "J", work.path().string()));
    EXPECT_EQ(detector.last_hash("c1", "J"), std::nullopt);
    EXPECT_EQ(detector.last_hash("c1", "J2"), "x");
    EXPECT_FALSE(rx.try_recv().has_value());
    EXPECT_FALSE(co_await detector.check_and_emit("c1", "..", work.path().string()));
    // "saved" marks go out as events.
    CO_EXPECT_OK(co_await executor->mark_skill_suggest_artifacts_saved("J"));
    int saved = 0;
    while (auto e = rx.try_recv()) saved += e->payload()["status"] == "saved";
    EXPECT_EQ(saved, 2);
  }());
}

}  // namespace
}  // namespace kalvexcore_cron
