// The configuration operations of the conversation service on a real
// database file: extra updates, the resolved-workspace write-back, the config
// option reads and changes, the runtime mode and the ACP error recovery.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-db/repos/acp_sessions.hpp"
#include "support/ops_fake_agent.hpp"
#include "support/ops_workspace_fixture.hpp"

namespace kalvexcore_conversation {
namespace {

using namespace testing;  // NOLINT
using kalvex::json;
using kalvex::db::testing::conversation;

class OpsServiceTest : public OpsServiceFixture {
 protected:
  ScriptedTaskTable tasks;
  ConversationService svc = service(tasks.table);

  json stored_extra(const std::string& id) { return json::parse(await(repo->get(id)).value()->extra); }

  std::shared_ptr<ScriptedAcpAgent> start_agent(const std::string& id) {
    kalvexcore_ai_agent::BuildTaskOptions options{};
    options.session.conversation.conversation_id = id;
    EXPECT_TRUE(await(tasks.table->get_or_build_task(id, std::move(options))));
    return tasks.built->back();
  }

  void add_session(const std::string& id) {
    ASSERT_TRUE(await(sessions->create(kalvex::db::NewAcpSession{id, "builtin", "claude"})));
  }
};

TEST_F(OpsServiceTest, PersistWorkspaceWritesOnlyRealChanges) {
  add(conversation("c1", 5, R"({"a":1,"workspace":"/old"})"));
  ASSERT_TRUE(await(svc.maybe_persist_workspace("c1", "/old", "")));
  ASSERT_TRUE(await(svc.maybe_persist_workspace("c1", "/old", "/old")));
  EXPECT_EQ(await(repo->get("c1")).value()->updated_at, 5);
  ASSERT_TRUE(await(svc.maybe_persist_workspace("c1", "/old", "/resolved")));
  EXPECT_EQ(stored_extra("c1"), (json{{"a", 1}, {"workspace", "/resolved"}}));
  EXPECT_GT(await(repo->get("c1")).value()->updated_at, 5);

  add_with_raw_extra("null", "null");
  ASSERT_TRUE(await(svc.maybe_persist_workspace("null", "", "/w")));
  EXPECT_EQ(await(repo->get("null")).value()->extra, R"({"workspace":"/w"})");
  // Valid JSON of another shape is kept as it is.
  add_with_raw_extra("arr", "[1,2]");
  ASSERT_TRUE(await(svc.maybe_persist_workspace("arr", "", "/w")));
  EXPECT_EQ(await(repo->get("arr")).value()->extra, "[1,2]");

  const auto gone = await(svc.maybe_persist_workspace("nope", "", "/w"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "Internal error: Conversation vanished during workspace sync");

  // A conversation being deleted refuses the write.
  svc.runtime_state()->mark_deleting("c1");
  ASSERT_TRUE(await(svc.maybe_persist_workspace("c1", "", "/later")));
  EXPECT_EQ(stored_extra("c1")["workspace"], "/resolved");
}

TEST_F(OpsServiceTest, UpdateExtraMergesNormalisesAndChecksTheOwner) {
  add(conversation("c1", 5, R"({"a":1,"b":2,"workspace":"/does/not/exist"})"));
  ASSERT_TRUE(await(svc.update_extra("c1", std::string("system_default_user"), json{{"a", nullptr}, {"z", {{"y", 2}}}})));
  EXPECT_EQ(await(repo->get("c1")).value()->extra, R"({"a":null,"b":2,"workspace":"/does/not/exist","z":{"y":2}})");

  const auto refused = await(svc.update_extra("c1", std::nullopt, json{{"workspace", "/does/not/exist/either"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ConversationError::Kind::WorkspacePathUnavailable);
  EXPECT_EQ(stored_extra("c1")["workspace"], "/does/not/exist");
  const auto blank = await(svc.update_extra("c1", std::nullopt, json{{"workspace", "  "}}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().to_string(), "Bad request: Workspace directory is empty");
  ASSERT_TRUE(await(svc.update_extra("c1", std::nullopt, json{{"workspace", files.path().string()}})));
  EXPECT_EQ(stored_extra("c1")["workspace"], files.path().string());

  const auto other = await(svc.update_extra("c1", std::string("mallory"), json{{"x", 1}}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), ConversationError::not_found("c1"));
  EXPECT_EQ(await(svc.update_extra("zz", std::nullopt, json::object())).error(), ConversationError::not_found("zz"));

  // A stored value that is not an object is never changed by a patch.
  add_with_raw_extra("arr", "[1]");
  ASSERT_TRUE(await(svc.update_extra("arr", std::nullopt, json{{"k", 1}})));
  EXPECT_EQ(await(repo->get("arr")).value()->extra, "[1]");
}

TEST_F(OpsServiceTest, ConcurrentExtraWritersLoseNothing) {
  add(conversation("c1", 5, "{}"));
  add(conversation("c2", 5, "{}"));
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto run_all = [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 8; ++i) {
      const std::string id = i % 2 == 0 ? "c1" : "c2";
      auto one = [this, i, id, ok]() -> boost::asio::awaitable<void> {
        bool done = false;
        if (i % 4 < 2) {
          json patch = json::object();
          patch["k" + std::to_string(i)] = i;
          auto r = co_await svc.update_extra(id, std::nullopt, std::move(patch));
          done = r.has_value();
        } else {
          auto r = co_await svc.maybe_persist_workspace(id, "", "/w" + std::to_string(i));
          done = r.has_value();
        }
        if (done) ++*ok;
      };
      boost::asio::co_spawn(ex, std::move(one), boost::asio::detached);
    }
  };
  await(run_all());  // runs until every spawned writer is done
  EXPECT_EQ(ok->load(), 8);
  EXPECT_EQ(stored_extra("c1").size(), 3U);  // k0, k4, workspace
  EXPECT_EQ(stored_extra("c2").size(), 3U);  // k1, k5, workspace
}

TEST_F(OpsServiceTest, ConfigOptionsWithoutAgentComeFromTheStoredModel) {
  struct Case {
    const char* name;
    std::string extra;
    std::string expected;
  };
  const Case cases[] = {
      {"encoded seed", R"({"current_model_id":"__provider__:p1:m1"})", "m1"},
      {"encoded without model", R"({"current_model_id":"__provider__:p1:"})", "__provider__:p1:"},
      {"empty seed", R"({"current_model_id":""})", ""},
      {"number seed, selection model", R"({"current_model_id":3,"model_selection":{"model_id":"m2"}})", "m2"},
      {"nothing", R"({})", "default"},
      {"not an object", "[1]", "default"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "c" + std::to_string(n++);
    add_with_raw_extra(id, c.extra);
    auto options = await(svc.get_config_options(id));
    ASSERT_TRUE(options) << c.name;
    ASSERT_EQ(options->size(), 1U) << c.name;
    EXPECT_EQ(kalvex::to_json_text((*options)[0]),
              R"({"id":"model","name":"Model","category":"model","type":"select","current_value":")" + c.expected +
                  R"(","options":[{"value":")" + c.expected + R"(","name":")" + c.expected + R"("}]})")
        << c.name;
  }
  EXPECT_EQ(await(svc.get_config_options("missing")).error(), ConversationError::not_found("missing"));

  // A live agent answers from its session and the row is not read.
  auto agent = start_agent("live");
  agent->options.push_back(kalvex::api::AcpConfigOptionDto{"mode", "Mode", {}, {}, "mode", "select", "plan", {}});
  auto live = await(svc.get_config_options("live"));
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, agent->options);
}

TEST_F(OpsServiceTest, RuntimeModeKeepsTextSelectionsAndOtherState) {
  add(conversation("c1", 1));
  add_session("c1");
  kalvex::db::RuntimeStateUpdate seed;
  seed.current_model_id = kalvex::Patch<std::string>::set("m1");
  seed.config_selections = kalvex::Patch<std::string>::set(R"({"effort":"high","mode":"old"})");
  seed.context_usage = kalvex::Patch<std::string>::set(R"({"used":3})");
  ASSERT_TRUE(await(sessions->save_runtime_state("c1", std::move(seed))));
  ASSERT_TRUE(await(svc.save_acp_runtime_mode("c1", " plan ")));
  auto state = await(sessions->load_runtime_state("c1")).value().value();
  EXPECT_EQ(state.current_mode_id, " plan ");
  EXPECT_EQ(state.current_model_id, "m1");
  EXPECT_EQ(json::parse(*state.config_selections), (json{{"effort", "high"}, {"mode", " plan "}}));
  EXPECT_EQ(json::parse(*state.context_usage), (json{{"used", 3}}));

  kalvex::db::RuntimeStateUpdate numeric;
  numeric.config_selections = kalvex::Patch<std::string>::set(R"({"effort":2})");
  ASSERT_TRUE(await(sessions->save_runtime_state("c1", std::move(numeric))));
  ASSERT_TRUE(await(svc.save_acp_runtime_mode("c1", "auto")));
  state = await(sessions->load_runtime_state("c1")).value().value();
  EXPECT_EQ(json::parse(*state.config_selections), (json{{"mode", "auto"}}));
}

TEST_F(OpsServiceTest, SetConfigOptionRefusalsFallbackAndEviction) {
  add(conversation("c1", 1));
  EXPECT_EQ(await(svc.set_config_option("c1", "system_default_user", "  ", "x")).error().to_string(),
            "Bad request: option_id must not be empty");
  EXPECT_EQ(await(svc.set_config_option("c1", "system_default_user", "mode", " ")).error().to_string(),
            "Bad request: value must not be empty");
  EXPECT_EQ(await(svc.set_config_option("c1", "mallory", "mode", "x")).error(), ConversationError::not_found("c1"));

  auto agent = start_agent("c1");
  // Busy and timeout come through as the agent said them.
  agent->config_answers.push_back(std::unexpected(kalvexcore_ai_agent::AgentError::conflict("ACP config update is already in progress")));
  agent->config_answers.push_back(std::unexpected(kalvexcore_ai_agent::AgentError::timeout("ACP config option confirmation timed out")));
  auto busy = await(svc.set_config_option("c1", "system_default_user", "mode", "plan"));
  EXPECT_EQ(busy.error().error_code(), "CONFLICT");
  auto late = await(svc.set_config_option("c1", "system_default_user", "mode", "plan"));
  EXPECT_EQ(late.error().error_code(), "TIMEOUT");

  // The "model" fallback: exactly "model" only.
  const auto rejection = kalvexcore_ai_agent::AgentError::bad_request("Value 'm9' is not selectable for config option 'model'");
  agent->config_answers.push_back(std::unexpected(rejection));
  auto ack = await(svc.set_config_option("c1", "system_default_user", "model", "m9"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->confirmation, kalvex::api::ConfigOptionConfirmation::CommandAck);
  EXPECT_EQ(agent->models, std::vector<std::string>{"m9"});
  agent->config_answers.push_back(std::unexpected(rejection));
  auto cased = await(svc.set_config_option("c1", "system_default_user", "Model", "m9"));
  EXPECT_EQ(cased.error().kind(), ConversationError::Kind::BadRequest);
  EXPECT_EQ(agent->models.size(), 1U);

  // A dropped connection evicts the agent; the table is empty afterwards.
  agent->config_answers.push_back(std::unexpected(
      kalvexcore_ai_agent::AgentError::acp(kalvexcore_ai_agent::protocol::AcpError::not_connected())));
  auto down = await(svc.set_config_option("c1", "system_default_user", "mode", "plan"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), ConversationError::Kind::Acp);
  EXPECT_FALSE(tasks.table->get_task("c1"));
  EXPECT_EQ(agent->kills.back(), kalvex::AgentKillReason::AgentErrorRecovery);
}

TEST_F(OpsServiceTest, EvictionClearsBothStoredModelsAfterModelNotFound) {
  add(conversation("c1", 1, R"({"current_model_id":"gone-model","keep":true})"));
  add_session("c1");
  kalvex::db::RuntimeStateUpdate seed;
  seed.current_model_id = kalvex::Patch<std::string>::set("gone-model");
  seed.current_mode_id = kalvex::Patch<std::string>::set("plan");
  ASSERT_TRUE(await(sessions->save_runtime_state("c1", std::move(seed))));
  auto agent = start_agent("c1");
  auto events = bus->subscribe();

  kalvex::api::AgentStreamErrorData other;
  other.code = kalvex::api::AgentErrorCode::UserLlmProviderModelNotFound;
  // Not ACP, or no error: nothing at all.
  await(svc.evict_acp_task_after_terminal_error("c1", kalvex::AgentType::Kalvexng, other, tasks.table));
  await(svc.evict_acp_task_after_terminal_error("c1", kalvex::AgentType::Acp, std::nullopt, tasks.table));
  EXPECT_TRUE(tasks.table->get_task("c1"));

  await(svc.evict_acp_task_after_terminal_error("c1", kalvex::AgentType::Acp, other, tasks.table));
  EXPECT_FALSE(tasks.table->get_task("c1"));
  EXPECT_EQ(agent->kills, (std::vector<std::optional<kalvex::AgentKillReason>>{kalvex::AgentKillReason::AgentErrorRecovery}));
  auto state = await(sessions->load_runtime_state("c1")).value().value();
  EXPECT_FALSE(state.current_model_id);
  EXPECT_EQ(state.current_mode_id, "plan");
  EXPECT_EQ(stored_extra("c1"), (json{{"keep", true}}));
  auto event = events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->data, (json{{"action", "updated"}, {"conversation_id", "c1"}, {"source", nullptr}}));
  EXPECT_FALSE(events.try_recv());  // exactly one

  // Another error code only evicts.
  add(conversation("c2", 1, R"({"current_model_id":"m"})"));
  start_agent("c2");
  kalvex::api::AgentStreamErrorData plain;
  await(svc.evict_acp_task_after_terminal_error("c2", kalvex::AgentType::Acp, plain, tasks.table));
  EXPECT_FALSE(tasks.table->get_task("c2"));
  EXPECT_EQ(stored_extra("c2"), (json{{"current_model_id", "m"}}));
}

TEST_F(OpsServiceTest, ProviderSwitchRebuildsOrRestoresTheExtra) {
  const json p1{{"kind", "other_provider"}, {"provider_id", "p1"}, {"model_id", "m1"}};
  const json p2{{"kind", "other_provider"}, {"provider_id", "p2"}, {"model_id", "m2"}};
  add(conversation("c1", 1, json{{"backend", "claude"}, {"model_selection", p1}}.dump()));
  add_session("c1");
  ASSERT_TRUE(await(sessions->update_session_id("c1", "sess-1")));
  auto old_agent = start_agent("c1");

  ASSERT_TRUE(await(svc.update_extra("c1", std::nullopt, json{{"model_selection", p2}})));
  EXPECT_EQ(old_agent->kills, (std::vector<std::optional<kalvex::AgentKillReason>>{
                                  kalvex::AgentKillReason::ProviderCredentialChanged}));
  EXPECT_FALSE(await(sessions->get("c1")).value()->session_id);
  ASSERT_EQ(tasks.built->size(), 2U);
  EXPECT_EQ(stored_extra("c1")["model_selection"], p2);

  // A rebuild that fails answers 400 and puts the previous extra back.
  tasks.fail_builds->store(true);
  const auto before = await(repo->get("c1")).value()->extra;
  const auto refused = await(svc.update_extra("c1", std::nullopt, json{{"model_selection", p1}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ConversationError::Kind::BadRequest);
  EXPECT_TRUE(refused.error().message().starts_with("failed to rebuild engine for provider switch: "));
  EXPECT_EQ(await(repo->get("c1")).value()->extra, before);
}

}  // namespace
}  // namespace kalvexcore_conversation
