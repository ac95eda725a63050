#include "kalvexcore/entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "kalvexcore-common/cpus.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/process_umask.hpp"
#include "kalvexcore-runtime/cache.hpp"
#include "kalvexcore-runtime/managed_resources.hpp"
#include "kalvexcore-runtime/shell_env.hpp"
#include "kalvexcore/capabilities.hpp"
#include "kalvexcore/cmd_config.hpp"
#include "kalvexcore/cmd_diagnose.hpp"
#include "kalvexcore/cmd_mcp_bridge.hpp"
#include "kalvexcore/cmd_team.hpp"
#include "kalvexcore/cmd_team_stdio.hpp"
#include "kalvexcore/commands.hpp"
#include "kalvexcore/logging.hpp"
#include "kalvexcore/port_policy.hpp"
#include "kalvexcore/server.hpp"

namespace kalvex::app {
namespace {

// The allocator's arenas for the whole process (see run_process).
constexpr int kMallocArenas = 2;

// The multi-thread runtime every command runs on.
class Runtime {
 public:
  Runtime() : work_(boost::asio::make_work_guard(io_)) {
    // The CPUs this process may use, not the machine's: under an affinity mask
    // or a cgroup quota more threads only add hand-offs.
    const unsigned n = std::max(2u, kalvex::usable_cpus());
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

kalvexcore_runtime::managed_resources::ManagedResourcesMode runtime_mode(cli::ManagedResourcesMode mode) {
  return mode == cli::ManagedResourcesMode::bundled ? kalvexcore_runtime::managed_resources::ManagedResourcesMode::Bundled
                                                    : kalvexcore_runtime::managed_resources::ManagedResourcesMode::Download;
}

// A closed standard descriptor would be taken by the next file the process
// opens, which would then receive the output meant for it (or be read as
// input). Each closed one of 0, 1, 2 gets /dev/null opened the other way
// round, so that its use fails as a refused write or read would.
void fill_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int flags = fd == 0 ? O_WRONLY : O_RDONLY;
    const int opened = ::open("/dev/null", flags);
    if (opened < 0) continue;
    if (opened != fd) {
      (void)::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// The server, doctor and prepare-managed-resources keep their managed
// runtime under the data directory, in the mode asked for.
bool uses_data_dir_runtime(const cli::Cli& cli) {
  return !cli.command || std::holds_alternative<cli::DoctorCommand>(*cli.command) ||
         std::holds_alternative<cli::PrepareManagedResourcesArgs>(*cli.command);
}

// The data directory holds every conversation, the logs and the session
// signing secret: it is created for the owner only, and one the server owns
// that a looser umask made readable to others is closed.
void make_data_dir_private(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure is reported where the directory is used
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 077) == 0) return;
  const mode_t tightened = st.st_mode & 07700;
  if (::chmod(dir.c_str(), tightened) == 0) {
    kalvex::log::info("kalvexcore::bootstrap::data_dir", "data directory made private",
                      {{"path", dir.string()}, {"mode_before", st.st_mode & 07777}});
  } else {
    kalvex::log::warn("kalvexcore::bootstrap::data_dir", "data directory could not be made private",
                      {{"path", dir.string()}, {"error", std::error_code(errno, std::system_category()).message()}});
  }
}

}  // namespace

boost::asio::awaitable<Outcome> async_main(const cli::Cli& cli, std::string path_text) {
  if (!cli.command) {
    auto served = co_await run_server_command(cli, std::move(path_text));
    if (!served) co_return std::unexpected(MainError(std::move(served.error())));
    co_return *served;
  }
  if (std::holds_alternative<cli::CapabilitiesCommand>(*cli.command)) {
    co_return static_cast<int>(cmd_capabilities::run_capabilities());
  }
  if (const auto* config = std::get_if<cli::ConfigArgs>(&*cli.command)) {
    auto ran = co_await cmd_config::run(config->command);
    if (ran) co_return 0;
    // Written here, not through MainError: the line is the config family's own.
    ran.error().log_failure();
    (void)write_all(STDERR_FILENO, ran.error().stderr_line() + "\n");
    co_return ran.error().exit_status();
  }
  if (const auto* diagnose = std::get_if<cli::DiagnoseArgs>(&*cli.command)) {
    auto ran = co_await cmd_diagnose::run(diagnose->command);
    if (ran) co_return 0;
    // The diagnose family's own line, and nothing logged.
    (void)write_all(STDERR_FILENO, ran.error().stderr_line() + "\n");
    co_return ran.error().exit_status();
  }
  if (const auto* team = std::get_if<cli::TeamArgs>(&*cli.command)) {
    // The team command prints its own output and failures.
    co_return co_await cmd_team::run_team(*team);
  }
  if (std::holds_alternative<cli::McpBridgeCommand>(*cli.command)) {
    auto bridged = co_await cmd_mcp_bridge::run();
    if (bridged) co_return 0;
    // The bridge's own line, not a MainError: nothing of it is logged.
    (void)write_all(STDERR_FILENO, bridged.error().stderr_line() + "\n");
    co_return exit_status(bridged.error().kind());
  }
  if (std::holds_alternative<cli::McpTeamStdioCommand>(*cli.command)) {
    co_return co_await cmd_team_stdio::run_team_stdio();
  }
  if (std::holds_alternative<cli::DoctorCommand>(*cli.command)) {
    co_return co_await run_doctor(cli.data_dir, std::move(path_text), std::cout, doctor_agent_snapshot());
  }
  const auto& prepare = std::get<cli::PrepareManagedResourcesArgs>(*cli.command);
  auto prepared = co_await run_prepare_managed_resources(prepare.bundle_out, std::cout, std::cerr);
  if (!prepared) co_return std::unexpected(MainError(std::move(prepared.error())));
  co_return *prepared;
}

int run_process(const cli::Cli& cli) {
  fill_closed_standard_descriptors();
  // Before any thread allocates: glibc gives every thread that allocates an
  // arena of its own (up to eight per core), and the I/O threads and the
  // blocking pool are dozens of them. Each arena keeps what it once held and
  // trims itself with madvise calls; two arenas kept the idle server at half
  // the anonymous memory, each thread still allocating from its own cache.
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  // Before any thread or file exists: everything the server and doctor
  // create is the owner's alone (agent processes get the user's umask back
  // from the spawn builder). Other commands write for the user or a bundle.
  if (!cli.command || std::holds_alternative<cli::DoctorCommand>(*cli.command)) {
    kalvex::process_umask::restrict_to_owner();
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Until the server sets its logging up, events are held rather than reaching
  // the terminal as raw JSON; commands that set none up never show them.
  logging::hold_early_records();

  if (!cli.command) make_data_dir_private(cli.data_dir);
  if (uses_data_dir_runtime(cli)) {
    kalvexcore_runtime::managed_resources::set_managed_resources_mode(runtime_mode(cli.managed_resources_mode));
    kalvexcore_runtime::cache::init(cli.data_dir);
  }
  std::string path_text = kalvexcore_runtime::shell_env::enhance_process_path();

  // The index is written synchronously and needs nothing of the runtime, so
  // its threads are not started for it: they were most of what the command
  // cost after the parse.
  if (cli.command && std::holds_alternative<cli::CapabilitiesCommand>(*cli.command)) {
    const int status = cmd_capabilities::run_capabilities();
    logging::shutdown_logging();
    return status;
  }

  std::optional<Outcome> outcome;
  // Left in place when the command ends: blocking work still running on the
  // shared pool (a download, a lock wait) may post its completion to the
  // runtime until the process exits, so it must never be destroyed first.
  Runtime* runtime = nullptr;
  try {
    runtime = new Runtime();
  } catch (const std::exception& e) {
    outcome = std::unexpected(runtime_init_error(cli, e.what()));
  }
  if (runtime != nullptr) {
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
