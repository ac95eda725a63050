// Lifecycle hooks as real child processes, and the registry over real
// extension folders, state files and hook scripts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/prctl.h>
#include <unistd.h>

#include <mutex>

#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-extension/lifecycle.hpp"
#include "kalvexcore-extension/registry.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "support.hpp"
#include "support/process_table.hpp"

namespace kalvexcore_extension::testing {
namespace {

namespace asio = boost::asio;
using kalvex::testkit::run_coroutine;

void put_file(const fs::path& p, std::string_view text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Every message published, in order.
class RecordingBroadcaster final : public kalvex::realtime::EventBroadcaster {
 public:
  void broadcast(kalvex::realtime::WebSocketMessage message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
  }
  // "<event name> <extension or name>[ <event kind | enabled>]"
  std::vector<std::string> summary() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : messages_) {
      const json data = m.payload();
      if (m.name == "extensions.lifecycle") {
        out.push_back(m.name + " " + data["extension_name"].get<std::string>() + " " + data["event"].get<std::string>());
      } else {
        out.push_back(m.name + " " + data["name"].get<std::string>() + " " + (data["enabled"].get<bool>() ? "true" : "false"));
      }
    }
    return out;
  }
  std::vector<kalvex::realtime::WebSocketMessage> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    messages_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<kalvex::realtime::WebSocketMessage> messages_;
};

// A scratch data directory whose extensions' hooks append "<name> <hook>"
// lines to one log file.
class HookWorld {
 public:
  HookWorld() { fs::create_directories(root()); }
  fs::path root() const { return tmp_.path() / "extensions"; }
  fs::path hook_log() const { return tmp_.path() / "hooks.log"; }
  fs::path state_file() const { return tmp_.path() / "extension-states.json"; }

  // An extension with all four hooks unless `hooks` is false; `extra` adds
  // manifest members.
  fs::path add(std::string_view name, std::string_view version = "1.0.0", std::string_view extra = "",
               bool hooks = true) {
    const fs::path dir = root() / name;
    std::string manifest = R"({"name":")" + std::string(name) + R"(","version":")" + std::string(version) + "\"";
    if (hooks) {
      manifest += R"(,"lifecycle":{"onInstall":"hooks/install.sh","onActivate":"hooks/activate.sh",)"
                  R"("onDeactivate":"hooks/deactivate.sh","onUninstall":"hooks/uninstall.sh"})";
      for (const char* hook : {"install", "activate", "deactivate", "uninstall"}) {
        put_file(dir / "hooks" / (std::string(hook) + ".sh"),
                 "#!/bin/sh\necho \"" + std::string(name) + " " + hook + "\" >> '" + hook_log().string() + "'\n", true);
      }
    }
    manifest += std::string(extra) + "}";
    put_file(dir / "corlin-extension.json", manifest);
    return dir;
  }

  std::vector<std::string> hook_lines() const {
    std::vector<std::string> out;
    std::ifstream in(hook_log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void clear_hooks() const { fs::remove(hook_log()); }

  std::vector<ScanPath> roots() const { return {{root(), ExtensionSource::Local}}; }

 private:
  TempDir tmp_;
};

// Made inside the test's coroutine: the store's writer runs on the test's
// context and ends when the store is dropped with it.
struct RegistryUnderTest {
  std::shared_ptr<RecordingBroadcaster> bus;
  std::shared_ptr<ExtensionStateStore> store;
  std::optional<ExtensionRegistry> registry;

  RegistryUnderTest(const HookWorld& world, std::shared_ptr<RecordingBroadcaster> b) : bus(std::move(b)) {
    store = ExtensionStateStore::create(world.state_file(), {std::chrono::milliseconds(20)});
    registry.emplace(store, bus, "1.2.0");
  }
};

std::vector<std::string> summary_names(const std::vector<ExtensionSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name + (s.enabled ? "" : " (off)"));
  return out;
}

// ---- lifecycle hooks

TEST(LifecycleHook, PathsAndNames) {
  LifecycleHooks hooks;
  hooks.on_install = "";
  hooks.on_activate = "a.sh";
  EXPECT_FALSE(lifecycle::resolve_hook_path(hooks, LifecycleHook::Install));
  EXPECT_FALSE(lifecycle::resolve_hook_path(hooks, LifecycleHook::Deactivate));
  EXPECT_EQ(lifecycle::resolve_hook_path(hooks, LifecycleHook::Activate), "a.sh");
  EXPECT_EQ(lifecycle::hook_name(LifecycleHook::Uninstall), "onUninstall");
  const HookLimits limits;
  EXPECT_EQ(limits.of(LifecycleHook::Install).count(), 120);
  EXPECT_EQ(limits.of(LifecycleHook::Uninstall).count(), 60);
  EXPECT_EQ(limits.of(LifecycleHook::Activate).count(), 30);
  EXPECT_EQ(limits.of(LifecycleHook::Deactivate).count(), 30);
}

TEST(LifecycleHook, OutcomesOfRealScripts) {
  TempDir tmp;
  const auto dir = tmp.path() / "ext";
  put_file(dir / "ok.sh",
           "#!/bin/sh\nhead -c 3000000 /dev/zero\necho \"$(pwd) $KALVEX_AGENT_INSTALL_DIR ${JWT_SECRET:-unset}\" > out.txt\n",
           true);
  put_file(dir / "three.sh", "#!/bin/sh\necho oops >&2\nexit 3\n", true);
  put_file(dir / "signal.sh", "#!/bin/sh\nkill -9 $$\n", true);
  put_file(dir / "not-executable.sh", "#!/bin/sh\nexit 0\n");
  kalvex::testkit::ScopedEnv secret("JWT_SECRET", "s3cr3t");
  LogCapture logs;
  run_coroutine([&]() -> asio::awaitable<void> {
    auto ok = co_await lifecycle::execute_hook("demo", dir.string(), "ok.sh", LifecycleHook::Activate);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().to_string());
    EXPECT_EQ(read_text_file(dir / "out.txt"), dir.string() + " " + dir.string() + " unset\n");

    auto three = co_await lifecycle::execute_hook("demo", dir.string(), "three.sh", LifecycleHook::Install);
    EXPECT_FALSE(three);
    if (!three) {
      EXPECT_EQ(three.error().to_string(), "Lifecycle hook 'onInstall' failed for extension 'demo': exit code 3: oops");
    }
    auto exited = logs.find("lifecycle hook exited with error");
    EXPECT_TRUE(exited);
    if (exited) {
      EXPECT_EQ(exited->fields["exit_code"], "3");
      EXPECT_EQ(exited->fields["stderr"], "oops\n");
    }
    logs.clear();

    auto killed = co_await lifecycle::execute_hook("demo", dir.string(), "signal.sh", LifecycleHook::Activate);
    EXPECT_FALSE(killed);
    auto signalled = logs.find("lifecycle hook exited with error");
    EXPECT_TRUE(signalled && signalled->fields["exit_code"] == "signal");

    auto missing = co_await lifecycle::execute_hook("demo", dir.string(), "nope.sh", LifecycleHook::Activate);
    EXPECT_FALSE(missing);
    if (!missing) {
      EXPECT_EQ(missing.error().kind(), ExtensionError::Kind::HookScriptNotFound);
      EXPECT_EQ(missing.error().to_string(), "Lifecycle hook script not found: " + (dir / "nope.sh").string());
    }
    EXPECT_TRUE(logs.contains("lifecycle hook script not found, skipping"));

    auto refused = co_await lifecycle::execute_hook("demo", dir.string(), "not-executable.sh", LifecycleHook::Activate);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), ExtensionError::Kind::HookFailed);
    }
    EXPECT_TRUE(logs.contains("lifecycle hook I/O error"));
  }());
}

TEST(LifecycleHook, TimeLimitKillsTheWholeGroup) {
  kalvex_test::become_subreaper();
  TempDir tmp;
  const auto dir = tmp.path() / "ext";
  // A grandchild in the background and the script itself both outlive the
  // limit unless the group is killed.
  put_file(dir / "slow.sh", "#!/bin/sh\nsleep 60 &\nsleep 60\n", true);
  HookLimits limits;
  limits.activate = std::chrono::seconds(1);
  LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  run_coroutine([&]() -> asio::awaitable<void> {
    auto slow = co_await lifecycle::execute_hook("demo", dir.string(), "slow.sh", LifecycleHook::Activate, limits);
    EXPECT_FALSE(slow);
    if (!slow) {
      EXPECT_EQ(slow.error().to_string(), "Lifecycle hook 'onActivate' timed out after 1s for extension 'demo'");
    }
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  auto timed_out = logs.find("lifecycle hook timed out");
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->fields["timeout_secs"], 1);
  const auto left = kalvex_test::settle_descendants();
  EXPECT_TRUE(left.empty()) << kalvex_test::describe(left);
}

// ---- registry

TEST(Registry, FirstStartRestartAndVersionBump) {
  HookWorld world;
  world.add("demo");
  world.add("plain", "1.0.0", R"(,"contributes":{"skills":[{"name":"s","path":"skills/s"}]})", false);
  fs::create_directories(world.root() / "plain" / "skills" / "s");
  {
    auto bus = std::make_shared<RecordingBroadcaster>();
    run_coroutine([&]() -> asio::awaitable<void> {
      RegistryUnderTest t(world, bus);
      auto ok = co_await t.registry->initialize_with_scan_paths(world.roots());
      EXPECT_TRUE(ok);
      auto list = co_await t.registry->get_loaded_extensions();
      EXPECT_EQ(summary_names(list), (std::vector<std::string>{"demo", "plain"}));
      auto demo = co_await t.registry->get_extension_by_name("demo");
      EXPECT_TRUE(demo && demo->state.installed_at && demo->state.installed_at == demo->state.activated_at);
      EXPECT_FALSE(co_await t.registry->get_extension_by_name("Demo"));
      auto skills = co_await t.registry->get_skills();
      EXPECT_EQ(skills.size(), 1u);
      co_await t.store->flush();
    }());
    EXPECT_EQ(world.hook_lines(), (std::vector<std::string>{"demo install", "demo activate"}));
    EXPECT_EQ(bus->summary(), (std::vector<std::string>{"extensions.lifecycle demo EXTENSION_ACTIVATED",
                                                           "extensions.lifecycle plain EXTENSION_ACTIVATED"}));
    EXPECT_EQ(read_text_file(world.state_file()),
              state::states_file_text({{"demo", {"demo", true, 0, {}, "1.0.0"}}, {"plain", {"plain", true, 0, {}, "1.0.0"}}}));
  }
  world.clear_hooks();
  {
    auto bus = std::make_shared<RecordingBroadcaster>();
    run_coroutine([&]() -> asio::awaitable<void> {
      RegistryUnderTest t(world, bus);
      EXPECT_TRUE(co_await t.registry->initialize_with_scan_paths(world.roots()));
      auto demo = co_await t.registry->get_extension_by_name("demo");
      // A restart keeps the install mark (as time 0) and activates again.
      EXPECT_TRUE(demo && demo->state.installed_at == 0 && demo->state.activated_at > 0);
    }());
    EXPECT_EQ(world.hook_lines(), (std::vector<std::string>{"demo activate"}));
  }
  world.clear_hooks();
  world.add("demo", "1.1.0");
  {
    auto bus = std::make_shared<RecordingBroadcaster>();
    run_coroutine([&]() -> asio::awaitable<void> {
      RegistryUnderTest t(world, bus);
      EXPECT_TRUE(co_await t.registry->initialize_with_scan_paths(world.roots()));
      co_await t.store->flush();
    }());
    EXPECT_EQ(world.hook_lines(), (std::vector<std::string>{"demo install", "demo activate"}));
    EXPECT_NE(read_text_file(world.state_file()).find("\"lastVersion\": \"1.1.0\""), std::string::npos);
  }
}

TEST(Registry, DisabledInStateFileAndDependencyOrder) {
  HookWorld world;
  world.add("zeta", "1.0.0", R"(,"dependencies":{"base":"^1.0.0"})");
  world.add("base");
  world.add("cyc-a", "1.0.0", R"(,"dependencies":{"cyc-b":"*"})");
  world.add("cyc-b", "1.0.0", R"(,"dependencies":{"cyc-a":"*"})");
  world.add("off", "1.0.0", R"(,"contributes":{"mcpServers":[{"id":"m","name":"m","command":"x"}]})");
  put_file(world.state_file(),
           R"({"version":1,"extensions":{"off":{"enabled":false,"installed":true,"lastVersion":"1.0.0"},"gone":{"enabled":true}}})");
  auto bus = std::make_shared<RecordingBroadcaster>();
  LogCapture logs;
  run_coroutine([&]() -> asio::awaitable<void> {
    RegistryUnderTest t(world, bus);
    EXPECT_TRUE(co_await t.registry->initialize_with_scan_paths(world.roots()));
    auto list = co_await t.registry->get_loaded_extensions();
    const auto names = summary_names(list);
    // base before zeta; the extensions the order leaves out follow by name.
    auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(pos("base"), pos("zeta"));
    EXPECT_NE(pos("off (off)"), static_cast<long>(names.size()));
    EXPECT_EQ(names.size(), 5u);
    auto servers = co_await t.registry->get_mcp_servers();
    EXPECT_TRUE(servers.empty());
    co_await t.store->flush();
  }());
  const auto lines = world.hook_lines();
  auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(at("base activate"), at("zeta install"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("off"); }), 0);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("cyc-"); }), 4);
  auto issues = logs.find("dependency validation found issues");
  ASSERT_TRUE(issues);
  EXPECT_GE(issues->fields["issues"].get<int>(), 1);
  for (const auto& line : bus->summary()) EXPECT_EQ(line.find(" off "), std::string::npos) << line;
  // The vanished "gone" drops out of the file.
  EXPECT_EQ(read_text_file(world.state_file()).find("\"gone\""), std::string::npos);
}

TEST(Registry, UnreadableStateFileLeavesItEmptyAndUntouched) {
  HookWorld world;
  world.add("demo");
  const std::string text = R"({"version":2,"extensions":{"demo":{"enabled":false}}})";
  put_file(world.state_file(), text);
  auto bus = std::make_shared<RecordingBroadcaster>();
  run_coroutine([&]() -> asio::awaitable<void> {
    RegistryUnderTest t(world, bus);
    auto failed = co_await t.registry->initialize_with_scan_paths(world.roots());
    EXPECT_FALSE(failed);
    if (!failed) {
      EXPECT_EQ(failed.error().kind(), ExtensionError::Kind::StatePersistence);
    }
    EXPECT_TRUE((co_await t.registry->get_loaded_extensions()).empty());
    EXPECT_EQ(co_await t.registry->enable_extension("demo"), std::unexpected(ExtensionError::extension_not_found("demo")));
    // No scan paths were kept: a reload loads nothing and still reports.
    co_await t.registry->hot_reload();
    EXPECT_TRUE((co_await t.registry->get_loaded_extensions()).empty());
    co_await t.store->flush();
  }());
  EXPECT_TRUE(world.hook_lines().empty());
  EXPECT_EQ(bus->summary(), (std::vector<std::string>{"extensions.lifecycle registry REGISTRY_RELOADED"}));
  EXPECT_EQ(read_text_file(world.state_file()), text);
}

TEST(Registry, HotReloadWithNewBumpedAndDeletedFolders) {
  HookWorld world;
  world.add("keep");
  world.add("bump");
  world.add("gone");
  world.add("off");
  put_file(world.state_file(), R"({"version":1,"extensions":{"off":{"enabled":false}}})");
  auto bus = std::make_shared<RecordingBroadcaster>();
  LogCapture logs;
  run_coroutine([&]() -> asio::awaitable<void> {
    RegistryUnderTest t(world, bus);
    EXPECT_TRUE(co_await t.registry->initialize_with_scan_paths(world.roots()));
    world.clear_hooks();
    bus->clear();
    world.add("bump", "2.0.0");
    world.add("fresh");
    fs::remove_all(world.root() / "gone");
    co_await t.registry->hot_reload();
    auto list = co_await t.registry->get_loaded_extensions();
    EXPECT_EQ(summary_names(list), (std::vector<std::string>{"bump", "fresh", "keep", "off (off)"}));
    auto all = co_await t.store->get_all();
    EXPECT_FALSE(all.contains("gone"));
    EXPECT_EQ(all.at("bump").last_version, "2.0.0");
  }());
  EXPECT_EQ(world.hook_lines(),
            (std::vector<std::string>{"bump deactivate", "keep deactivate", "bump install", "bump activate",
                                      "fresh install", "fresh activate", "keep activate"}));
  EXPECT_TRUE(logs.contains("onDeactivate hook failed during hot reload"));
  EXPECT_EQ(bus->summary(), (std::vector<std::string>{"extensions.lifecycle bump EXTENSION_ACTIVATED",
                                                         "extensions.lifecycle fresh EXTENSION_ACTIVATED",
                                                         "extensions.lifecycle keep EXTENSION_ACTIVATED",
                                                         "extensions.lifecycle registry REGISTRY_RELOADED"}));
}

TEST(Registry, EnableAndDisable) {
  HookWorld world;
  world.add("demo", "1.0.0", R"(,"contributes":{"mcpServers":[{"id":"m","name":"m","command":"x"}]})");
  auto bus = std::make_shared<RecordingBroadcaster>();
  LogCapture logs;
  run_coroutine([&]() -> asio::awaitable<void> {
    RegistryUnderTest t(world, bus);
    EXPECT_TRUE(co_await t.registry->initialize_with_scan_paths(world.roots()));
    world.clear_hooks();
    bus->clear();
    EXPECT_TRUE(co_await t.registry->enable_extension("demo"));  // already on: nothing
    EXPECT_TRUE(bus->summary().empty());
    EXPECT_TRUE(logs.contains("extension already enabled"));
    EXPECT_TRUE(co_await t.registry->disable_extension("demo", "testing"));
    EXPECT_TRUE((co_await t.registry->get_mcp_servers()).empty());
    auto off = logs.find("extension disabled");
    EXPECT_TRUE(off && off->fields["reason"] == "testing");
    EXPECT_TRUE(co_await t.registry->disable_extension("demo"));
    EXPECT_TRUE(logs.contains("extension already disabled"));
    auto all = co_await t.store->get_all();
    EXPECT_FALSE(all.at("demo").enabled);
    EXPECT_TRUE(co_await t.registry->enable_extension("demo"));
    EXPECT_EQ((co_await t.registry->get_mcp_servers()).size(), 1u);
    EXPECT_FALSE(co_await t.registry->enable_extension("DEMO"));
    co_await t.store->flush();
  }());
  EXPECT_TRUE(world.hook_lines().empty());  // enable and disable run no hook
  EXPECT_EQ(bus->summary(), (std::vector<std::string>{"extensions.state-changed demo false",
                                                         "extensions.state-changed demo true"}));
  const auto msgs = bus->messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].payload(), json::parse(R"({"name":"demo","enabled":false})"));
  EXPECT_NE(read_text_file(world.state_file()).find("\"enabled\": true"), std::string::npos);
}

asio::awaitable<void> toggle_extension(ExtensionRegistry r, bool on, std::shared_ptr<std::atomic<int>> done) {
  if (on) {
    (void)co_await r.enable_extension("demo");
  } else {
    (void)co_await r.disable_extension("demo");
  }
  done->fetch_add(1);
}

asio::awaitable<void> reload_extensions(ExtensionRegistry r, std::shared_ptr<std::atomic<int>> done) {
  co_await r.hot_reload();
  done->fetch_add(1);
}

TEST(Registry, ConcurrentChangesKeepTheLastOne) {
  HookWorld world;
  world.add("demo", "1.0.0", "", false);
  auto bus = std::make_shared<RecordingBroadcaster>();
  LogCapture logs;
  std::optional<bool> registry_state;
  std::optional<bool> store_state;
  run_coroutine(
      [&]() -> asio::awaitable<void> {
        RegistryUnderTest t(world, bus);
        EXPECT_TRUE(co_await t.registry->initialize_with_scan_paths(world.roots()));
        const auto ex = co_await asio::this_coro::executor;
        auto done = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 20; ++i) {
          asio::co_spawn(ex, toggle_extension(*t.registry, i % 3 != 0, done), asio::detached);
          if (i % 7 == 0) asio::co_spawn(ex, reload_extensions(*t.registry, done), asio::detached);
        }
        asio::steady_timer timer(ex);
        while (done->load() < 23) {
          timer.expires_after(std::chrono::milliseconds(10));
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_await t.store->flush();
        auto demo = co_await t.registry->get_extension_by_name("demo");
        if (demo) registry_state = demo->state.enabled;
        auto all = co_await t.store->get_all();
        store_state = all.at("demo").enabled;
      }(),
      {.threads = 4});
  // The change applied last (every change logs one of these lines, in the
  // order the registry applied them).
  std::optional<bool> last;
  for (const auto& e : logs.events()) {
    if (e.message == "extension enabled" || e.message == "extension already enabled") last = true;
    if (e.message == "extension disabled" || e.message == "extension already disabled") last = false;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(registry_state, last);
  EXPECT_EQ(store_state, last);
  auto back = state::load_states_from_file(world.state_file());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("demo").enabled, *last);
}

}  // namespace
}  // namespace kalvexcore_extension::testing
