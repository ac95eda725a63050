#include "kalvexcore/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore/app/startup_clock.hpp"
#include "kalvexcore/data_layer.hpp"
#include "kalvexcore/data_lock.hpp"
#include "kalvexcore/port_policy.hpp"

namespace kalvex::app {
namespace {

constexpr std::string_view kServerTarget = "kalvexcore::commands::server";
constexpr std::string_view kPrepareTarget = "kalvexcore::commands::server::runtime_prepare";

using Clock = std::chrono::steady_clock;

std::uint64_t millis_since(Clock::time_point since) { return StartupClock::elapsed_ms_since(since); }

void log_task_exception(std::string_view task, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    log::warn(kServerTarget, "background task ended with an error", {{"task", task}, {"error", err.what()}});
  } catch (...) {
    log::warn(kServerTarget, "background task ended with an error", {{"task", task}});
  }
}

// Background work of the run is never joined; it ends with the process-wide
// shutdown, so nothing keeps running (or keeps a child alive) past it.
boost::asio::awaitable<void> until_process_shutdown(boost::asio::awaitable<void> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await serialized(std::move(work) || process_shutdown().async_wait());
}

}  // namespace

// ---- ServerApplication defaults: the application without the subsystem

boost::asio::awaitable<std::optional<std::expected<bool, std::string>>> ServerApplication::has_users() {
  co_return std::nullopt;
}

kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter ServerApplication::node_runtime_reporter(
    const api::RuntimeStatusScope&) {
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> ServerApplication::ensure_managed_acp_tool(
    const api::RuntimeStatusScope&, kalvexcore_runtime::acp_tool_runtime::ManagedAcpToolId id) {
  auto tool = co_await kalvexcore_runtime::acp_tool_runtime::ensure_managed_acp_tool_with_reporter(id, nullptr);
  if (!tool) co_return std::unexpected(std::move(tool.error().message));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::optional<std::expected<void, std::string>>> ServerApplication::join_idle_scanner() {
  co_return std::nullopt;
}

boost::asio::awaitable<void> ServerApplication::clear_tasks() { co_return; }
boost::asio::awaitable<void> ServerApplication::wait_for_turns() { co_return; }

boost::asio::awaitable<void> ServerApplication::shutdown_keep_awake() { co_return; }
boost::asio::awaitable<void> ServerApplication::flush_extension_states() { co_return; }
boost::asio::awaitable<void> ServerApplication::stop_channels() { co_return; }

// ---- the run

boost::asio::awaitable<void> prepare_managed_runtime(std::shared_ptr<ServerApplication> app) {
  namespace acp = kalvexcore_runtime::acp_tool_runtime;
  const auto start = Clock::now();
  log::info(kPrepareTarget, "startup: managed runtime background preparation started");
  const api::RuntimeStatusScope scope{api::RuntimeStatusScopeKind::CustomAgent, "startup"};

  std::optional<std::string> failure;
  // The step that failed, named for the user: the Node.js runtime, or one
  // pinned agent tool (a version the registry lacks fails only that step).
  std::string step = "node";
  const auto reporter = app->node_runtime_reporter(scope);
  auto node =
      co_await kalvexcore_runtime::node_runtime::ensure_node_runtime_with_reporter(reporter ? &reporter : nullptr);
  if (!node) failure = std::move(node.error().message);
  for (const auto id : acp::kAllTools) {
    if (failure) break;
    step = std::string(acp::package_name(id)) + "@" + std::string(acp::pinned_version(id));
    if (auto tool = co_await app->ensure_managed_acp_tool(scope, id); !tool) failure = std::move(tool.error());
  }

  if (!failure) {
    log::info(kPrepareTarget, "startup: managed runtime background preparation completed",
              {{"prepare_elapsed_ms", millis_since(start)}});
  } else {
    log::warn(kPrepareTarget, "startup: managed runtime background preparation failed",
              {{"code", "BOOTSTRAP_DEGRADED_MANAGED_RUNTIME_PREPARE"},
               {"stage", "runtime.prepare"},
               {"step", step},
               {"prepare_elapsed_ms", millis_since(start)},
               {"error", *failure}});
  }
}

boost::asio::awaitable<std::expected<void, BootstrapError>> run_server(BoundListener listener, ServerEnvironment env,
                                                                       std::shared_ptr<ServerApplication> app,
                                                                       std::optional<ParentWatch> parent_watch,
                                                                       ServerRunOptions options) {
  const auto start = Clock::now();
  auto executor = co_await boost::asio::this_coro::executor;

  if (auto users = co_await app->has_users()) {
    if (!*users) {
      co_return std::unexpected(
          BootstrapError(BootstrapCode::server_failed, "server.preflight", "server startup preflight failed")
              .with_source(users->error()));
    }
    if (!**users) {
      log::info(kServerTarget, "No configured users detected \u2014 initial setup required via /api/auth/status");
    }
  }

  auto router = co_await app->create_router_with_runtime();
  if (!router) {
    co_return std::unexpected(BootstrapError(BootstrapCode::server_failed, std::string(router.error().stage()),
                                             std::string(router.error().message()))
                                  .with_source(router.error().to_string()));
  }
  log_startup_step(kServerTarget, "startup: router ready for bound socket", start, {{"elapsed_ms", millis_since(start)}});
  log::info(kServerTarget,
            "Server listening on " + url_authority(listener.local.address().to_string(), listener.local.port()),
            {{"elapsed_ms", millis_since(start)}});

  boost::asio::co_spawn(executor, until_process_shutdown(prepare_managed_runtime(app)),
                        [](std::exception_ptr e) { log_task_exception("managed runtime preparation", e); });

  auto shutdown_flag = std::make_shared<ShutdownSignal>();
  auto [error_tx, error_rx] = OneShot<BootstrapError>::make();
  app->start_idle_scanner(shutdown_flag);

  listener.server->set_router(std::move(*router));
  listener.server->start();
  log_startup_step(kServerTarget, "startup: accepting requests", start);

  GracefulShutdown graceful;
  graceful.parent_watch = std::move(parent_watch);
  graceful.app = app;
  graceful.shutdown_flag = shutdown_flag;
  graceful.error_tx.emplace(std::move(error_tx));
  graceful.clear_limit = options.task_clear_limit;
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto signalled = graceful_shutdown(std::move(graceful));
    auto serve_failure = listener.server->serve_failure();
    auto ended = co_await serialized(std::move(signalled) || std::move(serve_failure));
    if (ended.index() == 1) {
      // The listener is gone: the server no longer serves. The shutdown tail
      // is not run; the process ends with the failure.
      co_return std::unexpected(
          BootstrapError(BootstrapCode::server_failed, "server.serve", "server runtime failed")
              .with_source(std::get<1>(std::move(ended))));
    }
  }
  // Stops accepting, closes idle connections, WebSockets (1001) and streams,
  // and gives requests in progress the drain time before cutting them off,
  // so no client can keep the process alive.
  co_await listener.server->shutdown();

  // ---- shutdown tail
  co_await app->shutdown_keep_awake();
  co_await app->flush_extension_states();
  co_await app->stop_channels();
  std::optional<BootstrapError> pending;
  if (auto received = co_await error_rx.async_recv()) pending.emplace(std::move(*received));
  if (auto joined = co_await app->join_idle_scanner(); joined && !*joined) {
    log::warn(
        kServerTarget, "idle scanner join failed",
        {{"code", "BOOTSTRAP_DEGRADED_IDLE_SCANNER"}, {"stage", "idle_scanner.join"}, {"error", joined->error()}});
  }
  co_await app->database().close();
  log::info(kServerTarget, "Server shut down gracefully");

  // The log files are flushed and closed first, then the services go.
  { [[maybe_unused]] auto released = std::move(env); }
  listener.server.reset();
  app.reset();
  if (pending) co_return std::unexpected(std::move(*pending));
  co_return std::expected<void, BootstrapError>{};
}

boost::asio::awaitable<std::expected<int, BootstrapError>> run_server_command(const cli::Cli& cli,
                                                                              std::string path_text) {
  // Before anything reads or writes the directory (logs, database, the
  // sweep of a previous run): a second server on it stops here. Held until
  // this command returns, after the database is closed.
  auto data_lock = lock_data_dir(cli.data_dir);
  if (!data_lock) co_return std::unexpected(std::move(data_lock.error()));

  auto env = init_environment(cli, path_text);
  if (!env) co_return std::unexpected(std::move(env.error()));

  auto attempt = http_bind_attempt(co_await boost::asio::this_coro::executor);
  auto bound = co_await bind_http_listener(env->config, std::move(attempt));
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  emit_listening_event(bound->local);

  // The directory is ours (the lock above): what an earlier server of it left
  // running ends before anything of this run starts and before the database
  // opens.
  const auto sweep_start = std::chrono::steady_clock::now();
  co_await kalvex::blocking([&] { sweep_earlier_run(env->config.data_dir); });
  log_startup_step(kServerTarget, "startup: earlier run swept", sweep_start);

  auto database = co_await init_data_layer(env->config);
  if (!database) co_return std::unexpected(std::move(database.error()));

  const auto services_start = std::chrono::steady_clock::now();
  auto app = co_await compose_application(env->config, std::move(*database));
  if (!app) {
    co_return std::unexpected(
        BootstrapError(BootstrapCode::service_init_failed, "services.init", "failed to initialize application services")
            .with_source(app.error()));
  }
  log_startup_step(kServerTarget, "startup: services built", services_start);

  std::optional<ParentWatch> watch;
  if (cli.parent_pid) watch = wait_for_parent_exit(*cli.parent_pid);

  std::shared_ptr<ServerApplication> shared_app = std::move(*app);
  auto ran = co_await run_server(std::move(*bound), std::move(*env), std::move(shared_app), std::move(watch));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return 0;
}

}  // namespace kalvex::app
