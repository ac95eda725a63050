#include "kalvexcore-common/text.hpp"
#include "kalvexcore-ai-agent/factory/openclaw_gateway.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

#include "kalvexcore-auth/random.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-runtime/agent_env.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "util/files.hpp"
#include "util/text_util.hpp"

namespace kalvexcore_ai_agent::factory {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using kalvex::json;
using provider_selection::ProviderValues;

namespace {

constexpr std::string_view kGatewayTarget = "kalvexcore_ai_agent::factory::openclaw_gateway";
constexpr const char* kStateFile = "openclaw-gateway.json";

std::string errno_message(int err) { return std::error_code(err, std::generic_category()).message(); }

fs::path config_path(const fs::path& home) { return home / ".openclaw" / "openclaw.json"; }
fs::path log_path(const fs::path& home) { return home / "gateway.log"; }
fs::path entry_path(const fs::path& install_dir) { return install_dir / "node_modules/openclaw/dist/index.js"; }

// Whether /proc still shows the daemon: its command line names the entry
// script and "gateway". Guards the signal against a reused pid.
bool is_gateway_process(std::uint32_t pid, const fs::path& entry) {
  auto cmdline = detail::read_file_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!cmdline) return false;
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < cmdline->size(); ++i) {
    if ((*cmdline)[i] == '\0') {
      args.emplace_back(cmdline->substr(start, i - start));
      start = i + 1;
    }
  }
  const std::string entry_text = entry.string();
  const bool names_entry = !entry_text.empty() && std::find(args.begin(), args.end(), entry_text) != args.end();
  const bool names_gateway = std::find(args.begin(), args.end(), "gateway") != args.end();
  return names_entry && names_gateway;
}

}  // namespace

// The spawned daemon's process handle, owned by its waiting task. Stopping it
// (last holder gone, never ready, server shutdown) drops the handle, which
// kills the daemon's group.
class GatewayProcess {
 public:
  void stop() { stop_.trigger(); }
  kalvex::ShutdownSignal& stop_signal() { return stop_; }
  // Set by the waiting task when the daemon ended by itself.
  bool exited() const { return exited_.load(); }
  void mark_exited() { exited_.store(true); }

 private:
  kalvex::ShutdownSignal stop_;
  std::atomic<bool> exited_{false};
};

namespace {

asio::awaitable<void> wait_gateway(kalvexcore_runtime::spawn::Child child, std::shared_ptr<GatewayProcess> process) {
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await kalvex::serialized(child.wait() || process->stop_signal().async_wait() ||
                                          kalvex::process_shutdown().async_wait());
  if (ended.index() == 0) process->mark_exited();
  // Dropping the handle of a running child kills its group; an exited one is
  // only reaped.
}

// Starts the daemon on `port` with its output appended to `log`, watched by a
// detached task that reaps it.
asio::awaitable<std::expected<std::pair<std::shared_ptr<GatewayProcess>, std::uint32_t>, AgentError>> launch_daemon(
    const fs::path& node, const fs::path& entry, const fs::path& home, const fs::path& log, std::uint16_t port) {
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (log_fd < 0) {
    co_return std::unexpected(AgentError::internal("open gateway log " + log.string() + ": " + errno_message(errno)));
  }
  const int err_fd = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 3);
  if (err_fd < 0) {
    const int err = errno;
    ::close(log_fd);
    co_return std::unexpected(AgentError::internal("clone gateway log: " + errno_message(err)));
  }
  auto env = co_await kalvexcore_runtime::agent_env::agent_process_env();
  kalvexcore_runtime::spawn::Builder builder(node.string());
  builder.arg(kalvex::text::lossy_utf8(entry.native())).arg("gateway").arg("--port").arg(std::to_string(port));
  builder.env_clear();
  for (auto& [name, value] : env) builder.env(name, value);
  builder.env("OPENCLAW_HOME", home.string()).env("NO_COLOR", "1");
  builder.stdin_mode(kalvexcore_runtime::spawn::Stdio::Null).stdout_to_fd(log_fd).stderr_to_fd(err_fd);
  // A later start adopts a daemon that still runs (see the state file), so
  // the sweep of an earlier run's groups must leave it alone.
  builder.untracked();
  auto ex = co_await asio::this_coro::executor;
  auto child = std::move(builder).spawn(ex);
  ::close(log_fd);
  ::close(err_fd);
  if (!child) co_return std::unexpected(AgentError::internal("spawn openclaw gateway: " + child.error().message()));
  if (child->pid() <= 0) co_return std::unexpected(AgentError::internal("spawn openclaw gateway: no pid"));
  const auto pid = static_cast<std::uint32_t>(child->pid());
  auto process = std::make_shared<GatewayProcess>();
  asio::co_spawn(ex, wait_gateway(std::move(*child), process), asio::detached);
  co_return std::pair{std::move(process), pid};
}

enum class Readiness { ready, exited, timed_out };

// Probes until the daemon answers, the deadline passes or the daemon ended
// (it can no longer answer, so waiting out the deadline gains nothing).
asio::awaitable<Readiness> wait_ready(const GatewayProcess& process, std::uint16_t port,
                                      const OpenclawGatewaySettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.readiness_deadline;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  while (std::chrono::steady_clock::now() < deadline) {
    if (process.exited()) co_return Readiness::exited;
    const bool healthy = co_await http_healthy(port, settings.probe_read_limit);
    if (healthy) co_return Readiness::ready;
    timer.expires_after(settings.readiness_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return process.exited() ? Readiness::exited : Readiness::timed_out;
}

constexpr int kLaunchAttempts = 3;

}  // namespace

OpenclawGateway::OpenclawGateway(std::string token, fs::path home, std::optional<std::uint32_t> pid, std::uint16_t port,
                                 std::shared_ptr<GatewayProcess> process, fs::path entry)
    : token_(std::move(token)),
      home_(std::move(home)),
      pid_(pid),
      port_(port),
      process_(std::move(process)),
      entry_(std::move(entry)) {}

OpenclawGateway::~OpenclawGateway() {
  if (process_) {
    process_->stop();
    return;
  }
  if (!pid_ || !is_gateway_process(*pid_, entry_)) return;
  if (::kill(static_cast<pid_t>(*pid_), SIGKILL) != 0 && errno != ESRCH) {
    kalvex::log::warn(kGatewayTarget, "openclaw gateway: kill on drop failed",
                      {{"pid", *pid_}, {"error", errno_message(errno)}});
  }
}

// ---- small steps

fs::path install_dir_from_env(const std::vector<kalvex::api::AgentEnvEntry>& env) {
  for (const auto& entry : env) {
    if (entry.name == "KALVEX_AGENT_INSTALL_DIR") return entry.value.empty() ? fs::path() : fs::path(entry.value);
  }
  return {};
}

asio::awaitable<bool> http_healthy(std::uint16_t port, std::chrono::milliseconds read_limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  try {
    co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, asio::use_awaitable);
    static constexpr std::string_view kRequest = "GET / HTTP/1.0\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(kRequest.data(), kRequest.size()), asio::use_awaitable);
    std::array<char, 64> buf{};
    asio::steady_timer timer(ex);
    timer.expires_after(read_limit);
    auto read = co_await kalvex::serialized(socket.async_read_some(asio::buffer(buf), asio::use_awaitable) ||
                                            timer.async_wait(asio::use_awaitable));
    if (read.index() != 0) co_return false;
    const std::size_t n = std::get<0>(read);
    co_return n >= 5 && std::string_view(buf.data(), 5) == "HTTP/";
  } catch (const std::exception&) {
    co_return false;
  }
}

std::expected<std::uint16_t, AgentError> free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(AgentError::internal("reserve gateway port: " + errno_message(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(AgentError::internal("reserve gateway port: " + errno_message(err)));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(AgentError::internal("gateway port addr: " + errno_message(err)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::expected<std::string, AgentError> random_token() {
  auto token = kalvex::auth::random_hex(32);
  if (!token) return std::unexpected(AgentError::internal("generate gateway token: " + token.error()));
  return std::move(*token);
}

std::expected<void, std::string> write_owner_only(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_message(errno));
  // A file that existed keeps its old bits through O_CREAT: narrow them.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_message(err));
  }
  if (const int err = detail::write_all_fd(fd, bytes); err != 0) {
    ::close(fd);
    return std::unexpected(errno_message(err));
  }
  if (::close(fd) != 0) return std::unexpected(errno_message(errno));
  return {};
}

std::optional<GatewayState> read_state(const fs::path& data_dir) {
  auto text = detail::read_file_text(data_dir / kStateFile);
  if (!text) return std::nullopt;
  json doc = kalvex::from_json_text<json>(*text).value_or(json(json::value_t::discarded));
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto port = doc.find("port");
  auto token = doc.find("token");
  if (port == doc.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) return std::nullopt;
  if (token == doc.end() || !token->is_string()) return std::nullopt;
  GatewayState state{static_cast<std::uint16_t>(port->get<std::uint64_t>()), token->get<std::string>(), std::nullopt};
  if (auto pid = doc.find("pid"); pid != doc.end() && !pid->is_null()) {
    if (!pid->is_number_unsigned() || pid->get<std::uint64_t>() > 0xffffffffull) return std::nullopt;
    state.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
  }
  return state;
}

void write_state(const fs::path& data_dir, const GatewayState& state) {
  // Keys in the order port, token, pid (not the sorted order of json).
  std::string text = "{\n  \"port\": " + std::to_string(state.port) + ",\n  \"token\": " + json(state.token).dump() +
                     ",\n  \"pid\": " + (state.pid ? std::to_string(*state.pid) : std::string("null")) + "\n}";
  const fs::path path = data_dir / kStateFile;
  if (auto written = write_owner_only(path, text); !written) {
    kalvex::log::warn(kGatewayTarget, "openclaw gateway: failed to persist state",
                      {{"path", path.string()}, {"error", written.error()}});
  }
}

std::optional<GatewayConfigState> config_state(const fs::path& home) {
  auto text = detail::read_file_text(config_path(home));
  if (!text) return std::nullopt;
  json doc = kalvex::from_json_text<json>(*text).value_or(json(json::value_t::discarded));
  if (doc.is_discarded()) return std::nullopt;
  const auto at = [&](const char* pointer) -> const json* {
    const json::json_pointer p(pointer);
    if (!doc.contains(p)) return nullptr;
    const json& v = doc.at(p);
    return v.is_string() ? &v : nullptr;
  };
  const json* base = at("/models/providers/kalvex/baseUrl");
  const json* key = at("/models/providers/kalvex/apiKey");
  const json* primary = at("/agents/defaults/model/primary");
  if (base == nullptr || key == nullptr || primary == nullptr) return std::nullopt;
  const std::string& p = primary->get_ref<const std::string&>();
  const std::string prefix = std::string(kOpenclawProviderKey) + "/";
  if (!p.starts_with(prefix) || p.size() == prefix.size()) return std::nullopt;
  return GatewayConfigState{base->get<std::string>(), key->get<std::string>(), p.substr(prefix.size())};
}

bool config_matches(const fs::path& home, const ProviderValues& wanted) {
  auto state = config_state(home);
  return state && *state == wanted;
}

std::expected<void, AgentError> rewrite_config(const fs::path& home, const ProviderValues& wanted,
                                               const std::string& token) {
  std::error_code ec;
  fs::create_directories(config_path(home).parent_path(), ec);
  if (ec) return std::unexpected(AgentError::internal("create openclaw config dir: " + ec.message()));
  json model = {{"contextWindow", 128000}, {"id", wanted.model}, {"maxTokens", 8192}, {"name", wanted.model}};
  json doc = {
      {"agents", {{"defaults", {{"model", {{"primary", std::string(kOpenclawProviderKey) + "/" + wanted.model}}}}}}},
      {"gateway", {{"auth", {{"mode", "token"}, {"token", token}}}, {"mode", "local"}}},
      {"models",
       {{"providers",
         {{kOpenclawProviderKey,
           {{"api", "openai-completions"},
            {"apiKey", wanted.api_key},
            {"baseUrl", wanted.base_url},
            {"models", json::array({model})}}}}}}},
  };
  const fs::path path = config_path(home);
  if (auto written = write_owner_only(path, doc.dump()); !written) {
    return std::unexpected(AgentError::internal("write " + path.string() + ": " + written.error()));
  }
  return {};
}

std::optional<kalvex::db::Provider> find_vantorel_provider(const std::vector<kalvex::db::Provider>& providers) {
  for (const auto& p : providers) {
    if (p.enabled && is_vantorel_provider(p)) return p;
  }
  return std::nullopt;
}

std::expected<std::string, AgentError> decrypt_provider_key(const kalvex::db::Provider& provider, EncryptionKey key) {
  auto plain = kalvex::crypto::decrypt_string(provider.api_key_encrypted, key);
  if (!plain) return std::unexpected(AgentError::internal("decrypt vantorel api key: " + plain.error().message()));
  if (plain->empty()) {
    return std::unexpected(AgentError::bad_request("openclaw requires a configured Vantorel model (provider key is empty)"));
  }
  return std::move(*plain);
}

std::optional<std::string> first_declared_model(const kalvex::db::Provider& provider) {
  json models = kalvex::from_json_text<json>(provider.models).value_or(json(json::value_t::discarded));
  if (models.is_discarded() || !models.is_array()) return std::nullopt;
  for (const auto& m : models) {
    if (!m.is_string()) return std::nullopt;
  }
  for (const auto& m : models) {
    if (!m.get_ref<const std::string&>().empty()) return m.get<std::string>();
  }
  return std::nullopt;
}

// ---- the service

namespace {

asio::awaitable<std::expected<ProviderValues, AgentError>> resolve_gateway_state(
    std::shared_ptr<kalvex::db::IProviderRepository> providers, EncryptionKey key,
    std::optional<kalvex::api::ModelSelection> selection) {
  const auto* chosen = selection ? std::get_if<kalvex::api::OtherProviderModel>(&*selection) : nullptr;
  if (chosen != nullptr) {
    auto found = co_await providers->find_by_id(chosen->provider_id);
    if (!found) {
      co_return std::unexpected(
          AgentError::internal("load provider '" + chosen->provider_id + "': " + found.error().message()));
    }
    if (!*found) co_return std::unexpected(AgentError::bad_request("Provider '" + chosen->provider_id + "' not found"));
    if (!(*found)->enabled) {
      co_return std::unexpected(AgentError::bad_request("Provider '" + chosen->provider_id + "' is disabled"));
    }
    auto api_key = decrypt_provider_key(**found, key);
    if (!api_key) co_return std::unexpected(std::move(api_key.error()));
    std::optional<std::string> model;
    if (chosen->model_id && !chosen->model_id->empty()) model = chosen->model_id;
    if (!model) model = first_declared_model(**found);
    if (!model) {
      co_return std::unexpected(
          AgentError::bad_request("Provider '" + chosen->provider_id + "' declares no usable model for openclaw"));
    }
    co_return ProviderValues{(*found)->base_url, std::move(*api_key), std::move(*model)};
  }
  auto listed = co_await providers->list();
  if (!listed) {
    co_return std::unexpected(AgentError::internal("load providers for openclaw gateway: " + listed.error().message()));
  }
  auto vantorel = find_vantorel_provider(*listed);
  if (!vantorel) {
    co_return std::unexpected(
        AgentError::bad_request("openclaw requires a configured Vantorel model (no enabled Vantorel provider)"));
  }
  auto api_key = decrypt_provider_key(*vantorel, key);
  if (!api_key) co_return std::unexpected(std::move(api_key.error()));
  co_return ProviderValues{vantorel->base_url, std::move(*api_key), kVantorelModel};
}

}  // namespace

std::shared_ptr<OpenclawGatewayService> OpenclawGatewayService::process_wide() {
  static auto* service = new std::shared_ptr<OpenclawGatewayService>(std::make_shared<OpenclawGatewayService>());
  return *service;
}

asio::awaitable<bool> OpenclawGatewayService::cached_healthy() {
  if (!cache_) co_return false;
  co_return co_await http_healthy(cache_->port(), settings_.probe_read_limit);
}

std::shared_ptr<OpenclawGateway> OpenclawGatewayService::cached() {
  // Only for tests and the reconcile's read: a plain copy of the pointer.
  auto guard = cache_lock_.try_lock();
  return guard.owns_lock() ? cache_ : nullptr;
}

asio::awaitable<std::expected<std::shared_ptr<OpenclawGateway>, AgentError>> OpenclawGatewayService::ensure(
    fs::path data_dir, std::shared_ptr<kalvex::db::IProviderRepository> providers, EncryptionKey key,
    fs::path install_dir, std::optional<kalvex::api::ModelSelection> selection) {
  const fs::path home = data_dir / "openclaw-home";
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) co_return std::unexpected(AgentError::internal("create openclaw home " + home.string() + ": " + ec.message()));

  auto wanted = co_await resolve_gateway_state(providers, key, std::move(selection));
  if (!wanted) {
    auto guard = co_await cache_lock_.lock();
    if (co_await cached_healthy()) co_return cache_;
    co_return std::unexpected(std::move(wanted.error()));
  }
  {
    auto guard = co_await cache_lock_.lock();
    // (g++ 12 mis-evaluates co_await inside && and ||: keep each on its own.)
    const bool healthy = co_await cached_healthy();
    if (healthy && config_matches(home, *wanted)) co_return cache_;
  }
  auto start_guard = co_await start_lock_.lock();
  {
    auto guard = co_await cache_lock_.lock();
    if (co_await cached_healthy()) {
      if (config_matches(home, *wanted)) co_return cache_;
      kalvex::log::info(kGatewayTarget,
                        "openclaw gateway: provider credential or model changed (provider switch / login / JWT refresh), "
                        "rewriting config for hot reload",
                        {{"port", cache_->port()}});
      if (auto w = rewrite_config(home, *wanted, cache_->token()); !w) co_return std::unexpected(std::move(w.error()));
      co_return cache_;
    }
  }
  co_return co_await start_or_adopt(data_dir, home, install_dir, *wanted);
}

asio::awaitable<std::expected<std::shared_ptr<OpenclawGateway>, AgentError>> OpenclawGatewayService::start_or_adopt(
    const fs::path& data_dir, const fs::path& home, const fs::path& install_dir, const ProviderValues& wanted) {
  const fs::path entry = entry_path(install_dir);
  auto store = [this](std::shared_ptr<OpenclawGateway> gw) -> asio::awaitable<std::shared_ptr<OpenclawGateway>> {
    std::shared_ptr<OpenclawGateway> old;
    {
      auto guard = co_await cache_lock_.lock();
      old = std::exchange(cache_, gw);
    }
    co_return gw;  // `old` is released here, outside the lock
  };

  std::uint16_t port = 0;
  std::string token;
  if (auto state = read_state(data_dir)) {
    if (co_await http_healthy(state->port, settings_.probe_read_limit)) {
      kalvex::log::info(kGatewayTarget, "openclaw gateway: adopting healthy instance from state", {{"port", state->port}});
      if (!config_matches(home, wanted)) {
        kalvex::log::info(kGatewayTarget,
                          "openclaw gateway: adopting daemon has a stale provider state, rewriting config for hot reload",
                          {{"port", state->port}});
        if (auto w = rewrite_config(home, wanted, state->token); !w) co_return std::unexpected(std::move(w.error()));
      }
      auto gw = std::make_shared<OpenclawGateway>(state->token, home, state->pid, state->port, nullptr, entry);
      co_return co_await store(std::move(gw));
    }
    port = state->port;
    token = state->token;
  } else {
    auto p = free_port();
    if (!p) co_return std::unexpected(std::move(p.error()));
    port = *p;
    auto t = random_token();
    if (!t) co_return std::unexpected(std::move(t.error()));
    token = std::move(*t);
  }
  if (auto w = rewrite_config(home, wanted, token); !w) co_return std::unexpected(std::move(w.error()));

  // Start the daemon.
  auto node = co_await kalvexcore_runtime::node_runtime::ensure_node_runtime_with_reporter(nullptr);
  if (!node) {
    co_return std::unexpected(AgentError::bad_request("openclaw gateway node runtime unavailable: " + node.error().message));
  }
  std::error_code ec;
  if (!fs::is_regular_file(entry, ec)) {
    co_return std::unexpected(
        AgentError::bad_request("openclaw gateway entry missing: " + entry.string() + " (extension not fully installed?)"));
  }
  const fs::path log = log_path(home);
  // The port is free when reserved but not held until the daemon listens, so
  // another program can take it in the gap (an outgoing connection's local
  // port is enough); the daemon then exits at once. Such a start is retried
  // on a newly reserved port, with the same token, instead of failing.
  std::shared_ptr<GatewayProcess> process;
  std::uint32_t pid = 0;
  for (int attempt = 1;; ++attempt) {
    auto launched = co_await launch_daemon(node->node, entry, home, log, port);
    if (!launched) co_return std::unexpected(std::move(launched.error()));
    std::tie(process, pid) = std::move(*launched);
    const auto readiness = co_await wait_ready(*process, port, settings_);
    if (readiness == Readiness::ready) break;
    if (readiness == Readiness::exited && attempt < kLaunchAttempts) {
      auto fresh = free_port();
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      kalvex::log::warn(kGatewayTarget, "openclaw gateway exited before it became ready, starting it on another port",
                        {{"port", port}, {"next_port", *fresh}, {"log", log.string()}});
      port = *fresh;
      continue;
    }
    // A daemon that never answered serves nobody: stop it.
    process->stop();
    co_return std::unexpected(AgentError::internal("openclaw gateway did not become ready on port " +
                                                   std::to_string(port) + " (see " + log.string() + ")"));
  }
  write_state(data_dir, GatewayState{port, token, pid});
  kalvex::log::info(kGatewayTarget, "openclaw gateway ready", {{"port", port}, {"pid", pid}});
  auto gw = std::make_shared<OpenclawGateway>(token, home, pid, port, std::move(process), entry);
  co_return co_await store(std::move(gw));
}

asio::awaitable<void> OpenclawGatewayService::reconcile_credential(std::string provider_id, fs::path data_dir,
                                                                   std::shared_ptr<kalvex::db::IProviderRepository> providers,
                                                                   EncryptionKey key) {
  auto listed = co_await providers->list();
  if (!listed) {
    kalvex::log::warn(kGatewayTarget, "openclaw gateway: credential reconcile skipped (provider list failed)",
                      {{"error", listed.error().message()}});
    co_return;
  }
  auto vantorel = find_vantorel_provider(*listed);
  if (!vantorel || vantorel->id != provider_id) co_return;
  auto api_key = decrypt_provider_key(*vantorel, key);
  if (!api_key) {
    kalvex::log::warn(kGatewayTarget, "openclaw gateway: credential reconcile skipped (undecryptable key)",
                      {{"error", api_key.error().to_string()}});
    co_return;
  }
  const fs::path home = data_dir / "openclaw-home";
  std::uint16_t port = 0;
  std::string token;
  {
    auto guard = co_await cache_lock_.lock();
    if (cache_) {
      port = cache_->port();
      token = cache_->token();
    } else if (auto state = read_state(data_dir)) {
      port = state->port;
      token = state->token;
    } else {
      co_return;
    }
  }
  const ProviderValues wanted{vantorel->base_url, std::move(*api_key), kVantorelModel};
  const std::string marker = vantorel_endpoint_marker();
  auto serves_vantorel = [&] {
    auto current = config_state(home);
    return current && current->base_url.find(marker) != std::string::npos;
  };
  if (!serves_vantorel()) co_return;
  if (!co_await http_healthy(port, settings_.probe_read_limit)) co_return;
  if (config_matches(home, wanted)) co_return;
  auto start_guard = co_await start_lock_.lock();
  if (!serves_vantorel() || config_matches(home, wanted)) co_return;
  if (auto w = rewrite_config(home, wanted, token); w) {
    kalvex::log::info(kGatewayTarget,
                      "openclaw gateway: provider credential changed (login/logout or JWT refresh), rewriting config for "
                      "hot reload",
                      {{"port", port}});
  } else {
    kalvex::log::warn(kGatewayTarget, "openclaw gateway: credential reconcile rewrite failed",
                      {{"port", port}, {"error", w.error().to_string()}});
  }
}

asio::awaitable<std::expected<std::shared_ptr<OpenclawGateway>, AgentError>> ensure_openclaw_gateway(
    fs::path data_dir, std::shared_ptr<kalvex::db::IProviderRepository> providers, EncryptionKey key,
    fs::path install_dir, std::optional<kalvex::api::ModelSelection> selection) {
  auto service = OpenclawGatewayService::process_wide();
  co_return co_await service->ensure(std::move(data_dir), std::move(providers), key, std::move(install_dir),
                                     std::move(selection));
}

asio::awaitable<void> reconcile_openclaw_gateway_credential(std::string provider_id, fs::path data_dir,
                                                            std::shared_ptr<kalvex::db::IProviderRepository> providers,
                                                            EncryptionKey key) {
  auto service = OpenclawGatewayService::process_wide();
  co_await service->reconcile_credential(std::move(provider_id), std::move(data_dir), std::move(providers), key);
}

}  // namespace kalvexcore_ai_agent::factory
