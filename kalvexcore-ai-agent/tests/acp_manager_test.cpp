// The ACP agent manager against a scripted agent on the official ACP SDK:
// construction, session opening and resume, reconcile, prompt turns,
// cancel, confirmations, setting changes, persistence of a long history
// and kill.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>

#include "kalvexcore-ai-agent/manager/acp/agent.hpp"
#include "kalvexcore-ai-agent/manager/process_registry.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "support/harness.hpp"

namespace {

using namespace kalvexcore_ai_agent;
using namespace kalvexcore_ai_agent::acp_agent;
using namespace agent_test;
namespace asio = boost::asio;
using kalvex::json;
using std::chrono::milliseconds;
using K = protocol::AgentStreamEventKind;

class AcpManagerTest : public ProcessTest {
 protected:
  TempDir dir;
  json script = json::object();
  std::shared_ptr<AcpSessionParams> params = std::make_shared<AcpSessionParams>();
  AcpManagerSettings settings;
  std::optional<kalvex::MpscReceiver<CatalogUpdate>> catalog_rx;

  fs::path log_path() const { return dir.path() / "requests.jsonl"; }

  void SetUp() override {
    ProcessTest::SetUp();
    params->metadata.id = "fixture-agent";
    params->metadata.backend = "fixture";
    params->conversation_id = "conv-1";
    params->cwd = dir.path().string();
    params->data_dir = (dir.path() / "data").string();
    fs::create_directories(params->data_dir);
  }

  CommandSpec command() const {
    CommandSpec c;
    c.program = "node";
    c.args = {(fs::path(KALVEX_SDK_AGENT_DIR) / "manager-agent.mjs").string()};
    c.env = {{"KALVEX_FIXTURE", script.dump()}, {"KALVEX_FIXTURE_LOG", log_path().string()}};
    return c;
  }

  asio::awaitable<std::expected<AcpAgentManager::Built, AgentError>> build() {
    params->command = command();
    auto [sender, rx] = CatalogSender::channel();
    catalog_rx.emplace(std::move(rx));
    auto skills = AcpSkillManager::with_lister(std::make_shared<SkillPaths>(), nullptr);
    co_return co_await AcpAgentManager::build(params, skills, std::nullopt, sender, settings);
  }

  // The requests the agent received, in order.
  std::vector<json> requests(std::string_view method = {}) const {
    std::vector<json> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::parse(line);
      if (method.empty() || j["method"] == method) out.push_back(std::move(j));
    }
    return out;
  }
};

asio::awaitable<void> stop(std::shared_ptr<AcpAgentManager>& manager) {
  if (!manager) co_return;
  co_await manager->kill_and_wait(kalvex::AgentKillReason::ConversationDeleted);
  manager.reset();
}

std::vector<std::string> kinds_of(const std::vector<protocol::AgentStreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type_name());
  return out;
}

SendMessageData message(std::string text) {
  SendMessageData m;
  m.content = std::move(text);
  m.msg_id = "m1";
  return m;
}

// Events up to and including the first terminal one (or all within `limit`).
asio::awaitable<std::vector<protocol::AgentStreamEvent>> turn_events(EventReceiver& rx,
                                                                     milliseconds limit = milliseconds(10000)) {
  std::vector<protocol::AgentStreamEvent> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto got = co_await collect(rx, 1, milliseconds(200));
    for (auto& e : got) {
      const bool terminal = e.kind() == K::Finish || e.kind() == K::Error;
      out.push_back(std::move(e));
      if (terminal) co_return out;
    }
  }
  co_return out;
}

// ---- construction ----

TEST_F(AcpManagerTest, AnAgentThatEndsBeforeTheHandshakeIsAStartupCrash) {
  struct Case {
    json script;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> signal;
    std::string stderr_text;
  } cases[] = {
      {{{"init", "crash"}, {"exit_code", 1}, {"startup_stderr", "fatal: no credentials"}}, 1, std::nullopt,
       "fatal: no credentials"},
      {{{"init", "kill9"}}, std::nullopt, "signal:9", ""},
  };
  for (const auto& c : cases) {
    script = c.script;
    run([&]() -> asio::awaitable<void> {
      auto built = co_await build();
      EXPECT_FALSE(built);
      if (built) co_return;
      const auto* acp = built.error().acp_error();
      EXPECT_TRUE(acp && acp->kind() == protocol::AcpError::Kind::StartupCrash) << built.error().to_string();
      if (!acp) co_return;
      EXPECT_EQ(acp->exit_code(), c.exit_code);
      EXPECT_EQ(acp->signal(), c.signal);
      EXPECT_EQ(acp->stderr_text(), c.stderr_text);
    }());
    auto registry = process_registry::read_registry_file(process_registry::registry_path(params->data_dir));
    EXPECT_TRUE(!registry || registry->processes.empty());
  }
}

TEST_F(AcpManagerTest, AWarmUpRacingTheFirstPromptOpensOneSession) {
  script = {{"new_delay_ms", 200}};
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto built = co_await build();
    EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
    if (!built) co_return;
    auto manager = built->manager;
    auto rx = manager->subscribe();
    auto both = co_await kalvex::serialized(manager->warmup_session() && manager->send_message(message("hi")));
    EXPECT_TRUE(std::get<0>(both));
    EXPECT_TRUE(std::get<1>(both));
    auto events = co_await turn_events(rx);
    EXPECT_EQ(events.back().kind(), K::Finish);
    EXPECT_EQ(requests("session/new").size(), 1u);
    EXPECT_EQ(manager->status(), kalvex::ConversationStatus::Finished);
    co_await stop(manager);
  }());
}

// ---- resume routes ----

TEST_F(AcpManagerTest, ResumeRoutes) {
  struct Case {
    const char* name;
    json script;
    bool via_meta;
    std::vector<std::string> methods;  // session requests sent, in order
    std::string session_id;            // in use afterwards
  } cases[] = {
      {"load", {{"load_session", true}}, false, {"session/load"}, "stored-1"},
      {"keep", {{"load_session", false}}, false, {}, "stored-1"},
      {"rebuild", {{"load_session", true}, {"load", "not_found"}}, false, {"session/load", "session/new"}, "sess-1"},
      {"meta-new-id", json::object(), true, {"session/new"}, "sess-1"},
      {"meta-same-id", {{"resume", "same"}}, true, {"session/new"}, "stored-1"},
      {"meta-missing", {{"resume", "not_found"}}, true, {"session/new", "session/new"}, "sess-1"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log_path());
    script = c.script;
    params->metadata.behavior_policy.session_load_via_meta_field = c.via_meta;
    run([&]() -> asio::awaitable<void> {
      auto built = co_await build();
      EXPECT_TRUE(built) << c.name;
      if (!built) co_return;
      auto manager = built->manager;
      auto session_events = std::move(built->session_events);
      co_await manager->record_stored_session_id("stored-1");
      auto opened = co_await manager->ensure_session_opened();
      EXPECT_EQ(opened.value_or("<error>"), c.session_id) << c.name;
      std::vector<std::string> methods;
      for (auto& r : requests()) {
        if (r["method"] != "initialize") methods.push_back(r["method"]);
      }
      EXPECT_EQ(methods, c.methods) << c.name;
      // The id in use is the one recorded, handed to persistence and
      // named by cancel.
      std::vector<std::string> assigned;
      while (auto e = session_events.try_recv()) {
        if (const auto* id = std::get_if<AcpSessionEvent::SessionIdAssigned>(&e->change)) assigned.push_back(id->session_id);
      }
      if (c.session_id != "stored-1") {
        EXPECT_EQ(assigned, std::vector<std::string>{c.session_id}) << c.name;
      }
      co_await manager->cancel();
      // The agent writes down the notification on its own time.
      for (int i = 0; i < 200 && !c.methods.empty() && requests("session/cancel").empty(); ++i) {
        co_await sleep_for(milliseconds(10));
      }
      for (int i = 0; i < 200 && c.methods.empty() && requests("session/cancel").empty(); ++i) {
        co_await sleep_for(milliseconds(10));
      }
      auto cancels = requests("session/cancel");
      if (c.methods.empty()) {
        // Route K: the agent never heard of the session, but cancel names it.
        EXPECT_EQ(cancels.size(), 1u);
      }
      if (!cancels.empty()) {
        EXPECT_EQ(cancels[0]["params"]["sessionId"], c.session_id) << c.name;
      }
      co_await stop(manager);
    }());
  }
}

// ---- reconcile ----

TEST_F(AcpManagerTest, ReconcileStopsAfterEightActions) {
  json options = json::array();
  json selections = json::object();
  for (int i = 0; i < 10; ++i) {
    const std::string id = "opt" + std::to_string(i);
    options.push_back({{"id", id},
                       {"name", id},
                       {"type", "select"},
                       {"currentValue", "a"},
                       {"options", json::array({{{"value", "a"}, {"name", "A"}}, {{"value", "b"}, {"name", "B"}}})}});
    selections[id] = "b";
  }
  script = {{"config_options", options}, {"set_config", "error"}};
  params->persisted_state = kalvex::db::PersistedSessionState{};
  params->persisted_state->config_selections = selections.dump();
  LogCapture logs;
  run([&]() -> asio::awaitable<void> {
    auto built = co_await build();
    EXPECT_TRUE(built);
    if (!built) co_return;
    auto manager = built->manager;
    EXPECT_TRUE(co_await manager->warmup_session());
    EXPECT_EQ(requests("session/set_config_option").size(), 8u);
    co_await stop(manager);
  }());
  EXPECT_EQ(logs.with_message("reconcile_session: stopping after action limit").size(), 1u);
}

// ---- prompt turns ----

TEST_F(AcpManagerTest, EmptyTurnsEndWithATipOrTheClassifiedError) {
  struct Case {
    std::string prompt;
    std::vector<std::string> kinds;
    std::optional<std::string> tip_code;
    std::optional<protocol::TipType> tip_type;
  } cases[] = {
      {"empty:end_turn", {"start", "tips", "finish"}, "ACP_EMPTY_TURN", protocol::TipType::Info},
      {"empty:max_tokens", {"start", "tips", "finish"}, "ACP_EMPTY_TURN_MAX_TOKENS", protocol::TipType::Warning},
      {"empty:max_turn_requests", {"start", "tips", "finish"}, "ACP_EMPTY_TURN_MAX_TURN_REQUESTS",
       protocol::TipType::Warning},
      {"empty:refusal", {"start", "tips", "finish"}, "ACP_EMPTY_TURN_REFUSAL", protocol::TipType::Warning},
      {"empty:cancelled", {"start", "finish"}, std::nullopt, std::nullopt},
      {"stderr-empty:end_turn", {"start", "error"}, std::nullopt, std::nullopt},
      {"stderr-empty:cancelled", {"start", "error"}, std::nullopt, std::nullopt},
      {"echo hello", {"start", "content", "finish"}, std::nullopt, std::nullopt},
  };
  params->extra.current_model_id = "model-x";
  run([&]() -> asio::awaitable<void> {
    auto built = co_await build();
    EXPECT_TRUE(built);
    if (!built) co_return;
    auto manager = built->manager;
    for (const auto& c : cases) {
      auto rx = manager->subscribe();
      auto sent = co_await manager->send_message(message(c.prompt));
      EXPECT_TRUE(sent) << c.prompt;
      auto events = co_await turn_events(rx);
      // Catalogue events of the first turn's session opening come first.
      std::vector<protocol::AgentStreamEvent> turn;
      bool started = false;
      for (auto& e : events) {
        if (e.kind() == K::Start) started = true;
        if (started) turn.push_back(e);
      }
      EXPECT_EQ(kinds_of(turn), c.kinds) << c.prompt;
      for (const auto& e : turn) {
        if (e.kind() == K::Tips) {
          EXPECT_EQ(e.get<K::Tips>().code, c.tip_code) << c.prompt;
          EXPECT_EQ(e.get<K::Tips>().type, c.tip_type) << c.prompt;
          EXPECT_EQ(e.get<K::Tips>().content, "") << c.prompt;
        }
        if (e.kind() == K::Error) {
          EXPECT_EQ(e.get<K::Error>().model, "model-x");
          const auto& err = e.get<K::Error>();
          EXPECT_NE(err.detail.value_or("").find("slow down"), std::string::npos) << kalvex::to_json_text(err);
        }
      }
    }
    co_await stop(manager);
  }());
}

TEST_F(AcpManagerTest, OneTerminalEventWhenAKillRacesTheTurn) {
  run([&]() -> asio::awaitable<void> {
    auto built = co_await build();
    EXPECT_TRUE(built);
    if (!built) co_return;
    auto manager = built->manager;
    auto rx = manager->subscribe();
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::expected<void, protocol::AgentSendError>> result;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { result = co_await manager->send_message(message("slow")); },
                   asio::detached);
    auto first = co_await collect(rx, 1);  // the turn runs
    while (manager->status() != kalvex::ConversationStatus::Running) co_await sleep_for(milliseconds(5));
    (void)manager->kill(kalvex::AgentKillReason::AgentErrorRecovery);
    (void)manager->kill(kalvex::AgentKillReason::AgentErrorRecovery);
    while (!result) co_await sleep_for(milliseconds(10));
    auto rest = co_await collect(rx, 100, milliseconds(300));
    int terminal = 0;
    std::string message_text;
    for (auto& e : rest) {
      if (e.kind() == K::Finish || e.kind() == K::Error) ++terminal;
      if (e.kind() == K::Error && message_text.empty()) message_text = e.get<K::Error>().message;
    }
    EXPECT_EQ(terminal, 1);
    EXPECT_EQ(message_text, "Engine killed: error recovery");
    EXPECT_EQ(manager->status(), kalvex::ConversationStatus::Finished);
    EXPECT_FALSE(*result);  // the prompt's answer never came
    co_await stop(manager);
  }());
}

TEST_F(AcpManagerTest, CancelAndPermissions) {
  run([&]() -> asio::awaitable<void> {
    auto built = co_await build();
    EXPECT_TRUE(built);
    if (!built) co_return;
    auto manager = built->manager;
    auto ex = co_await asio::this_coro::executor;

    // A pending permission is cancelled with the turn.
    auto rx = manager->subscribe();
    std::optional<std::expected<void, protocol::AgentSendError>> result;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { result = co_await manager->send_message(message("permission")); },
                   asio::detached);
    while (manager->get_confirmations().empty()) co_await sleep_for(milliseconds(5));
    EXPECT_TRUE(co_await manager->cancel());
    while (!result) co_await sleep_for(milliseconds(5));
    EXPECT_TRUE(*result);
    auto events = co_await turn_events(rx);
    EXPECT_EQ(requests("session/cancel").size(), 1u);
    EXPECT_EQ(events.back().kind(), K::Finish);

    // Confirmations: the option id is taken from the answer data.
    struct Case {
      json data;
      std::optional<std::string> forwarded;  // none: refused
    } cases[] = {
        {json("always"), "always"},
        {json{{"optionId", "allow"}}, "allow"},
        {json{{"value", "never"}}, "never"},
        {json{{"option_id", 3}, {"value", "allow"}}, std::nullopt},
        {json::object(), std::nullopt},
        {json(nullptr), std::nullopt},
    };
    for (const auto& c : cases) {
      result.reset();
      auto turn = manager->subscribe();
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> { result = co_await manager->send_message(message("permission")); },
                     asio::detached);
      while (manager->get_confirmations().empty()) co_await sleep_for(milliseconds(5));
      const std::string call_id = manager->get_confirmations().front().call_id;
      auto answered = co_await manager->confirm("m1", call_id, c.data, false);
      if (c.forwarded) {
        EXPECT_TRUE(answered) << c.data.dump();
        auto got = co_await turn_events(turn);
        bool seen = false;
        for (auto& e : got) {
          if (e.kind() == K::Content && e.get<K::Content>().content == "chosen:" + *c.forwarded) seen = true;
        }
        EXPECT_TRUE(seen) << c.data.dump();
      } else {
        EXPECT_EQ(answered.error().to_string(), "Bad request: ACP confirmation requires an option_id string");
        (void)co_await manager->cancel();
        (void)co_await turn_events(turn);
      }
      while (!result) co_await sleep_for(milliseconds(5));
    }
    // The team tool server's requests never reach the user.
    auto team = manager->subscribe();
    EXPECT_TRUE(co_await manager->send_message(message("team-permission")));
    bool approved = false;
    for (auto& e : co_await turn_events(team)) {
      if (e.kind() == K::Content && e.get<K::Content>().content == "chosen:always") approved = true;
      EXPECT_NE(e.kind(), K::AcpPermission);
    }
    EXPECT_TRUE(approved);
    co_await stop(manager);
  }());
}

// ---- setting changes ----

TEST_F(AcpManagerTest, SettingChangesAreConfirmedObservedOrTimedOut) {
  json effort = {{"id", "effort"},
                 {"name", "Effort"},
                 {"type", "select"},
                 {"currentValue", "low"},
                 {"options", json::array({{{"value", "low"}, {"name", "Low"}}, {{"value", "high"}, {"name", "High"}}})}};
  script = {{"config_options", json::array({effort})},
            {"set_config", "delayed"},
            {"modes", {{"currentModeId", "ask"},
                       {"availableModes", json::array({{{"id", "ask"}, {"name", "Ask"}}, {{"id", "code"}, {"name", "Code"}}})}}}};
  settings.confirm_timeout = milliseconds(5000);
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto built = co_await build();
    EXPECT_TRUE(built);
    if (!built) co_return;
    auto manager = built->manager;
    // Refused before the session exists: unknown option, unselectable value, no session.
    auto unknown = co_await manager->set_config_option_confirmed("nope", "x");
    EXPECT_EQ(unknown.error().to_string(), "Bad request: Config option 'nope' is not available");
    EXPECT_TRUE(co_await manager->warmup_session());
    auto bad = co_await manager->set_config_option_confirmed("effort", "max");
    EXPECT_EQ(bad.error().to_string(), "Bad request: Value 'max' is not selectable for config option 'effort'");

    // Observed once the agent reports it; a second change meanwhile conflicts.
    auto both = co_await kalvex::serialized(manager->set_config_option_confirmed("effort", " high ") &&
                                            manager->set_config_option_confirmed("effort", "low"));
    auto& first = std::get<0>(both);
    auto& second = std::get<1>(both);
    EXPECT_TRUE(first) << (first ? "" : first.error().to_string());
    if (first) {
      EXPECT_EQ(first->confirmation, kalvex::api::ConfigOptionConfirmation::Observed);
    }
    EXPECT_EQ(second.error().to_string(), "Conflict: ACP config update is already in progress");

    // The legacy mode answers on the agent's acknowledgement.
    auto mode = co_await manager->set_config_option_confirmed("mode", "code");
    EXPECT_TRUE(mode);
    auto snapshot = co_await manager->config_snapshot();
    EXPECT_EQ(snapshot.option_current("mode"), "code");
    co_await stop(manager);
  }());

  std::filesystem::remove(log_path());
  script["set_config"] = "silent";
  settings.confirm_timeout = milliseconds(1000);
  LogCapture logs;
  run([&]() -> asio::awaitable<void> {
    auto built = co_await build();
    EXPECT_TRUE(built);
    if (!built) co_return;
    auto manager = built->manager;
    EXPECT_TRUE(co_await manager->warmup_session());
    auto timed_out = co_await manager->set_config_option_confirmed("effort", "high");
    EXPECT_EQ(timed_out.error().to_string(), "Timeout: ACP config option confirmation timed out");
    // The mark is gone: the next change is taken.
    auto next = co_await manager->set_config_option_confirmed("mode", "code");
    EXPECT_TRUE(next);
    co_await stop(manager);
  }());
  auto timeouts = logs.with_message("acp_config_option_confirmation_timeout");
  EXPECT_EQ(timeouts.size(), 1u);
  if (!timeouts.empty()) {
    EXPECT_EQ(timeouts[0].fields["last_observed"], "low");
  }
}

// ---- a long history ----

TEST_F(AcpManagerTest, ALoadReplayingAThousandChangesCompletesTheBuild) {
  script = {{"load_session", true}, {"load_replay", 1000}};
  run([&]() -> asio::awaitable<void> {
    auto built = co_await build();
    EXPECT_TRUE(built);
    if (!built) co_return;
    auto manager = built->manager;
    auto events = std::move(built->session_events);  // nobody consumes yet
    co_await manager->record_stored_session_id("stored-1");
    auto warmed = co_await manager->warmup_session();
    EXPECT_TRUE(warmed);
    // The changes waited in order, not lost: the last mode arrives last.
    std::optional<std::string> last_mode;
    std::size_t mode_events = 0;
    for (int spins = 0; spins < 2000 && mode_events < 1000; ++spins) {
      while (auto e = events.try_recv()) {
        if (const auto* m = std::get_if<AcpSessionEvent::ModeChanged>(&e->change)) {
          ++mode_events;
          last_mode = m->mode_id;
        }
      }
      co_await sleep_for(milliseconds(2));
    }
    EXPECT_EQ(mode_events, 1000u);
    EXPECT_EQ(last_mode, "ask");
    co_await stop(manager);
  }());
}

// ---- kill ----

TEST_F(AcpManagerTest, KillEndsTheGroupAlsoWhenTheAgentIgnoresEndOfFile) {
  for (json s : {json{{"grandchild", true}}, json{{"ignore_eof", true}}}) {
    script = s;
    LogCapture logs;
    run([&]() -> asio::awaitable<void> {
      auto built = co_await build();
      EXPECT_TRUE(built);
      if (!built) co_return;
      auto manager = built->manager;
      EXPECT_TRUE(co_await manager->warmup_session());
      const auto start = std::chrono::steady_clock::now();
      co_await manager->kill_and_wait(kalvex::AgentKillReason::IdleTimeout);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
      EXPECT_TRUE(manager->process()->exit_status());
      manager.reset();
      co_await sleep_for(milliseconds(50));
    }());
    EXPECT_EQ(logs.with_message("Idle kill: ACP shutdown started").size(), 1u) << s.dump();
    EXPECT_EQ(logs.with_message("Idle kill: ACP session cancel sent").size(), 1u) << s.dump();
    if (s.contains("ignore_eof")) {
      EXPECT_FALSE(logs.with_message("Grace period expired, sending SIGKILL").empty());
    }
  }
}

TEST_F(AcpManagerTest, KillClosesTheTurnByReason) {
  LogCapture logs;
  run([&]() -> asio::awaitable<void> {
    // Never used, idle: nothing to cancel, one "error" with the reason's text.
    {
      auto built = co_await build();
      EXPECT_TRUE(built);
      if (!built) co_return;
      auto manager = built->manager;
      EXPECT_EQ(manager->status(), std::nullopt);
      auto rx = manager->subscribe();
      (void)manager->kill(kalvex::AgentKillReason::IdleTimeout);
      (void)manager->kill(kalvex::AgentKillReason::IdleTimeout);
      auto events = co_await collect(rx, 5, milliseconds(300));
      EXPECT_EQ(kinds_of(events), std::vector<std::string>{"error"});
      if (!events.empty()) {
        EXPECT_EQ(events[0].get<K::Error>().message, "Engine killed: idle timeout");
      }
      EXPECT_EQ(manager->status(), kalvex::ConversationStatus::Finished);
      co_await stop(manager);
    }
    // A cancel that did not drain: "finish" without a session id and the
    // cancelled close reason.
    {
      auto built = co_await build();
      EXPECT_TRUE(built);
      if (!built) co_return;
      auto manager = built->manager;
      EXPECT_TRUE(co_await manager->warmup_session());
      auto rx = manager->subscribe();
      (void)manager->kill(kalvex::AgentKillReason::UserCancelTimeout);
      auto events = co_await collect(rx, 5, milliseconds(300));
      EXPECT_EQ(kinds_of(events), std::vector<std::string>{"finish"});
      if (!events.empty()) {
        EXPECT_EQ(events[0].get<K::Finish>().session_id, std::nullopt);
      }
      auto reason = manager->session_cell()->session.last_close_reason();
      EXPECT_TRUE(reason && reason->kind() == protocol::CloseReason::Kind::Cancelled);
      co_await stop(manager);
    }
    // A held session lock never delays a kill: no cancel, no close reason.
    {
      auto built = co_await build();
      EXPECT_TRUE(built);
      if (!built) co_return;
      auto manager = built->manager;
      EXPECT_TRUE(co_await manager->warmup_session());
      auto before = requests("session/cancel").size();
      {
        auto held = co_await manager->session_cell()->lock.write();
        (void)manager->kill(kalvex::AgentKillReason::AgentErrorRecovery);
      }
      EXPECT_FALSE(manager->session_cell()->session.last_close_reason());
      co_await manager->kill_and_wait(std::nullopt);
      EXPECT_EQ(requests("session/cancel").size(), before);
      manager.reset();
    }
  }());
  EXPECT_EQ(logs.with_message("Idle kill: ACP session cancel skipped").size(), 2u);
  auto started = logs.with_message("Idle kill: ACP shutdown started");
  EXPECT_EQ(started.size(), 2u);
  if (!started.empty()) {
    EXPECT_EQ(started[0].fields["session_id"], "none");
  }
  EXPECT_FALSE(logs.with_message("Idle kill: ACP process shutdown completed").empty());
}

}  // namespace
