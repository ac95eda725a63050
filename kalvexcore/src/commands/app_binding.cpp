// The server run's view of the composed application: AppServices and what
// router assembly keeps of the module states. Each override binds one step
// of the run to the service that performs it; steps whose module is not part
// of this build keep the ServerApplication default.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kalvexcore-ai-agent/idle_scanner.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-system/runtime_prepare.hpp"
#include "kalvexcore/app/router_runtime.hpp"
#include "kalvexcore/app/services.hpp"
#include "kalvexcore/server_application.hpp"

namespace kalvex::app {
namespace {

class ComposedApplication final : public ServerApplication {
 public:
  ComposedApplication(AppServices services, boost::asio::any_io_executor executor)
      : services_(std::move(services)), executor_(std::move(executor)) {}

  const db::Database& database() const override { return services_.db; }

  boost::asio::awaitable<std::optional<std::expected<bool, std::string>>> has_users() override {
    auto users = co_await services_.user_repo->has_users();
    if (!users) co_return std::expected<bool, std::string>(std::unexpect, users.error().message());
    co_return std::expected<bool, std::string>(*users);
  }

  std::size_t mark_shutting_down() override { return services_.runtime_state->mark_shutting_down(); }

  boost::asio::awaitable<std::expected<http::Router, RouterBuildError>> create_router_with_runtime() override {
    auto assembled = co_await app::create_router_with_runtime(services_, process_shutdown());
    if (!assembled) co_return std::unexpected(std::move(assembled.error()));
    client_prefs_ = std::move(assembled->client_prefs);
    extension_states_ = std::move(assembled->extension_states);
    channels_stopped_ = std::move(assembled->channels_stopped);
    team_ = std::move(assembled->team);
    co_return std::move(assembled->router);
  }

  // ---- agent tasks
  std::size_t active_task_count() override { return services_.worker_task_manager->active_count(); }

  boost::asio::awaitable<void> clear_tasks() override { co_await services_.worker_task_manager->clear(); }

  std::size_t claimed_turn_count() override { return services_.runtime_state->claimed_turn_count(); }
  boost::asio::awaitable<void> wait_for_turns() override {
    co_await services_.runtime_state->wait_until_no_turn_claimed();
  }

  void start_idle_scanner(std::shared_ptr<ShutdownSignal> stop) override {
    // Members of live teams are the team service's: a team is stopped whole.
    const auto config = kalvexcore_ai_agent::resolve_idle_config_from_env();
    std::shared_ptr<kalvexcore_ai_agent::IdleCleanupCoordinator> teams;
    if (team_ && team_->service) {
      teams = std::make_shared<kalvexcore_team::TeamIdleCleanupCoordinator>(team_->service, team_->active_leases);
    }
    idle_scanner_.emplace(kalvexcore_ai_agent::start_idle_scanner_with_coordinator(
        executor_, services_.worker_task_manager, std::move(stop), config.solo_timeout_secs, config.team_timeout_secs,
        config.scan_interval_secs, std::move(teams)));
  }

  boost::asio::awaitable<std::optional<std::expected<void, std::string>>> join_idle_scanner() override {
    if (!idle_scanner_) co_return std::nullopt;
    auto joined = co_await idle_scanner_->join();
    idle_scanner_.reset();
    co_return std::optional<std::expected<void, std::string>>(std::move(joined));
  }

  kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter node_runtime_reporter(
      const api::RuntimeStatusScope& scope) override {
    return kalvexcore_system::RuntimePrepareService(services_.event_bus).node_runtime_reporter(scope);
  }

  boost::asio::awaitable<std::expected<void, std::string>> ensure_managed_acp_tool(
      const api::RuntimeStatusScope& scope, kalvexcore_runtime::acp_tool_runtime::ManagedAcpToolId id) override {
    auto done = co_await kalvexcore_system::RuntimePrepareService(services_.event_bus).ensure_managed_acp_tool(id, scope);
    if (!done) co_return std::unexpected(done.error().message());
    co_return std::expected<void, std::string>{};
  }

  boost::asio::awaitable<void> shutdown_keep_awake() override {
    if (client_prefs_) co_await client_prefs_->shutdown_keep_awake();
  }

  boost::asio::awaitable<void> flush_extension_states() override {
    if (!extension_states_) co_return;
    using namespace boost::asio::experimental::awaitable_operators;
    // A write on a stuck disk must not hold the exit: at most 5 s.
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, std::chrono::seconds(5));
    auto ended = co_await serialized(extension_states_->flush() || limit.async_wait(boost::asio::use_awaitable));
    if (ended.index() == 1) log::warn("kalvexcore::commands::server", "extension states not written before exit: timed out");
  }

  boost::asio::awaitable<void> stop_channels() override {
    if (!channels_stopped_) co_return;
    using namespace boost::asio::experimental::awaitable_operators;
    // The roads' grace and each plugin's own stop are bounded; this bounds
    // what is left of them, so a stuck platform never holds the exit.
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, std::chrono::seconds(10));
    auto ended = co_await serialized(channels_stopped_->async_wait(boost::asio::use_awaitable) ||
                                     limit.async_wait(boost::asio::use_awaitable));
    if (ended.index() == 1) log::warn("kalvexcore::commands::server", "IM channels not stopped before exit: timed out");
  }

 private:
  AppServices services_;
  boost::asio::any_io_executor executor_;
  std::optional<kalvexcore_ai_agent::IdleScannerHandle> idle_scanner_;
  std::optional<kalvexcore_system::ClientPrefService> client_prefs_;
  std::shared_ptr<kalvexcore_extension::ExtensionStateStore> extension_states_;
  std::shared_ptr<ShutdownSignal> channels_stopped_;
  std::shared_ptr<kalvexcore_team::TeamRouterState> team_;
};

}  // namespace

boost::asio::awaitable<std::expected<std::unique_ptr<ServerApplication>, std::string>> compose_application(
    const AppConfig& config, db::Database database) {
  auto services = co_await AppServices::from_config(config, std::move(database));
  if (!services) co_return std::unexpected(services.error().to_string());
  auto executor = co_await boost::asio::this_coro::executor;
  std::unique_ptr<ServerApplication> app = std::make_unique<ComposedApplication>(std::move(*services), executor);
  co_return std::move(app);
}

}  // namespace kalvex::app
