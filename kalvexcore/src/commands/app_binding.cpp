// The server run's view of the composed application. Each override binds one
// step of the run to the service that performs it; steps whose module is not
// part of this build keep the ServerApplication default.
#include "kalvexcore/server_application.hpp"

namespace kalvex::app {
namespace {

class ComposedApplication final : public ServerApplication {
 public:
  explicit ComposedApplication(db::Database database) : database_(std::move(database)) {}

  const db::Database& database() const override { return database_; }

  // Until the user repository is composed here, the preflight asks the
  // table directly, with the repository's own rule.
  boost::asio::awaitable<std::optional<std::expected<bool, std::string>>> has_users() override {
    auto n = co_await database_.run([](db::Connection& c) -> std::expected<bool, db::DbError> {
      auto count = c.query_i64("SELECT COUNT(*) FROM users WHERE password_hash != ''");
      if (!count) return std::unexpected(std::move(count.error()));
      return count->value_or(0) > 0;
    });
    if (!n) co_return std::expected<bool, std::string>(std::unexpect, n.error().message());
    co_return std::expected<bool, std::string>(*n);
  }

 private:
  db::Database database_;
};

}  // namespace

boost::asio::awaitable<std::expected<std::unique_ptr<ServerApplication>, std::string>> compose_application(
    const AppConfig& config, db::Database database) {
  // Seam: AppServices::from_config (services, secret, conversation service)
  // is composed here once the application library provides it.
  std::unique_ptr<ServerApplication> app = std::make_unique<ComposedApplication>(std::move(database));
  co_return std::move(app);
}

}  // namespace kalvex::app
