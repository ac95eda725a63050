#pragma once
// Shared pieces of the composition tests: a temporary data directory with a
// migrated database, running a coroutine to its end, and scoped environment
// variables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "../run_program.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-db/startup.hpp"

namespace kalvex::app::testing {

// The error envelope as the normaliser and ApiError write it.
inline std::string error_envelope(std::string_view message, std::string_view code) {
  return R"({"success":false,"error":")" + std::string(message) + R"(","code":")" + std::string(code) + R"("})";
}

// A migrated database in `dir`, with its seeded system user.
inline db::Database open_database(const std::filesystem::path& dir) {
  auto db = db::init_database_staged_with_options_blocking(dir / "kalvex-backend.db", false);
  if (!db) ADD_FAILURE() << "database start-up failed";
  return std::move(*db);
}

using ScopedEnv = kalvex::testkit::ScopedEnv;

}  // namespace kalvex::app::testing

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-http/server.hpp"
#include "kalvexcore/app/router_runtime.hpp"
#include "kalvexcore/app/services.hpp"

namespace kalvex::app::testing {

// The application's services on a fresh data directory, served over
// loopback by the real server core.
class AppTestServer {
 public:
  // Builds the router from the services; the default is the real assembly.
  using MakeRouter = std::function<boost::asio::awaitable<http::Router>(AppServices&, ShutdownSignal&)>;

  explicit AppTestServer(bool local, MakeRouter make = {}, std::string host = "127.0.0.1")
      : threads_(std::in_place, ioc_, 4), host_(std::move(host)) {
    if (!make) {
      make = [](AppServices& s, ShutdownSignal& sd) -> boost::asio::awaitable<http::Router> {
        auto assembled = co_await create_router_with_runtime(s, sd);
        if (!assembled) throw std::runtime_error(assembled.error().to_string());
        co_return std::move(assembled->router);
      };
    }
    try {
      db_ = open_database(dir_.path());
      db_open_ = true;
      AppConfig config;
      config.host = host_;
      config.port = 0;
      config.data_dir = dir_.path();
      config.work_dir = dir_.path();
      config.app_version = "test";
      config.local = local;
      auto build = [](AppTestServer* self, AppConfig config, MakeRouter make) -> boost::asio::awaitable<http::Router> {
        auto s = co_await AppServices::from_config(config, self->db_);
        if (!s) throw std::runtime_error(s.error().text);
        self->services_ = std::make_unique<AppServices>(std::move(*s));
        co_return co_await make(*self->services_, self->shutdown_);
      };
      http::Router router = kalvex::testkit::run_coroutine_on(ioc_.get_executor(), build(this, config, make));
      server_ = std::make_unique<http::Server>(ioc_.get_executor(), std::move(router));
      auto bound = server_->listen(host_, 0);
      if (!bound) throw std::runtime_error(bound.error());
      port_ = bound->port;
      server_->start();
    } catch (...) {
      stop();
      throw;
    }
  }

  ~AppTestServer() { stop(); }
  AppTestServer(const AppTestServer&) = delete;
  AppTestServer& operator=(const AppTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://" + url_authority(host_, port_) + std::string(path);
  }
  AppServices& services() { return *services_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  boost::asio::io_context& context() { return ioc_; }

  // A session token of the system user.
  std::string token() const { return services_->jwt_service->sign("system_default_user", "admin").value(); }

 private:
  void stop() {
    shutdown_.trigger();
    try {
      if (server_) kalvex::testkit::run_coroutine_on(ioc_.get_executor(), server_->shutdown());
      if (threads_) threads_->join();
    } catch (const kalvex::testkit::CoroutineTimeout&) {
      // The test has failed already; what still runs is dropped below.
    }
    if (threads_) threads_->stop();
    threads_.reset();
    server_.reset();
    services_.reset();
    if (db_open_) db_.close_blocking();
    db_open_ = false;
  }

  TempDir dir_;
  boost::asio::io_context ioc_;
  std::optional<kalvex::testkit::ContextThreads> threads_;
  db::Database db_;
  bool db_open_ = false;
  ShutdownSignal shutdown_;
  std::unique_ptr<AppServices> services_;
  std::unique_ptr<http::Server> server_;
  std::string host_;
  std::uint16_t port_ = 0;
};

}  // namespace kalvex::app::testing
