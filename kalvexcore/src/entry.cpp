#include "kalvexcore/entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/version.hpp"
#include "kalvexcore/environment.hpp"
#include "kalvexcore/logging.hpp"
#include "kalvexcore/port_policy.hpp"
#include "kalvexcore/stdout.hpp"

namespace kalvex::app {
namespace {

constexpr std::string_view kBootstrapTarget = "kalvexcore::bootstrap";

// The multi-thread runtime every command runs on.
class Runtime {
 public:
  Runtime() : work_(boost::asio::make_work_guard(io_)) {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    try {
      for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Runtime() { stop(); }

  boost::asio::io_context& context() { return io_; }

  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

MainError runtime_init_error(const cli::Cli& cli, const std::string& what) {
  if (!cli.command) {
    return BootstrapError(BootstrapCode::runtime_init_failed, "process.runtime", "failed to initialize async runtime")
        .with_source(what);
  }
  return CliBoundaryError(CliErrorKind::cli_runtime_init_failed, std::string(cli::command_name(*cli.command)),
                          "failed to initialize async runtime");
}

void print_stdout(const std::string& text) {
  std::lock_guard lock(stdout_mutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The server command as far as this build has it: environment and logging,
// the configured port's policy check, then the version line. Serving comes
// with the HTTP server.
Outcome run_server_command(const cli::Cli& cli, const std::string& path_text) {
  auto env = init_environment(cli, path_text);
  if (!env) return std::unexpected(MainError(std::move(env.error())));
  if (auto ok = check_configured_port(env->config.port); !ok) return std::unexpected(MainError(std::move(ok.error())));
  kalvex::log::warn(kBootstrapTarget, "startup: serving is not available in this build; exiting",
                    {{"stage", "server.serve"}});
  print_stdout("kalvexcore " + std::string(kalvex::kVersion) + "\n");
  return 0;
}

}  // namespace

boost::asio::awaitable<Outcome> async_main(const cli::Cli& cli, std::string path_text) {
  if (!cli.command) co_return run_server_command(cli, path_text);
  // The subcommands arrive with their own subsystems; until then they end
  // with the internal failure line rather than pretending to work.
  co_return std::unexpected(MainError(InternalError{
      "the " + std::string(cli::command_name(*cli.command)) + " command is not available in this build"}));
}

int run_process(const cli::Cli& cli) {
  std::signal(SIGPIPE, SIG_IGN);

  const char* path_env = std::getenv("PATH");
  std::string path_text = path_env != nullptr ? path_env : "";

  std::optional<Outcome> outcome;
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    outcome = std::unexpected(runtime_init_error(cli, e.what()));
  }
  if (runtime) {
    try {
      auto fut = boost::asio::co_spawn(runtime->context(), async_main(cli, std::move(path_text)),
                                       boost::asio::use_future);
      outcome = fut.get();
    } catch (const std::exception& e) {
      outcome = std::unexpected(MainError(InternalError{e.what()}));
    }
    runtime->stop();
  }

  int status = 0;
  if (outcome->has_value()) {
    status = **outcome;
  } else {
    outcome->error().report();
    status = outcome->error().exit_status();
  }
  logging::shutdown_logging();
  std::fflush(stdout);
  return status;
}

}  // namespace kalvex::app
