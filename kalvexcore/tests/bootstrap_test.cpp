// In-process tests of the start-up and run sequences with the parts that
// other modules provide played by fakes: the bind policy over scripted bind
// outcomes, the stale-entry removal, the parent watch, and the run's order
// from router assembly to the last shutdown line.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore-runtime/cache.hpp"
#include "kalvexcore/data_layer.hpp"
#include "kalvexcore/listener.hpp"
#include "kalvexcore/port_policy.hpp"
#include "kalvexcore/server.hpp"
#include "listening_socket.hpp"
#include "program_support.hpp"

namespace kalvex::app {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using testing::TempDir;

using LogCapture = kalvex::testkit::LogCapture;

// Runs a coroutine to completion on a multi-thread context of its own.
// The context outlives the runner, as the program's runtime outlives its
// run: blocking work a run started (the background runtime preparation) may
// still hand its completion to it after the test has ended.
class Runner {
 public:
  Runner() : io_(kept_context()), threads_(io_, 2) {}
  // What is left on the context belongs to the ended test: dropped.
  ~Runner() { threads_.stop(); }
  template <class T>
  T run(net::awaitable<T> a) {
    return kalvex::testkit::run_coroutine_on(io_.get_executor(), std::move(a));
  }
  template <class T>
  kalvex::testkit::RemoteCoroutine<T> start(net::awaitable<T> a) {
    return kalvex::testkit::RemoteCoroutine<T>(io_.get_executor(), std::move(a));
  }
  net::any_io_executor executor() { return io_.get_executor(); }

 private:
  static net::io_context& kept_context() {
    static std::mutex mu;
    static auto* kept = new std::vector<std::unique_ptr<net::io_context>>;
    std::lock_guard lock(mu);
    return *kept->emplace_back(std::make_unique<net::io_context>());
  }

  net::io_context& io_;
  kalvex::testkit::ContextThreads threads_;
};

AppConfig config_with_port(std::uint16_t port) {
  AppConfig c;
  c.host = "127.0.0.1";
  c.port = port;
  return c;
}

// A bind that "succeeds" with the next scripted port, counting its calls.
BindAttempt scripted(std::vector<std::uint16_t> ports, int* calls) {
  auto queue = std::make_shared<std::vector<std::uint16_t>>(std::move(ports));
  return [queue, calls](const net::ip::address& ip, std::uint16_t) -> std::expected<BoundListener, std::string> {
    ++*calls;
    const std::uint16_t p = queue->size() > 1 ? queue->front() : queue->back();
    if (queue->size() > 1) queue->erase(queue->begin());
    return BoundListener{nullptr, net::ip::tcp::endpoint(ip, p)};
  };
}

TEST(BindHttpListener, SystemChosenForbiddenPortsAreGivenBackAndAskedAgain) {
  Runner runner;
  LogCapture logs;
  int calls = 0;
  auto config = config_with_port(0);
  auto bound = runner.run(bind_http_listener(config, scripted({6666, 10080, 40123}, &calls)));
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(config.port, 40123);
  EXPECT_EQ(bound->local.port(), 40123);
  std::vector<std::pair<json, json>> skipped;
  for (const auto& r : logs.events()) {
    if (r.message == "startup: skipped Fetch-forbidden dynamic backend port") {
      EXPECT_EQ(r.level, log::Level::warn);
      skipped.emplace_back(r.fields["port"], r.fields["attempt"]);
    }
  }
  EXPECT_EQ(skipped, (std::vector<std::pair<json, json>>{{6666, 1}, {10080, 2}}));
  EXPECT_EQ(logs.find("startup: socket bind completed")->fields["address"], "127.0.0.1:40123");
  EXPECT_EQ(logs.find("startup: socket bind started")->fields["address"], "127.0.0.1:0");

  // Fifty forbidden ports in a row give up.
  calls = 0;
  auto again = config_with_port(0);
  auto failed = runner.run(bind_http_listener(again, scripted({6000}, &calls)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(calls, 50);
  EXPECT_EQ(failed.error().stderr_line(),
            "BOOTSTRAP_BIND_FAILED stage=bind.dynamic_port: failed to bind HTTP listener");
  EXPECT_EQ(exit_status(failed.error().code()), 3);
  EXPECT_FALSE(failed.error().source().has_value());
}

TEST(BindHttpListener, ConfiguredPortsAreCheckedFirstAndTriedOnce) {
  Runner runner;
  int calls = 0;
  // On the list: refused before any bind.
  auto forbidden = config_with_port(6000);
  auto refused = runner.run(bind_http_listener(forbidden, scripted({6000}, &calls)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(refused.error().stderr_line(),
            "BOOTSTRAP_CONFIG_INVALID stage=config.port port=6000: invalid startup configuration");

  // A configured port is taken as bound, even one a dynamic bind would skip
  // (only system-chosen ports are re-checked).
  auto fixed = config_with_port(4190);
  EXPECT_TRUE(runner.run(bind_http_listener(fixed, scripted({4190}, &calls))).has_value());
  EXPECT_EQ(calls, 1);

  // A failing bind is not retried and carries the system's text.
  calls = 0;
  auto busy = config_with_port(25808);
  BindAttempt fail = [&calls](const net::ip::address&, std::uint16_t) -> std::expected<BoundListener, std::string> {
    ++calls;
    return std::unexpected("Address already in use");
  };
  auto failed = runner.run(bind_http_listener(busy, fail));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(failed.error().stderr_line(),
            "BOOTSTRAP_BIND_FAILED stage=bind.listener address=127.0.0.1_25808: failed to bind HTTP listener");
  EXPECT_EQ(failed.error().source(), "Address already in use");
  EXPECT_EQ(busy.port, 25808);
}

TEST(BindHttpListener, HostsResolveToAddresses) {
  EXPECT_EQ(resolve_bind_host("127.0.0.1").value(), (std::vector{net::ip::make_address("127.0.0.1")}));
  EXPECT_EQ(resolve_bind_host("[::1]").value(), (std::vector{net::ip::make_address("::1")}));
  const auto local = resolve_bind_host("localhost");
  ASSERT_TRUE(local.has_value());
  EXPECT_NE(std::find(local->begin(), local->end(), net::ip::make_address("127.0.0.1")), local->end());
  EXPECT_FALSE(resolve_bind_host("").has_value());

  // The real bind reports the bound port and refuses a taken one.
  Runner runner;
  auto attempt = http_bind_attempt(runner.executor());
  auto first = attempt(net::ip::make_address("127.0.0.1"), 0);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_NE(first->local.port(), 0);
  auto second = attempt(net::ip::make_address("127.0.0.1"), first->local.port());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("Address already in use"), std::string::npos) << second.error();
}

// An IPv6 host is written with brackets in the log address and without
// them in the announcement.
TEST(BindHttpListener, Ipv6AddressesInTheLogAndTheAnnouncement) {
  Runner runner;
  auto attempt = http_bind_attempt(runner.executor());
  auto probe = attempt(net::ip::make_address("::1"), 0);
  if (!probe) GTEST_SKIP() << "no IPv6 loopback on this machine";
  probe->server.reset();
  LogCapture logs;
  AppConfig config = config_with_port(0);
  config.host = "::1";
  auto bound = runner.run(bind_http_listener(config, attempt));
  ASSERT_TRUE(bound.has_value());
  const auto port = std::to_string(bound->local.port());
  EXPECT_EQ(logs.find("startup: socket bind started")->fields["address"], "::1:0");
  EXPECT_EQ(logs.find("startup: socket bind completed")->fields["address"], "[::1]:" + port);
  EXPECT_EQ(listening_line(bound->local.address(), bound->local.port()),
            "KALVEXCORE_LISTENING {\"host\":\"::1\",\"port\":" + port + "}\n");
}

TEST(StaleEntries, RemovalNeverLeavesTheDirectory) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto outside = dir.path() / "outside";
  fs::create_directories(outside / "sub");
  std::ofstream(outside / "sub" / "f") << "keep";
  fs::create_directories(data / "tmp" / "a" / "b");
  std::ofstream(data / "tmp" / "a" / "b" / "f") << "x";
  fs::create_directory_symlink(outside, data / "tmp" / "a" / "to-outside");
  fs::create_symlink(outside / "sub" / "f", data / "tmp" / "file-link");
  fs::create_directory_symlink(outside / "sub", data / "agent-skills");  // the entry itself is a link
  std::ofstream(data / "builtin-skills-view") << "a plain file";

  remove_stale_data_dir_entries(data);
  for (const char* name : {"tmp", "agent-skills", "builtin-skills-view"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / name))) << name;
  }
  EXPECT_EQ(testing::read_file(outside / "sub" / "f"), "keep");

  // Missing entries and a missing directory are not errors.
  EXPECT_FALSE(remove_entry_no_follow(data, "tmp"));
  EXPECT_FALSE(remove_entry_no_follow(dir.path() / "absent", "tmp"));
}

TEST(ParentWatch, CompletesOnlyWhenTheParentIsSomeoneElse) {
  using namespace net::experimental::awaitable_operators;
  Runner runner;
  auto race = [](ParentWatch watch) -> net::awaitable<std::size_t> {
    net::steady_timer timer(co_await net::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(80));
    auto first = co_await kalvex::serialized(watch() || timer.async_wait(net::use_awaitable));
    co_return first.index();
  };
  // Our own parent is alive: several checks pass without completing.
  EXPECT_EQ(
      runner.run(race(wait_for_parent_exit(static_cast<std::uint32_t>(::getppid()), std::chrono::milliseconds(10)))),
      1u);
  // Any other pid is not our parent: the first check completes.
  EXPECT_EQ(runner.run(race(wait_for_parent_exit(static_cast<std::uint32_t>(::getpid())))), 0u);
}

// Every seam filled by a fake that records what the run asks of it.
class FakeApp final : public ServerApplication {
 public:
  explicit FakeApp(db::Database db) : db_(std::move(db)) {}
  const db::Database& database() const override { return db_; }

  std::optional<std::expected<bool, std::string>> users = std::expected<bool, std::string>(false);
  std::optional<RouterBuildError> router_failure;
  std::atomic<bool> router_built{false};
  std::shared_ptr<ShutdownSignal> stop_flag;
  std::shared_ptr<ShutdownSignal> leave = std::make_shared<ShutdownSignal>();

  net::awaitable<std::optional<std::expected<bool, std::string>>> has_users() override { co_return users; }
  net::awaitable<std::expected<http::Router, RouterBuildError>> create_router_with_runtime() override {
    router_built = true;
    if (router_failure) co_return std::unexpected(*router_failure);
    http::RouteGroup g;
    auto leave_flag = leave;
    g.get("/leave", [leave_flag](http::Request&) -> net::awaitable<http::Response> {
      leave_flag->trigger();
      co_return http::Response::text(200, "bye");
    });
    co_return http::Router::build(std::move(g)).value();
  }
  std::size_t mark_shutting_down() override {
    log::info("test", "fake: turns refused");
    return 3;
  }
  std::size_t active_task_count() override { return 2; }
  net::awaitable<void> clear_tasks() override {
    // An agent that will not die.
    net::steady_timer t(co_await net::this_coro::executor);
    t.expires_after(std::chrono::seconds(30));
    co_await t.async_wait(net::as_tuple(net::use_awaitable));
  }
  void start_idle_scanner(std::shared_ptr<ShutdownSignal> stop) override { stop_flag = std::move(stop); }
  net::awaitable<std::optional<std::expected<void, std::string>>> join_idle_scanner() override {
    co_return std::expected<void, std::string>(std::unexpect, "scanner task panicked");
  }
  net::awaitable<void> shutdown_keep_awake() override {
    log::info("test", "System keep-awake disabled during graceful shutdown");
    co_return;
  }

 private:
  db::Database db_;
};

db::Database open_database(const fs::path& dir) {
  auto db = db::init_database_staged_with_options_blocking(dir / "kalvex-backend.db", false);
  if (!db) throw std::runtime_error(db.error().message());
  return std::move(*db);
}

// The run's background preparation of the managed runtime stays inside the
// test's directory and fails at once instead of downloading.
void keep_runtime_preparation_local(const fs::path& dir) {
  ::setenv("KALVEX_NODE_DIST_MIRROR", "http://127.0.0.1:9", 1);
  kalvexcore_runtime::cache::init(dir);
}

TEST(RunServer, ShutdownStepsRunInOrderWithEveryPartPresent) {
  TempDir dir;
  keep_runtime_preparation_local(dir.path());
  Runner runner;
  LogCapture logs;
  auto database = open_database(dir.path());
  auto app = std::make_shared<FakeApp>(database);
  auto leave = app->leave;
  ParentWatch watch = [leave]() -> net::awaitable<void> { co_await leave->async_wait(); };

  auto bound = http_bind_attempt(runner.executor())(net::ip::make_address("127.0.0.1"), 0);
  ASSERT_TRUE(bound.has_value());
  const auto port = bound->local.port();
  ServerEnvironment env;
  env.config = config_with_port(port);
  ServerRunOptions options;
  options.task_clear_limit = std::chrono::milliseconds(100);

  auto run = runner.start(run_server(std::move(*bound), std::move(env), app, watch, options));
  // The handed-over router serves; its route plays the parent going away.
  {
    testing::Client c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET /leave HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(c.read_until("bye").find("bye"), std::string::npos);
  }
  auto result = run.get();
  EXPECT_TRUE(result.has_value());

  const auto messages = logs.messages();
  long at = 0;
  for (const char* step :
       {"No configured users detected \u2014 initial setup required via /api/auth/status",
        "startup: router ready for bound socket", "Detected desktop parent exit, shutting down...",
        "fake: turns refused", "conversation runtime shutdown prepared", "worker task manager shutdown timed out",
        "System keep-awake disabled during graceful shutdown", "idle scanner join failed",
        "Server shut down gracefully"}) {
    const long found = testing::index_of(messages, step, at);
    ASSERT_GE(found, 0) << step;
    at = found;
  }
  EXPECT_EQ(logs.find("conversation runtime shutdown prepared")->fields["active_turn_count"], 3);
  EXPECT_EQ(logs.find("worker task manager shutdown timed out")->fields["active_task_count"], 2);
  const auto join = logs.find("idle scanner join failed");
  EXPECT_EQ(join->fields["code"], "BOOTSTRAP_DEGRADED_IDLE_SCANNER");
  EXPECT_EQ(join->fields["stage"], "idle_scanner.join");
  EXPECT_EQ(join->fields["error"], "scanner task panicked");
  ASSERT_TRUE(app->stop_flag);
  EXPECT_TRUE(app->stop_flag->triggered());
  EXPECT_TRUE(process_shutdown().triggered());
  EXPECT_TRUE(database.is_closed());
  // Nothing listens any more.
  testing::Client after(port);
  EXPECT_FALSE(after.connected());
}

// A listener that fails for good ends the run with the serve failure; the
// shutdown tail does not run (the database stays open, no "shut down
// gracefully"), and the process would exit with the failure's status.
TEST(RunServer, ALostListenerEndsTheRunWithServerFailed) {
  TempDir dir;
  keep_runtime_preparation_local(dir.path());
  Runner runner;
  LogCapture logs;
  auto database = open_database(dir.path());
  auto app = std::make_shared<FakeApp>(database);
  auto bound = http_bind_attempt(runner.executor())(net::ip::make_address("127.0.0.1"), 0);
  ASSERT_TRUE(bound.has_value());
  const auto port = bound->local.port();
  ServerEnvironment env;
  env.config = config_with_port(port);
  auto run = runner.start(run_server(std::move(*bound), std::move(env), app, std::nullopt));
  {
    testing::Client c(port);
    ASSERT_TRUE(c.send("GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_NE(c.read_until("\r\n\r\n").find("404"), std::string::npos);
  }
  const int fd = kalvex::test::listening_socket_for_port(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  auto result = run.get({.limit = std::chrono::seconds(10)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().stderr_line(), "BOOTSTRAP_SERVER_FAILED stage=server.serve: server runtime failed");
  EXPECT_EQ(result.error().source(), std::strerror(EINVAL));
  EXPECT_EQ(exit_status(result.error().code()), 1);
  EXPECT_FALSE(database.is_closed());
  EXPECT_FALSE(logs.find("Server shut down gracefully"));
}

TEST(RunServer, PreflightAndRouterFailuresEndTheRunBeforeServing) {
  TempDir dir;
  keep_runtime_preparation_local(dir.path());
  Runner runner;
  auto start = [&](std::shared_ptr<FakeApp> app) {
    auto bound = http_bind_attempt(runner.executor())(net::ip::make_address("127.0.0.1"), 0);
    ServerEnvironment env;
    return runner.run(run_server(std::move(*bound), std::move(env), app, std::nullopt));
  };

  auto broken_users = std::make_shared<FakeApp>(open_database(dir.path()));
  broken_users->users = std::expected<bool, std::string>(std::unexpect, "Database query failed: disk I/O error");
  auto preflight = start(broken_users);
  ASSERT_FALSE(preflight.has_value());
  EXPECT_EQ(preflight.error().stderr_line(),
            "BOOTSTRAP_SERVER_FAILED stage=server.preflight: server startup preflight failed");
  EXPECT_EQ(preflight.error().source(), "Database query failed: disk I/O error");
  EXPECT_FALSE(broken_users->router_built);

  auto broken_states = std::make_shared<FakeApp>(open_database(dir.path()));
  broken_states->router_failure = file_watch_build_error().with_source("inotify limit reached");
  auto router = start(broken_states);
  ASSERT_FALSE(router.has_value());
  EXPECT_EQ(router.error().stderr_line(),
            "BOOTSTRAP_SERVER_FAILED stage=router.file_watch: failed to initialize file watch service");
  EXPECT_EQ(router.error().source(), "router.file_watch: failed to initialize file watch service");
  EXPECT_EQ(exit_status(router.error().code()), 1);
}

}  // namespace
}  // namespace kalvex::app
