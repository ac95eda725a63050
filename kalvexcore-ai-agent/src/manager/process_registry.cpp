#include "kalvexcore-ai-agent/manager/process_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/shutdown.hpp"

namespace kalvexcore_ai_agent::process_registry {

namespace asio = boost::asio;
namespace fs = std::filesystem;

KALVEX_RECORD_FIELDS(RegisteredAgentProcess) {
  f.field(&R::pid, "pid");
  f.field(&R::process_group_id, "process_group_id");
  f.field(&R::conversation_id, "conversation_id");
  f.field(&R::agent_type, "agent_type");
  f.field(&R::backend, "backend");
  f.field(&R::command_preview, "command_preview");
  f.field(&R::registered_at_ms, "registered_at_ms");
}

KALVEX_RECORD_FIELDS(ProcessRegistry) {
  f.field(&R::version, "version");
  f.field(&R::processes, "processes");
}

namespace {

constexpr std::string_view kRegistryTarget = "kalvexcore_ai_agent::manager::process_registry";
constexpr auto kWatchInterval = std::chrono::milliseconds(200);

std::mutex& registry_lock() {
  static std::mutex lock;  // REGISTRY_LOCK
  return lock;
}

RegistryError io_error(std::error_code ec) { return RegistryError{ec, ec.message()}; }

std::uint64_t now_ms_unsigned() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms);
}

asio::awaitable<void> watch_process(fs::path data_dir, std::shared_ptr<CliAgentProcess> process) {
  using namespace asio::experimental::awaitable_operators;
  const auto pid = process->pid();
  auto stop = co_await kalvex::serialized(process->wait_for_exit() || kalvex::process_shutdown().async_wait());
  if (stop.index() == 1) co_return;
  const auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto alive_check = [process] { return is_registered_process_tree_alive(*process); };
    const bool alive = co_await kalvex::blocking(std::move(alive_check));
    if (!alive) break;
    asio::steady_timer pause(ex, kWatchInterval);
    auto woke =
        co_await kalvex::serialized(pause.async_wait(asio::use_awaitable) || kalvex::process_shutdown().async_wait());
    if (woke.index() == 1) co_return;
  }
  auto drop = [&data_dir, pid] { return unregister_agent_process(data_dir, pid); };
  auto removed = co_await kalvex::blocking(std::move(drop));
  if (!removed) {
    kalvex::log::warn(kRegistryTarget, "Failed to unregister exited agent process from runtime registry",
                      {{"pid", pid}, {"path", registry_path(data_dir).string()}, {"error", removed.error().message}});
  }
}

}  // namespace

fs::path registry_path(const fs::path& data_dir) { return data_dir / "runtime" / "agent-process-registry.json"; }

std::expected<ProcessRegistry, RegistryError> read_registry_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return std::unexpected(io_error(ec));
    return ProcessRegistry{};
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
  std::stringstream text;
  text << f.rdbuf();
  auto registry = kalvex::from_json_text<ProcessRegistry>(text.str());
  if (!registry) {
    return std::unexpected(RegistryError{std::make_error_code(std::errc::invalid_argument),
                                         "Failed to parse process registry " + path.string() + ": " +
                                             registry.error().to_string()});
  }
  return std::move(*registry);
}

std::expected<void, RegistryError> write_registry_file(const fs::path& path, const ProcessRegistry& registry) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec));
  const std::string text = kalvex::indent_json_text(kalvex::to_json_text(registry));
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
    f << text;
    f.flush();
    if (!f) return std::unexpected(io_error(std::make_error_code(std::errc::io_error)));
  }
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

std::expected<void, RegistryError> register_agent_process(const fs::path& data_dir, RegisteredAgentProcess entry) {
  const fs::path path = registry_path(data_dir);
  std::lock_guard lock(registry_lock());
  auto registry = read_registry_file(path);
  if (!registry) return std::unexpected(std::move(registry.error()));
  std::erase_if(registry->processes, [&](const auto& p) { return p.pid == entry.pid; });
  registry->processes.push_back(std::move(entry));
  return write_registry_file(path, *registry);
}

std::expected<void, RegistryError> unregister_agent_process(const fs::path& data_dir, std::uint32_t pid) {
  const fs::path path = registry_path(data_dir);
  std::lock_guard lock(registry_lock());
  auto registry = read_registry_file(path);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const auto removed = std::erase_if(registry->processes, [&](const auto& p) { return p.pid == pid; });
  if (removed == 0) return {};
  return write_registry_file(path, *registry);
}

bool is_registered_process_tree_alive(CliAgentProcess& process) { return process.tree_alive(); }

asio::awaitable<std::expected<void, AgentError>> register_session_process(
    fs::path data_dir, std::shared_ptr<CliAgentProcess> process, std::string conversation_id,
    kalvex::AgentType agent_type, std::optional<std::string> backend, std::optional<std::string> command_preview) {
  RegisteredAgentProcess entry;
  entry.pid = process->pid();
  entry.process_group_id = process->process_group();
  entry.conversation_id = std::move(conversation_id);
  entry.agent_type = std::string(kalvex::enum_text(agent_type));
  entry.backend = std::move(backend);
  entry.command_preview = std::move(command_preview);
  entry.registered_at_ms = now_ms_unsigned();
  auto add = [&data_dir, &entry] { return register_agent_process(data_dir, std::move(entry)); };
  auto added = co_await kalvex::blocking(std::move(add));
  if (!added) {
    co_return std::unexpected(AgentError::internal("Failed to register agent process " + std::to_string(process->pid()) +
                                                   " in runtime registry: " + added.error().message));
  }
  asio::co_spawn(co_await asio::this_coro::executor, watch_process(std::move(data_dir), std::move(process)),
                 asio::detached);
  co_return std::expected<void, AgentError>{};
}

}  // namespace kalvexcore_ai_agent::process_registry
