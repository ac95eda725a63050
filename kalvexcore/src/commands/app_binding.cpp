// The server run's view of the composed application: AppServices and what
// router assembly keeps of the module states. Each override binds one step
// of the run to the service that performs it; steps whose module is not part
// of this build keep the ServerApplication default.
#include "kalvexcore/app/router_runtime.hpp"
#include "kalvexcore/app/services.hpp"
#include "kalvexcore/server_application.hpp"

namespace kalvex::app {
namespace {

class ComposedApplication final : public ServerApplication {
 public:
  explicit ComposedApplication(AppServices services) : services_(std::move(services)) {}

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
    co_return std::move(assembled->router);
  }

 private:
  AppServices services_;
};

}  // namespace

boost::asio::awaitable<std::expected<std::unique_ptr<ServerApplication>, std::string>> compose_application(
    const AppConfig& config, db::Database database) {
  auto services = co_await AppServices::from_config(config, std::move(database));
  if (!services) co_return std::unexpected(services.error().to_string());
  std::unique_ptr<ServerApplication> app = std::make_unique<ComposedApplication>(std::move(*services));
  co_return std::move(app);
}

}  // namespace kalvex::app
