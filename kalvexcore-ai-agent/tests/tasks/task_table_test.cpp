// The agent task layer with stand-in agents: build options, AgentInstance,
// the task table, leases and runtime tokens, and the idle scanner.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdlib>

#include "kalvexcore-ai-agent/active_lease.hpp"
#include "kalvexcore-ai-agent/idle_scanner.hpp"
#include "kalvexcore-ai-agent/runtime_token.hpp"
#include "kalvexcore-ai-agent/task_manager.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "support/harness.hpp"
#include "tasks/fake_agents.hpp"

namespace agent_test {
namespace {

using namespace kalvexcore_ai_agent;
using kalvex::AgentKillReason;
using kalvex::ConversationStatus;

BuildTaskOptions acp_options(const std::string& conversation_id, std::optional<std::uint32_t> version = {}) {
  BuildTaskOptions o;
  o.session.kind = std::make_shared<AcpSessionBuildContext>();
  o.session.conversation.conversation_id = conversation_id;
  o.session.conversation.user_id = "u1";
  o.capability_version = version;
  return o;
}

std::vector<std::string> env_names(const BuildTaskOptions& o) {
  std::vector<std::string> names;
  for (const auto& v : o.session.env) names.push_back(v.name + "=" + v.value);
  return names;
}

// ---- build options and model information

TEST(BuildOptions, RuntimeContextReplacesItsVariablesAndKeepsTheRest) {
  BuildTaskOptions o = acp_options("c1");
  o.session.env = {{"A", "1"}, {"KALVEX_HELPER_BIN", "stale"}, {"B", "2"}, {"KALVEX_RUNTIME_TOKEN", "old"}};
  o.apply_conversation_runtime_context("u1", "c1", "/bin/k", "http://127.0.0.1:1", "tok");
  o.apply_conversation_runtime_context("u2", "c2", "/bin/k2", "http://127.0.0.1:2", "tok2");
  EXPECT_EQ(env_names(o), (std::vector<std::string>{"A=1", "B=2", "KALVEX_USER_ID=u2", "KALVEX_CONVERSATION_ID=c2",
                                                    "KALVEX_HELPER_BIN=/bin/k2", "KALVEX_BASE_URL=http://127.0.0.1:2",
                                                    "KALVEX_RUNTIME_TOKEN=tok2"}));
  EXPECT_EQ(o.capability_version, 2u);

  o.apply_conversation_runtime_context("u3", "c3", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(env_names(o), (std::vector<std::string>{"A=1", "B=2", "KALVEX_USER_ID=u3", "KALVEX_CONVERSATION_ID=c3"}));
}

TEST(ModelInfo, LabelsAndMerge) {
  acp::SessionModelState state;
  state.current_model_id = "m2";
  state.available_models = std::vector<acp::ModelInfo>{{"m1", "One", {}, {}}, {"m2", "Two", {}, {}},
                                                       {"m2", "Second two", {}, {}}};
  auto payload = map_sdk_model_to_payload(state);
  EXPECT_EQ(payload.current_model_id, "m2");
  EXPECT_EQ(payload.current_model_label, "Two");
  ASSERT_EQ(payload.available_models.size(), 3u);
  EXPECT_EQ(payload.available_models[0].label, "One");

  state.current_model_id = "unknown";
  EXPECT_EQ(map_sdk_model_to_payload(state).current_model_label, "unknown");
  EXPECT_EQ(map_sdk_model_to_payload(acp::SessionModelState{"x", {}, {}}).current_model_label, "x");

  kalvex::api::ModelInfoPayload empty_first{"a", "a", {}};
  kalvex::api::ModelInfoPayload second{"b", "b", {{"b", "b"}}};
  EXPECT_EQ(merge_model_info(empty_first, second), empty_first);
  EXPECT_EQ(merge_model_info(std::nullopt, second), second);
  EXPECT_EQ(merge_model_info(std::nullopt, std::nullopt), std::nullopt);
}

// ---- AgentInstance

TEST(AgentInstanceOps, ApprovalAndSettingChangesPerKind) {
  auto acp_agent = std::make_shared<FakeAcpAgent>();
  auto engine = std::make_shared<FakeEngineAgent>();
  const AgentInstance acp_inst = AgentInstance::acp(acp_agent);
  const AgentInstance engine_inst = AgentInstance::kalvexng(engine);

  engine->set_mode("yolo");
  EXPECT_FALSE(acp_inst.check_approval("edit"));
  EXPECT_TRUE(engine_inst.check_approval("edit"));

  struct Case {
    const AgentInstance* inst;
    std::string id, value, error;
  };
  const std::vector<Case> refused = {
      {&acp_inst, "  ", "x", "Bad request: option_id must not be empty"},
      {&engine_inst, "\t", "", "Bad request: option_id must not be empty"},
      {&acp_inst, "mode", " \n", "Bad request: value must not be empty"},
      {&engine_inst, "Mode", "yolo", "Bad request: Config option 'Mode' is not available"},
      {&engine_inst, "mode", "fast", "Bad request: Value 'fast' is not selectable for config option 'mode'"},
  };
  for (const auto& c : refused) {
    auto r = run(c.inst->set_config_option(c.id, c.value));
    ASSERT_FALSE(r) << c.id << "/" << c.value;
    EXPECT_EQ(r.error().to_string(), c.error);
  }

  auto switched = run(engine_inst.set_config_option(" mode ", " auto_edit "));
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->config_options.size(), 1u);
  EXPECT_EQ(switched->config_options[0].id, "mode");
  EXPECT_EQ(switched->config_options[0].current_value, "auto_edit");
  EXPECT_EQ(switched->config_options[0].options.size(), 3u);

  ASSERT_TRUE(run(acp_inst.set_config_option(" model ", " m1 ")));
  EXPECT_EQ(acp_agent->config_calls, (std::vector<std::pair<std::string, std::string>>{{"model", "m1"}}));

  EXPECT_TRUE(run(engine_inst.set_model("anything")));
  ASSERT_TRUE(run(acp_inst.set_model("m2")));
  EXPECT_EQ(acp_agent->models, std::vector<std::string>{"m2"});
}

// ---- leases

TEST(Leases, RenewExpiryAndTeams) {
  ActiveLeaseRegistry leases;
  const auto before = kalvex::timestamp::now_ms();
  const auto end = leases.renew("c1");
  EXPECT_GE(end, before + kDefaultLeaseMs);
  EXPECT_EQ(leases.active_until("c1"), end);
  EXPECT_EQ(leases.active_until("other"), std::nullopt);

  std::vector<kalvex::api::TeamAgent> members(3);
  members[0].conversation_id = "";
  members[1].conversation_id = "  ";
  members[2].conversation_id = "c3";
  const auto many = leases.renew_many(members);
  EXPECT_EQ(many.count, 1u);
  EXPECT_EQ(leases.active_until("c3"), many.lease_end);
  EXPECT_EQ(leases.active_until("  "), std::nullopt);

  // A lease that ends now is no lease, and its entry goes.
  ActiveLeaseRegistry instant(0);
  instant.renew("c1");
  EXPECT_EQ(instant.active_until("c1"), std::nullopt);
}

// ---- runtime tokens

TEST(RuntimeTokens, IssueReuseAndValidationOrder) {
  RuntimeTokenService tokens;
  const std::string scope(kDefaultRuntimeScope);
  auto first = tokens.issue("u1", "c1", scope, kAllRuntimeCapabilities);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->token.size(), 64u);
  EXPECT_EQ(first->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto again = tokens.issue("u1", "c1", scope, kAllRuntimeCapabilities);
  EXPECT_EQ(again->token, first->token);
  EXPECT_FALSE(tokens.contains_key(first->token));
  EXPECT_TRUE(tokens.contains_key(RuntimeTokenService::token_hash(first->token)));

  const std::string t = first->token;
  struct Case {
    std::optional<std::string> token;
    std::string user, conversation;
    RuntimeCapability capability;
    std::string scope;
    std::optional<RuntimeTokenError> error;
  };
  RuntimeTokenService narrow;
  const RuntimeCapability read_only[] = {RuntimeCapability::TeamContextRead};
  auto narrow_token = narrow.issue("u1", "c1", "other", read_only);
  const std::vector<Case> cases = {
      {std::nullopt, "u1", "c1", RuntimeCapability::TeamToolCall, "default", RuntimeTokenError::Missing},
      {" \n", "u1", "c1", RuntimeCapability::TeamToolCall, "default", RuntimeTokenError::Missing},
      {(t[0] == 'f' ? "e" : "f") + t.substr(1), "u1", "c1", RuntimeCapability::TeamToolCall, "default",
       RuntimeTokenError::NotRegistered},
      {t, "u2", "c2", RuntimeCapability::TeamToolCall, "x", RuntimeTokenError::UserMismatch},
      {t, "u1", "c2", RuntimeCapability::TeamToolCall, "x", RuntimeTokenError::ConversationMismatch},
      {t, "u1", "c1", RuntimeCapability::TeamToolCall, "x", RuntimeTokenError::ScopeMismatch},
      {"  " + t + "\n", "u1", "c1", RuntimeCapability::TeamContextRead, "default", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = tokens.validate(c.token ? std::optional<std::string_view>(*c.token) : std::nullopt, c.user,
                             c.conversation, c.capability, c.scope);
    if (c.error) {
      ASSERT_FALSE(r) << c.user << c.conversation;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->conversation_id, "c1");
    }
  }
  auto not_granted =
      narrow.validate(narrow_token->token, "u1", "c1", RuntimeCapability::TeamToolCall, "wrong-scope-too");
  EXPECT_EQ(not_granted.error(), RuntimeTokenError::CapabilityNotGranted);

  // A new token for the same conversation with other claims replaces the old.
  auto replaced = tokens.issue("u1", "c1", "second", kAllRuntimeCapabilities);
  EXPECT_NE(replaced->token, t);
  EXPECT_EQ(tokens.validate(t, "u1", "c1", RuntimeCapability::TeamToolCall, "default").error(),
            RuntimeTokenError::NotRegistered);
}

// ---- the task table

struct CountingBuilder {
  std::atomic<int> calls{0};
  std::atomic<int> fail_next{0};
  std::chrono::milliseconds delay{0};
  std::mutex mu;
  std::vector<std::shared_ptr<FakeAcpAgent>> built;
  std::vector<BuildTaskOptions> seen;

  AgentBuilder builder() {
    return [this](BuildTaskOptions o) { return build(this, std::move(o)); };
  }
  static boost::asio::awaitable<AgentResult<AgentInstance>> build(CountingBuilder* self, BuildTaskOptions o) {
    ++self->calls;
    if (self->delay.count() > 0) co_await sleep_for(self->delay);
    if (self->fail_next.exchange(0) != 0) co_return std::unexpected(AgentError::bad_request("build failed"));
    auto agent = std::make_shared<FakeAcpAgent>(o.session.conversation.conversation_id);
    if (const auto* acp = o.session.acp()) agent->extra = acp->extra;
    std::lock_guard lock(self->mu);
    self->built.push_back(agent);
    self->seen.push_back(std::move(o));
    co_return AgentInstance::acp(agent);
  }
};

class TaskTable : public ::testing::Test {
 protected:
  CountingBuilder b;
  std::shared_ptr<ActiveLeaseRegistry> leases = std::make_shared<ActiveLeaseRegistry>();
  std::shared_ptr<RuntimeTokenService> tokens = std::make_shared<RuntimeTokenService>();
  std::shared_ptr<WorkerTaskManagerImpl> table = [this] {
    auto t = WorkerTaskManagerImpl::new_with_active_leases(b.builder(), leases);
    t->with_runtime_token_service(tokens);
    return t;
  }();
};

TEST_F(TaskTable, ConcurrentRequestsBuildOnceAndShareTheAgent) {
  b.delay = std::chrono::milliseconds(100);
  auto both = [&]() -> boost::asio::awaitable<std::pair<AgentInstance, AgentInstance>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [x, y] = co_await kalvex::serialized(table->get_or_build_task("c1", acp_options("c1")) &&
                                              table->get_or_build_task("c1", acp_options("c1")));
    co_return std::make_pair(x.value(), y.value());
  };
  auto [x, y] = run(both());
  EXPECT_EQ(b.calls.load(), 1);
  EXPECT_TRUE(x.same_agent(y));
  EXPECT_EQ(table->active_count(), 1u);
  EXPECT_EQ(table->list_active_task_ids(), std::vector<std::string>{"c1"});
  ASSERT_TRUE(table->get_task("c1"));
}

TEST_F(TaskTable, CapabilityVersionDecidesReuse) {
  auto v0 = run(table->get_or_build_task("c1", acp_options("c1"))).value();
  // Without a wanted version anything live is reused.
  EXPECT_TRUE(run(table->get_or_build_task("c1", acp_options("c1"))).value().same_agent(v0));

  LogCapture logs;
  auto team_options = acp_options("c1", 2);
  team_options.session.team_binding = kalvex::api::TeamSessionBinding{};
  const auto old = tokens->issue("u1", "c1", "default", kAllRuntimeCapabilities).value().token;
  team_options.session.env = {{"KALVEX_RUNTIME_TOKEN", old}};
  auto v2 = run(table->get_or_build_task("c1", std::move(team_options))).value();
  EXPECT_FALSE(v2.same_agent(v0));
  EXPECT_EQ(b.built[0]->kills, (std::vector<std::optional<AgentKillReason>>{AgentKillReason::RuntimeCapabilityChanged}));
  EXPECT_EQ(logs.with_message("Rebuilding agent task because runtime capabilities changed").size(), 1u);
  // The old token is gone; the rebuilt agent got a fresh one.
  EXPECT_EQ(tokens->validate(old, "u1", "c1", RuntimeCapability::TeamToolCall, "default").error(),
            RuntimeTokenError::NotRegistered);
  const auto& env = b.seen[1].session.env;
  ASSERT_EQ(env.size(), 1u);
  EXPECT_NE(env[0].value, old);
  EXPECT_TRUE(tokens->validate(env[0].value, "u1", "c1", RuntimeCapability::TeamToolCall, "default"));

  EXPECT_TRUE(run(table->get_or_build_task("c1", acp_options("c1", 2))).value().same_agent(v2));
  EXPECT_TRUE(run(table->get_or_build_task("c1", acp_options("c1", 1))).value().same_agent(v2));
  EXPECT_EQ(b.calls.load(), 2);
}

TEST_F(TaskTable, FailedBuildLeavesNoAgentAndBuildsAgain) {
  b.fail_next = 1;
  auto failed = run(table->get_or_build_task("c1", acp_options("c1")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Bad request: build failed");
  EXPECT_FALSE(table->get_task("c1"));
  EXPECT_EQ(table->active_count(), 0u);
  EXPECT_TRUE(table->list_active_task_ids().empty());
  EXPECT_TRUE(run(table->get_or_build_task("c1", acp_options("c1"))));
  EXPECT_EQ(b.calls.load(), 2);
}

TEST_F(TaskTable, KillsRemoveTheSlotAndStopTheAgent) {
  LogCapture logs;
  EXPECT_TRUE(table->kill("nobody", AgentKillReason::TeamDeleted));
  run(table->kill_and_wait("nobody", AgentKillReason::TeamDeleted));
  EXPECT_TRUE(logs.with_message("Killing agent task").empty());

  run(table->get_or_build_task("c1", acp_options("c1")));
  const auto token = tokens->issue("other-user", "c1", "default", kAllRuntimeCapabilities).value().token;
  EXPECT_TRUE(table->kill("c1", AgentKillReason::TeamDeleted));
  EXPECT_FALSE(table->get_task("c1"));
  EXPECT_EQ(b.built[0]->kills, (std::vector<std::optional<AgentKillReason>>{AgentKillReason::TeamDeleted}));
  EXPECT_EQ(tokens->validate(token, "other-user", "c1", RuntimeCapability::TeamToolCall, "default").error(),
            RuntimeTokenError::NotRegistered);

  run(table->get_or_build_task("c2", acp_options("c2")));
  run(table->kill_and_wait("c2", AgentKillReason::IdleTimeout));
  EXPECT_EQ(b.built[1]->waited_kills, (std::vector<std::optional<AgentKillReason>>{AgentKillReason::IdleTimeout}));
  auto idle_lines = logs.with_message("Idle kill: task removed from manager");
  ASSERT_EQ(idle_lines.size(), 1u);
  EXPECT_EQ(idle_lines[0].fields["agent_type"], "acp");

  run(table->get_or_build_task("c3", acp_options("c3")));
  run(table->on_conversation_deleted("c3"));
  EXPECT_EQ(b.built[2]->kills, (std::vector<std::optional<AgentKillReason>>{AgentKillReason::ConversationDeleted}));
}

TEST_F(TaskTable, StopsDuringABuildReachTheAgentWhenTheBuildEnds) {
  b.delay = std::chrono::milliseconds(150);
  auto scenario = [&]() -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto kill_soon = [&]() -> boost::asio::awaitable<int> {
      co_await sleep_for(std::chrono::milliseconds(30));
      EXPECT_TRUE(table->kill("c1", AgentKillReason::UserCancelTimeout));
      co_return 0;
    };
    auto wait_soon = [&]() -> boost::asio::awaitable<int> {
      co_await sleep_for(std::chrono::milliseconds(30));
      co_await table->kill_and_wait("c2", AgentKillReason::TeamDeleted);
      co_return 0;
    };
    auto [a, k] = co_await kalvex::serialized(table->get_or_build_task("c1", acp_options("c1")) && kill_soon());
    auto [b2, w] = co_await kalvex::serialized(table->get_or_build_task("c2", acp_options("c2")) && wait_soon());
    EXPECT_TRUE(a);
    EXPECT_TRUE(b2);
  };
  run(scenario());
  EXPECT_EQ(table->active_count(), 0u);
  ASSERT_EQ(b.built.size(), 2u);
  for (const auto& agent : b.built) {
    ASSERT_EQ(agent->all_kills().size(), 1u) << agent->workspace();
  }
}

TEST_F(TaskTable, CollectIdleSelectsOnlyFinishedOrUnusedAcpAgentsWithoutLease) {
  auto engine = std::make_shared<FakeEngineAgent>();
  engine->idle_for(10'000'000);
  AgentBuilder mixed = [&](BuildTaskOptions o) -> boost::asio::awaitable<AgentResult<AgentInstance>> {
    if (o.session.conversation.conversation_id == "engine") co_return AgentInstance::kalvexng(engine);
    co_return co_await CountingBuilder::build(&b, std::move(o));
  };
  auto t = WorkerTaskManagerImpl::new_with_active_leases(mixed, leases);
  for (const char* id : {"finished", "unused", "running", "exact", "leased", "fresh", "engine"}) {
    run(t->get_or_build_task(id, acp_options(id)));
  }
  ASSERT_EQ(b.built.size(), 6u);
  const std::int64_t threshold = 60'000;
  b.built[0]->set_status(ConversationStatus::Finished);
  b.built[0]->idle_for(threshold + 5'000);
  b.built[1]->idle_for(threshold + 5'000);
  b.built[2]->set_status(ConversationStatus::Running);
  b.built[2]->idle_for(threshold * 10);
  // Not idle beyond the threshold.
  b.built[3]->idle_for(threshold - 1'000);
  b.built[4]->idle_for(threshold * 10);
  leases->renew("leased");

  LogCapture logs;
  auto idle = t->collect_idle(threshold);
  std::sort(idle.begin(), idle.end());
  EXPECT_EQ(idle, (std::vector<std::string>{"finished", "unused"}));
  for (const auto& e : logs.with_message("Idle scan: selected idle agent")) {
    EXPECT_EQ(e.fields["idle_class"], e.fields["conversation_id"] == "unused" ? "WarmupOnly" : "Finished");
  }
  EXPECT_EQ(logs.with_message("Idle scan: active lease protects idle agent").size(), 1u);
}

TEST_F(TaskTable, RecycleForProviderKillsOnlyItsAgents) {
  auto fixed = acp_options("fixed");
  std::get<0>(fixed.session.kind)->extra.model_selection = kalvex::api::OtherProviderModel{"p1", "m"};
  auto follow = acp_options("follow");
  std::get<0>(follow.session.kind)->extra.model_selection = kalvex::api::FollowSystemModel{};
  run(table->get_or_build_task("fixed", std::move(fixed)));
  run(table->get_or_build_task("follow", std::move(follow)));
  run(table->get_or_build_task("none", acp_options("none")));

  LogCapture logs;
  table->recycle_for_provider("p2");
  EXPECT_TRUE(logs.with_message("Recycling sessions after provider credential change").empty());
  table->recycle_for_provider("p1");
  EXPECT_FALSE(table->get_task("fixed"));
  EXPECT_TRUE(table->get_task("follow"));
  EXPECT_TRUE(table->get_task("none"));
  EXPECT_EQ(b.built[0]->kills,
            (std::vector<std::optional<AgentKillReason>>{AgentKillReason::ProviderCredentialChanged}));
}

// An agent in a turn is not stopped by a provider change: the turn ends on
// the settings it began with, and the first build request after it (the next
// turn) replaces the agent; one asked for while the turn still runs gets it.
TEST_F(TaskTable, RecycleForProviderLetsARunningTurnEndAndReplacesTheAgentAfterIt) {
  const auto on_p1 = [](const std::string& id) {
    auto o = acp_options(id);
    std::get<0>(o.session.kind)->extra.model_selection = kalvex::api::OtherProviderModel{"p1", "m"};
    return o;
  };
  auto first = run(table->get_or_build_task("busy", on_p1("busy"))).value();
  b.built[0]->set_status(ConversationStatus::Running);
  run(table->get_or_build_task("idle", on_p1("idle")));
  b.built[1]->set_status(ConversationStatus::Finished);

  LogCapture logs;
  table->recycle_for_provider("p1");
  const auto recycled = logs.with_message("Recycling sessions after provider credential change");
  ASSERT_EQ(recycled.size(), 1u);
  EXPECT_EQ(recycled[0].fields["stopped_now"], 1);
  EXPECT_EQ(recycled[0].fields["after_their_turn"], 1);
  EXPECT_TRUE(b.built[0]->all_kills().empty());
  EXPECT_EQ(b.built[1]->kills, (std::vector<std::optional<AgentKillReason>>{AgentKillReason::ProviderCredentialChanged}));
  ASSERT_TRUE(table->get_task("busy"));
  EXPECT_TRUE(table->get_task("busy")->same_agent(first));

  // Still in its turn: handed out as it is.
  EXPECT_TRUE(run(table->get_or_build_task("busy", on_p1("busy"))).value().same_agent(first));
  EXPECT_EQ(b.calls.load(), 2);

  b.built[0]->set_status(ConversationStatus::Finished);
  auto next = run(table->get_or_build_task("busy", on_p1("busy"))).value();
  EXPECT_FALSE(next.same_agent(first));
  EXPECT_EQ(b.calls.load(), 3);
  EXPECT_EQ(b.built[0]->kills, (std::vector<std::optional<AgentKillReason>>{AgentKillReason::ProviderCredentialChanged}));
  EXPECT_EQ(logs.with_message("Rebuilding agent task because its provider changed during its last turn").size(), 1u);
  // The replacement carries no mark of its own.
  EXPECT_TRUE(run(table->get_or_build_task("busy", on_p1("busy"))).value().same_agent(next));
  EXPECT_EQ(b.calls.load(), 3);
}

TEST_F(TaskTable, ClearStopsEveryAgentWithoutReason) {
  for (const char* id : {"a", "b", "c"}) run(table->get_or_build_task(id, acp_options(id)));
  run(table->clear());
  EXPECT_EQ(table->active_count(), 0u);
  for (const auto& agent : b.built) {
    EXPECT_EQ(agent->waited_kills, (std::vector<std::optional<AgentKillReason>>{std::nullopt}));
  }
}

// ---- idle scanner

TEST(IdleConfigParsing, PositiveNumbersOnly) {
  LogCapture logs;
  struct Case {
    std::optional<std::string> value;
    std::int64_t expected;
    bool warns;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 600, false}, {" 300 ", 300, false}, {"+7", 7, false},   {"0", 600, true},
      {"-5", 600, true},          {"abc", 600, true},    {"+", 600, true},   {"", 600, true},
      {"  ", 600, true},          {"1e3", 600, true},    {"99999999999999999999", 600, true},
      {"9223372036854775807", 9223372036854775807, false},
  };
  for (const auto& c : cases) {
    const auto before = logs.with_message("invalid idle-cleanup env value; using default").size();
    EXPECT_EQ(parse_positive_i64(c.value, "KALVEX_IDLE_TIMEOUT_SECS", 600), c.expected) << c.value.value_or("<unset>");
    const auto warned = logs.with_message("invalid idle-cleanup env value; using default");
    EXPECT_EQ(warned.size() - before, c.warns ? 1u : 0u) << c.value.value_or("<unset>");
    if (c.warns) {
      EXPECT_EQ(warned.back().fields["env_var"], "KALVEX_IDLE_TIMEOUT_SECS");
    }
  }
  EXPECT_EQ(parse_positive_u64("+30", "KALVEX_IDLE_SCAN_INTERVAL_SECS", 60), 30u);
  EXPECT_EQ(parse_positive_u64("-30", "KALVEX_IDLE_SCAN_INTERVAL_SECS", 60), 60u);
  EXPECT_EQ(parse_positive_u64("18446744073709551615", "X", 60), 18446744073709551615ull);

  ::setenv("KALVEX_TEAM_IDLE_TIMEOUT_SECS", " 900", 1);
  ::unsetenv("KALVEX_IDLE_TIMEOUT_SECS");
  ::setenv("KALVEX_IDLE_SCAN_INTERVAL_SECS", "x", 1);
  EXPECT_EQ(resolve_idle_config_from_env(), (IdleConfig{600, 900, 60}));
  ::unsetenv("KALVEX_TEAM_IDLE_TIMEOUT_SECS");
  ::unsetenv("KALVEX_IDLE_SCAN_INTERVAL_SECS");
}

class KeepingCoordinator final : public IdleCleanupCoordinator {
 public:
  explicit KeepingCoordinator(bool keep_all) : keep_all_(keep_all) {}
  boost::asio::awaitable<std::vector<std::string>> cleanup_idle_conversations(std::vector<std::string> ids,
                                                                              std::int64_t team_ms) override {
    seen_team_ms = team_ms;
    if (keep_all_) co_return std::vector<std::string>{};
    co_return ids;
  }
  std::int64_t seen_team_ms = 0;

 private:
  bool keep_all_;
};

TEST_F(TaskTable, ScannerStopsIdleAgentsAtStartAndEndsOnShutdown) {
  run(table->get_or_build_task("idle", acp_options("idle")));
  run(table->get_or_build_task("busy", acp_options("busy")));
  b.built[0]->idle_for(601'000);
  b.built[1]->idle_for(601'000);
  b.built[1]->set_status(ConversationStatus::Running);

  LogCapture logs;
  auto shutdown = std::make_shared<kalvex::ShutdownSignal>();
  auto scenario = [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto handle = start_idle_scanner_with_coordinator(ex, table, shutdown, std::nullopt, std::nullopt, std::nullopt,
                                                      std::make_shared<KeepingCoordinator>(false));
    for (int i = 0; i < 1000 && table->get_task("idle"); ++i) co_await sleep_for(std::chrono::milliseconds(10));
    shutdown->trigger();
    const auto joined = co_await handle.join();
    EXPECT_TRUE(joined);
  };
  run(scenario());
  EXPECT_FALSE(table->get_task("idle"));
  EXPECT_TRUE(table->get_task("busy"));
  EXPECT_EQ(b.built[0]->waited_kills, (std::vector<std::optional<AgentKillReason>>{AgentKillReason::IdleTimeout}));
  auto start = logs.with_message("Starting idle agent scanner");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].fields["solo_timeout_secs"], 600);
  EXPECT_EQ(start[0].fields["team_timeout_secs"], 1800);
  EXPECT_EQ(start[0].fields["scan_interval_secs"], 60);
  EXPECT_EQ(logs.with_message("Idle scanner stopped").size(), 1u);
  EXPECT_EQ(logs.with_message("Idle scan: cleanup completed").size(), 1u);
}

TEST_F(TaskTable, CoordinatorThatKeepsEverythingLeavesTheAgents) {
  run(table->get_or_build_task("member", acp_options("member")));
  b.built[0]->idle_for(601'000);
  auto coordinator = std::make_shared<KeepingCoordinator>(true);
  LogCapture logs;
  run(run_idle_scan(table, coordinator, IdleConfig{}));
  EXPECT_TRUE(table->get_task("member"));
  EXPECT_EQ(coordinator->seen_team_ms, 1'800'000);
  EXPECT_EQ(logs.with_message("Idle scan: cleanup completed by coordinator").size(), 1u);
  EXPECT_EQ(logs.with_message("Idle scan: coordinator handled idle agents").size(), 1u);
}

}  // namespace
}  // namespace agent_test
