// The OpenClaw gateway against a stand-in daemon (a node script at the
// package's entry path): start, hot reload, adoption by a second service,
// readiness failure and the pid guard, with the process table checked after
// each test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <fstream>
#include <set>

#include "kalvexcore-ai-agent/factory/command.hpp"
#include "kalvexcore-ai-agent/factory/openclaw_gateway.hpp"
#include "kalvexcore-runtime/managed_resources.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore-runtime/cache.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "support/harness.hpp"

namespace agent_test {
namespace {

using namespace kalvexcore_ai_agent;
using factory::OpenclawGatewayService;
namespace asio = boost::asio;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned file_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

bool alive(std::uint32_t pid) {
  const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

factory::EncryptionKey key() {
  factory::EncryptionKey k{};
  k.fill(9);
  return k;
}

class Gateway : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    provide_managed_node();
    const fs::path entry = install.path() / "node_modules/openclaw/dist/index.js";
    fs::create_directories(entry.parent_path());
    fs::copy_file(fixtures_dir() / "openclaw" / "gateway.mjs", entry);
    kalvex::db::CreateProviderParams p;
    p.id = "vantorel";
    p.platform = "openai";
    p.name = "Vantorel";
    p.base_url = "https://" + factory::vantorel_endpoint_marker() + "/v1";
    p.api_key_encrypted = kalvex::crypto::encrypt_string("first-key", key()).value();
    p.models = "[]";
    p.capabilities = "[]";
    run(providers->create(std::move(p))).value();
  }

  void set_key(const std::string& plain) {
    kalvex::db::UpdateProviderParams patch;
    patch.api_key_encrypted = kalvex::crypto::encrypt_string(plain, key()).value();
    run(providers->update("vantorel", std::move(patch))).value();
  }

  std::vector<json> starts() const {
    std::vector<json> out;
    std::ifstream in(data.path() / "openclaw-home" / "starts.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // A start that failed because the daemon never answered: the error names
  // its port and log, and no state is kept for it. False when it started.
  bool expect_not_ready(const std::expected<std::shared_ptr<factory::OpenclawGateway>, AgentError>& gw) const {
    EXPECT_FALSE(gw);
    if (gw) return false;
    EXPECT_EQ(gw.error().to_string().rfind("Internal error: openclaw gateway did not become ready on port ", 0), 0u);
    EXPECT_NE(gw.error().to_string().find("gateway.log"), std::string::npos);
    EXPECT_FALSE(fs::exists(data.path() / "openclaw-gateway.json"));
    return true;
  }

  TempDir data;
  TempDir install;
  kalvex::db::Database db = kalvex::db::init_database_staged_with_options_blocking(data.path() / "k.db", false).value();
  std::shared_ptr<kalvex::db::IProviderRepository> providers = std::make_shared<kalvex::db::SqliteProviderRepository>(db);
};

TEST_F(Gateway, StartsHotReloadsAndIsAdoptedBySecondService) {
  LogCapture logs;
  auto scenario = [&]() -> asio::awaitable<void> {
    auto first = std::make_shared<OpenclawGatewayService>();
    auto gw = co_await first->ensure(data.path(), providers, key(), install.path(), std::nullopt);
    EXPECT_TRUE(gw) << (gw ? "" : gw.error().to_string());
    if (!gw) co_return;
    const auto port = (*gw)->port();
    const auto token = (*gw)->token();
    EXPECT_EQ(token.size(), 64u);

    // Files: state and config owner-only, config as specified.
    const fs::path home = data.path() / "openclaw-home";
    EXPECT_EQ(file_mode(data.path() / "openclaw-gateway.json"), 0600u);
    EXPECT_EQ(file_mode(home / ".openclaw/openclaw.json"), 0600u);
    const json state = json::parse(slurp(data.path() / "openclaw-gateway.json"));
    EXPECT_EQ(state["port"], port);
    EXPECT_EQ(state["token"], token);
    EXPECT_EQ(state["pid"], *(*gw)->pid());
    const json config = json::parse(slurp(home / ".openclaw/openclaw.json"));
    EXPECT_EQ(config["models"]["providers"]["kalvex"]["apiKey"], "first-key");
    EXPECT_EQ(config["agents"]["defaults"]["model"]["primary"], "kalvex/vantorel-instruct");
    EXPECT_EQ(config["gateway"]["auth"]["token"], token);
    auto started = starts();
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["argv"], (json{(install.path() / "node_modules/openclaw/dist/index.js").string(), "gateway",
                                        "--port", std::to_string(port)}));
    EXPECT_EQ(started[0]["home"], home.string());
    EXPECT_EQ(started[0]["no_color"], "1");
    EXPECT_NE(slurp(home / "gateway.log").find("gateway fixture starting"), std::string::npos);

    // A changed key is written for the running daemon: same port, token and
    // process.
    set_key("second-key");
    chmod((home / ".openclaw/openclaw.json").c_str(), 0644);
    auto again = co_await first->ensure(data.path(), providers, key(), install.path(), std::nullopt);
    EXPECT_TRUE(again && again->get() == gw->get());
    EXPECT_EQ(json::parse(slurp(home / ".openclaw/openclaw.json"))["models"]["providers"]["kalvex"]["apiKey"],
              "second-key");
    EXPECT_EQ(file_mode(home / ".openclaw/openclaw.json"), 0600u);
    EXPECT_EQ(logs.with_message("openclaw gateway: provider credential or model changed (provider switch / login / JWT "
                                "refresh), rewriting config for hot reload")
                  .size(),
              1u);

    // The reconcile of a credential change leaves other providers alone and
    // writes the Vantorel key.
    co_await first->reconcile_credential("someone-else", data.path(), providers, key());
    set_key("fourth-key");
    co_await first->reconcile_credential("vantorel", data.path(), providers, key());
    EXPECT_EQ(json::parse(slurp(home / ".openclaw/openclaw.json"))["models"]["providers"]["kalvex"]["apiKey"],
              "fourth-key");
    // A second service (a new server process) adopts the daemon through the
    // state file and rewrites a stale configuration with the state's token.
    set_key("fifth-key");
    {
      auto second = std::make_shared<OpenclawGatewayService>();
      auto adopted = co_await second->ensure(data.path(), providers, key(), install.path(), std::nullopt);
      EXPECT_TRUE(adopted);
      if (adopted) {
        EXPECT_EQ((*adopted)->port(), port);
        EXPECT_EQ((*adopted)->token(), token);
      }
      EXPECT_EQ(logs.with_message("openclaw gateway: adopting healthy instance from state").size(), 1u);
      EXPECT_EQ(logs.with_message("openclaw gateway: adopting daemon has a stale provider state, rewriting config for "
                                  "hot reload")
                    .size(),
                1u);
      EXPECT_EQ(starts().size(), 1u);
    }

    // The adopter holds the last reference to what it adopted: releasing it
    // stops the daemon (its command line still names the entry script).
    const auto pid = *(*gw)->pid();
    for (int i = 0; i < 500 && alive(pid); ++i) co_await sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(pid));
    gw->reset();
    again->reset();
    first.reset();
  };
  run(scenario(), std::chrono::seconds(90));
}

TEST_F(Gateway, ReleasingTheStartedGatewayStopsItsDaemon) {
  auto scenario = [&]() -> asio::awaitable<void> {
    auto service = std::make_shared<OpenclawGatewayService>();
    auto gw = co_await service->ensure(data.path(), providers, key(), install.path(), std::nullopt);
    EXPECT_TRUE(gw);
    if (!gw) co_return;
    const auto pid = *(*gw)->pid();
    EXPECT_TRUE(alive(pid));
    gw->reset();
    service.reset();
    for (int i = 0; i < 500 && alive(pid); ++i) co_await sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(pid));
  };
  run(scenario(), std::chrono::seconds(60));
}

TEST_F(Gateway, NeverReadyDaemonIsStoppedAndNamed) {
  fs::create_directories(data.path() / "openclaw-home");
  std::ofstream(data.path() / "openclaw-home" / "never-ready") << "";
  auto scenario = [&]() -> asio::awaitable<void> {
    factory::OpenclawGatewaySettings settings;
    settings.readiness_deadline = std::chrono::milliseconds(1500);
    auto service = std::make_shared<OpenclawGatewayService>(settings);
    auto gw = co_await service->ensure(data.path(), providers, key(), install.path(), std::nullopt);
    if (!expect_not_ready(gw)) co_return;
    // One start. Under load the daemon may be stopped before its script
    // even ran (and recorded itself); that it is gone either way is what
    // the process table check after the test holds it to.
    const auto started = starts();
    EXPECT_LE(started.size(), 1u);
    const std::uint32_t pid = started.empty() ? 0 : started[0]["pid"].get<std::uint32_t>();
    for (int i = 0; i < 500 && pid != 0 && alive(pid); ++i) co_await sleep_for(std::chrono::milliseconds(20));
    if (pid != 0) {
      EXPECT_FALSE(alive(pid));
    }
  };
  run(scenario(), std::chrono::seconds(60));
}

// The port the daemon is told to use can be taken before it listens (here a
// listener that never answers; in the field often an outgoing connection's
// local port). The real listen error ends the daemon, and the start goes on
// with the same token on another port rather than waiting out the deadline.
TEST_F(Gateway, ADaemonThatCannotListenIsStartedAgainOnAnotherPort) {
  LogCapture logs;
  auto scenario = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor taken(ex, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto taken_port = taken.local_endpoint().port();
    factory::write_state(data.path(), factory::GatewayState{taken_port, std::string(64, 'a'), std::nullopt});
    factory::OpenclawGatewaySettings settings;
    settings.readiness_deadline = std::chrono::minutes(10);
    settings.probe_read_limit = std::chrono::milliseconds(300);
    auto service = std::make_shared<OpenclawGatewayService>(settings);
    auto gw = co_await service->ensure(data.path(), providers, key(), install.path(), std::nullopt);
    EXPECT_TRUE(gw) << (gw ? "" : gw.error().to_string());
    if (!gw) co_return;
    EXPECT_NE((*gw)->port(), taken_port);
    EXPECT_EQ((*gw)->token(), std::string(64, 'a'));
    const auto started = starts();
    EXPECT_EQ(started.size(), 2u);
    if (started.size() == 2) {
      EXPECT_EQ(started[0]["argv"][3], std::to_string(taken_port));
      EXPECT_EQ(started[1]["argv"][3], std::to_string((*gw)->port()));
      EXPECT_FALSE(alive(started[0]["pid"].get<std::uint32_t>()));
    }
    EXPECT_NE(slurp(data.path() / "openclaw-home" / "gateway.log").find("EADDRINUSE"), std::string::npos);
    const json state = json::parse(slurp(data.path() / "openclaw-gateway.json"));
    EXPECT_EQ(state["port"], (*gw)->port());
    const auto retried =
        logs.with_message("openclaw gateway exited before it became ready, starting it on another port");
    EXPECT_EQ(retried.size(), 1u);
    const auto pid = *(*gw)->pid();
    gw->reset();
    service.reset();
    for (int i = 0; i < 500 && alive(pid); ++i) co_await sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(pid));
  };
  run(scenario(), std::chrono::seconds(60));
}

// A daemon that always ends at once is tried a bounded number of times and
// named in the error, without waiting out the readiness deadline.
TEST_F(Gateway, ADaemonThatAlwaysExitsFailsAfterItsAttempts) {
  fs::create_directories(data.path() / "openclaw-home");
  std::ofstream(data.path() / "openclaw-home" / "always-exit") << "";
  auto scenario = [&]() -> asio::awaitable<void> {
    factory::OpenclawGatewaySettings settings;
    settings.readiness_deadline = std::chrono::minutes(10);
    auto service = std::make_shared<OpenclawGatewayService>(settings);
    auto gw = co_await service->ensure(data.path(), providers, key(), install.path(), std::nullopt);
    if (!expect_not_ready(gw)) co_return;
    const auto started = starts();
    EXPECT_EQ(started.size(), 3u);
    std::set<std::string> ports;
    for (const auto& s : started) ports.insert(s["argv"][3].get<std::string>());
    EXPECT_EQ(ports.size(), started.size());
  };
  run(scenario(), std::chrono::seconds(60));
}

TEST_F(Gateway, ResolutionFailuresAndEntryChecks) {
  struct Case {
    std::optional<kalvex::api::ModelSelection> selection;
    fs::path install_dir;
    std::string error;
  };
  const std::vector<Case> cases = {
      {kalvex::api::OtherProviderModel{"nope", {}}, install.path(), "Bad request: Provider 'nope' not found"},
      {kalvex::api::OtherProviderModel{"vantorel", {}}, install.path(),
       "Bad request: Provider 'vantorel' declares no usable model for openclaw"},
      {std::nullopt, fs::path(), "Bad request: openclaw gateway entry missing: node_modules/openclaw/dist/index.js "
                                 "(extension not fully installed?)"},
  };
  for (const auto& c : cases) {
    auto service = std::make_shared<OpenclawGatewayService>();
    auto r = run(service->ensure(data.path(), providers, key(), c.install_dir, c.selection));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_EQ(factory::install_dir_from_env({{"KALVEX_AGENT_INSTALL_DIR", "", std::nullopt}}), fs::path());
  EXPECT_EQ(factory::install_dir_from_env({{"KALVEX_AGENT_INSTALL_DIR", "/x", std::nullopt}}), fs::path("/x"));
}

// A loopback server that answers every connection with `reply`.
struct Answerer {
  asio::ip::tcp::acceptor acceptor;
  std::string reply;
  Answerer(asio::any_io_executor ex, std::string r)
      : acceptor(ex, {asio::ip::make_address_v4("127.0.0.1"), 0}), reply(std::move(r)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  asio::awaitable<void> serve_one() {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    char buf[64];
    co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
  }
};

TEST(GatewayHealth, AnswerMustStartWithHttp) {
  auto scenario = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& [reply, healthy] : std::vector<std::pair<std::string, bool>>{
             {"HTTP/1.0 200 OK\r\n\r\n", true}, {"HTTX/1.0 200", false}, {"HTT", false}}) {
      Answerer a(ex, reply);
      asio::co_spawn(ex, a.serve_one(), asio::detached);
      const bool answered = co_await factory::http_healthy(a.port());
      EXPECT_EQ(answered, healthy) << reply;
    }
    // A port nobody listens on.
    auto free = factory::free_port();
    EXPECT_TRUE(free);
    const bool nobody = co_await factory::http_healthy(*free);
    EXPECT_FALSE(nobody);
  };
  run(scenario());
}

TEST(GatewayFiles, StateConfigAndModels) {
  TempDir dir;
  auto write = [&](const std::string& text) { std::ofstream(dir.path() / "openclaw-gateway.json") << text; };
  struct StateCase {
    std::string text;
    std::optional<factory::GatewayState> expected;
  };
  const std::vector<StateCase> states = {
      {R"({"port": 5, "token": "t", "pid": null})", factory::GatewayState{5, "t", std::nullopt}},
      {R"({"port": 5, "token": "t", "other": 1})", factory::GatewayState{5, "t", std::nullopt}},
      {R"({"port": 5, "token": "t", "pid": 42})", factory::GatewayState{5, "t", 42u}},
      {R"({"port": 5})", std::nullopt},
      {R"({"port": "5", "token": "t"})", std::nullopt},
      {R"({"port": 70000, "token": "t"})", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : states) {
    write(c.text);
    EXPECT_EQ(factory::read_state(dir.path()), c.expected) << c.text;
  }
  factory::write_state(dir.path(), factory::GatewayState{7, "tok", std::nullopt});
  EXPECT_EQ(slurp(dir.path() / "openclaw-gateway.json"), "{\n  \"port\": 7,\n  \"token\": \"tok\",\n  \"pid\": null\n}");

  const fs::path home = dir.path() / "home";
  const factory::provider_selection::ProviderValues wanted{"https://b", "k", "m"};
  EXPECT_TRUE(factory::rewrite_config(home, wanted, "tok"));
  EXPECT_TRUE(factory::config_matches(home, wanted));
  const std::string text = slurp(home / ".openclaw/openclaw.json");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(json::parse(text).dump(), text);  // one line, keys sorted
  std::ofstream(home / ".openclaw/openclaw.json")
      << R"({"models":{"providers":{"kalvex":{"baseUrl":"b","apiKey":"k"}}},"agents":{"defaults":{"model":{"primary":"kalvex/"}}}})";
  EXPECT_EQ(factory::config_state(home), std::nullopt);

  kalvex::db::Provider p;
  for (const auto& [models, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {R"(["", "m2", "m3"])", "m2"}, {"[]", std::nullopt}, {"{}", std::nullopt}, {"[", std::nullopt}}) {
    p.models = models;
    EXPECT_EQ(factory::first_declared_model(p), expected) << models;
  }
}

TEST_F(Gateway, AdoptedDaemonIsSignalledOnlyWhenItIsStillTheGateway) {
  // A state file naming a port where something else answers HTTP and the pid
  // of an unrelated process: adoption happens, but releasing it must not
  // kill that process.
  auto scenario = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    kalvexcore_runtime::spawn::Builder sleeper("sleep");
    sleeper.arg("30");
    auto other = std::move(sleeper).spawn(ex);
    EXPECT_TRUE(other);
    if (!other) co_return;
    const auto pid = static_cast<std::uint32_t>(other->pid());
    Answerer a(ex, "HTTP/1.0 200 OK\r\n\r\n");
    asio::co_spawn(ex, a.serve_one(), asio::detached);
    asio::co_spawn(ex, a.serve_one(), asio::detached);
    factory::write_state(data.path(), factory::GatewayState{a.port(), "tok", pid});
    {
      auto service = std::make_shared<OpenclawGatewayService>();
      auto adopted = co_await service->ensure(data.path(), providers, key(), install.path(), std::nullopt);
      EXPECT_TRUE(adopted);
    }
    EXPECT_TRUE(alive(pid));
    other->kill_tree();
    co_await other->wait();
  };
  run(scenario());
}

// ---- command resolution (it shares the managed Node.js set-up)

class RecordingBus final : public kalvex::realtime::EventBroadcaster {
 public:
  void broadcast(kalvex::realtime::WebSocketMessage message) override {
    std::lock_guard lock(mu);
    messages.push_back(std::move(message));
  }
  std::mutex mu;
  std::vector<kalvex::realtime::WebSocketMessage> messages;
};

kalvex::api::AgentMetadata command_agent(kalvex::api::AgentSource source, std::optional<std::string> backend,
                                         std::optional<std::string> command) {
  kalvex::api::AgentMetadata a;
  a.id = "a1";
  a.name = "Agent X";
  a.agent_source = source;
  a.backend = std::move(backend);
  a.command = std::move(command);
  return a;
}

TEST(CommandResolution, FailuresNameTheAgent) {
  provide_managed_node();
  using kalvex::api::AgentSource;
  auto missing_cli = command_agent(AgentSource::Builtin, "claude", std::nullopt);
  missing_cli.agent_source_info.binary_name = "kalvex-no-such-cli";
  auto too_new = command_agent(AgentSource::Custom, "x", "/usr/bin/node");
  too_new.agent_source_info.node_runtime = " >=999 ";
  auto invalid = command_agent(AgentSource::Custom, "x", "/usr/bin/node");
  invalid.agent_source_info.node_runtime = "not a range";
  struct Case {
    kalvex::api::AgentMetadata agent;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {missing_cli, "Bad request: Engine 'Agent X' requires `kalvex-no-such-cli` to be installed and available on PATH"},
      {command_agent(AgentSource::Custom, "claude", std::nullopt), "Bad request: Agent 'Agent X' has no spawn command configured"},
      {command_agent(AgentSource::Custom, "x", ""), "Bad request: Agent 'Agent X' has no spawn command configured"},
      {command_agent(AgentSource::Custom, "x", "kalvex-not-on-path"), "Bad request: Agent 'Agent X' CLI unavailable: "},
      {too_new, "Bad request: Engine 'Agent X' requires node >=999, but the bundled runtime is "},
      {invalid, "Bad request: Engine 'Agent X' declares an invalid node runtime: "},
  };
  for (const auto& c : cases) {
    auto r = run(factory::resolve_agent_command_spec(c.agent, "c1", "/w", nullptr));
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_EQ(r.error().to_string().rfind(c.prefix, 0), 0u) << r.error().to_string();
  }
}

TEST(CommandResolution, ManagedBridgeUnavailableOfflineReportsProgress) {
  provide_managed_node();
  namespace mr = kalvexcore_runtime::managed_resources;
  const auto mode = mr::managed_resources_mode();
  mr::set_managed_resources_mode(mr::ManagedResourcesMode::Bundled);  // nothing may be downloaded
  auto bus = std::make_shared<RecordingBus>();
  auto codex = command_agent(kalvex::api::AgentSource::Builtin, "codex", std::nullopt);
  auto r = run(factory::resolve_agent_command_spec(codex, "conv-9", "/w", bus));
  mr::set_managed_resources_mode(mode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("Bad request: Agent 'Agent X' CLI unavailable: ", 0), 0u) << r.error().to_string();
  std::lock_guard lock(bus->mu);
  ASSERT_FALSE(bus->messages.empty());
  for (const auto& m : bus->messages) {
    EXPECT_EQ(m.name, "runtime.statusChanged");
    EXPECT_EQ(m.data["scope"], (json{{"id", "conv-9"}, {"kind", "conversation"}}));
  }
  EXPECT_EQ(bus->messages.back().data["resource"], "acp_tool");
  EXPECT_EQ(bus->messages.back().data["resource_id"], "codex-acp");
  EXPECT_EQ(bus->messages.back().data["phase"], "failed");
}

TEST(CommandResolution, ConfiguredCommandsAndNodeRouting) {
  provide_managed_node();
  TempDir dir;
  const fs::path pkg = dir.path() / "engine";
  fs::create_directories(pkg / "node" / "bin");
  std::ofstream(pkg / "node" / "bin" / "node") << "";
  fs::create_directories(pkg / "bin");
  const fs::path launcher = pkg / "bin" / "run";
  std::ofstream(launcher) << "#!/bin/sh\n";
  fs::permissions(launcher, fs::perms::owner_all);

  auto bundled = command_agent(kalvex::api::AgentSource::Custom, "x", launcher.string());
  bundled.args = {"--acp"};
  bundled.env = {{"A", "1", std::nullopt}};
  auto spec = run(factory::resolve_agent_command_spec(bundled, "c1", "/w", nullptr));
  ASSERT_TRUE(spec) << spec.error().to_string();
  EXPECT_EQ(spec->program, launcher.string());
  EXPECT_EQ(spec->args, std::vector<std::string>{"--acp"});
  EXPECT_EQ(spec->cwd, "/w");
  ASSERT_EQ(spec->env.size(), 2u);
  EXPECT_EQ(spec->env[1].name, "PATH");
  EXPECT_EQ(spec->env[1].value.rfind((pkg / "node" / "bin").string(), 0), 0u);

  // The agent's own PATH is never routed; a declared runtime adds one more.
  bundled.env.push_back({"PATH", "/own", std::nullopt});
  spec = run(factory::resolve_agent_command_spec(bundled, "c1", "/w", nullptr));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->env.back(), (EnvVar{"PATH", "/own"}));
  bundled.agent_source_info.node_runtime = ">=1 <999";
  spec = run(factory::resolve_agent_command_spec(bundled, "c1", "/w", nullptr));
  ASSERT_TRUE(spec) << spec.error().to_string();
  EXPECT_EQ(spec->env.size(), 3u);
  EXPECT_EQ(spec->env.back().name, "PATH");
  EXPECT_NE(spec->env.back().value, "/own");

  auto stdio = run(factory::ensure_stdio_launch("/bin/echo", {"x"}, {{"K", "v"}}));
  ASSERT_TRUE(stdio);
  EXPECT_EQ(stdio->command, "/bin/echo");
  EXPECT_EQ(stdio->args, std::vector<std::string>{"x"});
  EXPECT_EQ(stdio->env.front().name, "K");
}

}  // namespace
}  // namespace agent_test
