#pragma once
// The OpenClaw gateway: one local Node.js daemon for the whole server that
// agents of the back end "openclaw" connect to. It is started from the
// OpenClaw package in the agent's install directory, listens on a loopback
// port, admits clients with its token and forwards model calls to the one
// provider written into its configuration file. A daemon started by an
// earlier server is adopted through the state file; a changed provider
// credential or model is written into the configuration for the running
// daemon to reload.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api-types/agent_build_extra.hpp"
#include "api-types/agent_discovery.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-ai-agent/factory/provider_selection.hpp"
#include "kalvexcore-db/repos/providers.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"

namespace kalvexcore_ai_agent::factory {

inline constexpr const char* kOpenclawProviderKey = "kalvex";
inline constexpr const char* kVantorelModel = "vantorel-instruct";

struct OpenclawGatewaySettings {
  std::chrono::milliseconds readiness_deadline{20'000};
  std::chrono::milliseconds readiness_interval{300};
  std::chrono::milliseconds probe_read_limit{3'000};
};

class GatewayProcess;

// The current gateway; the daemon is killed when the last holder lets go
// (a spawned one through its process handle, an adopted one only when its
// command line still names the entry script and "gateway").
class OpenclawGateway {
 public:
  OpenclawGateway(std::string token, std::filesystem::path home, std::optional<std::uint32_t> pid, std::uint16_t port,
                  std::shared_ptr<GatewayProcess> process, std::filesystem::path entry);
  ~OpenclawGateway();
  OpenclawGateway(const OpenclawGateway&) = delete;
  OpenclawGateway& operator=(const OpenclawGateway&) = delete;

  const std::string& token() const { return token_; }
  const std::filesystem::path& home() const { return home_; }
  std::optional<std::uint32_t> pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  std::string token_;
  std::filesystem::path home_;
  std::optional<std::uint32_t> pid_;
  std::uint16_t port_;
  std::shared_ptr<GatewayProcess> process_;  // null for an adopted daemon
  std::filesystem::path entry_;
};

struct GatewayState {
  std::uint16_t port = 0;
  std::string token;
  std::optional<std::uint32_t> pid;
  friend bool operator==(const GatewayState&, const GatewayState&) = default;
};

using GatewayConfigState = provider_selection::ProviderValues;

// The process-wide start lock and cache, with the timers as settings.
class OpenclawGatewayService {
 public:
  explicit OpenclawGatewayService(OpenclawGatewaySettings settings = {}) : settings_(settings) {}
  static std::shared_ptr<OpenclawGatewayService> process_wide();

  boost::asio::awaitable<std::expected<std::shared_ptr<OpenclawGateway>, AgentError>> ensure(
      std::filesystem::path data_dir, std::shared_ptr<kalvex::db::IProviderRepository> providers, EncryptionKey key,
      std::filesystem::path install_dir, std::optional<kalvex::api::ModelSelection> selection);

  // After a provider's credential changed: rewrites a running gateway's
  // configuration when it serves the Vantorel provider. Logs, never fails.
  boost::asio::awaitable<void> reconcile_credential(std::string provider_id, std::filesystem::path data_dir,
                                                    std::shared_ptr<kalvex::db::IProviderRepository> providers,
                                                    EncryptionKey key);

  std::shared_ptr<OpenclawGateway> cached();

 private:
  // Under the cache lock: whether the cached gateway answers.
  boost::asio::awaitable<bool> cached_healthy();
  boost::asio::awaitable<std::expected<std::shared_ptr<OpenclawGateway>, AgentError>> start_or_adopt(
      const std::filesystem::path& data_dir, const std::filesystem::path& home, const std::filesystem::path& install_dir,
      const provider_selection::ProviderValues& wanted);

  OpenclawGatewaySettings settings_;
  kalvexcore_runtime::AsyncMutex start_lock_;
  kalvexcore_runtime::AsyncMutex cache_lock_;
  std::shared_ptr<OpenclawGateway> cache_;
};

boost::asio::awaitable<std::expected<std::shared_ptr<OpenclawGateway>, AgentError>> ensure_openclaw_gateway(
    std::filesystem::path data_dir, std::shared_ptr<kalvex::db::IProviderRepository> providers, EncryptionKey key,
    std::filesystem::path install_dir, std::optional<kalvex::api::ModelSelection> selection);
boost::asio::awaitable<void> reconcile_openclaw_gateway_credential(
    std::string provider_id, std::filesystem::path data_dir, std::shared_ptr<kalvex::db::IProviderRepository> providers,
    EncryptionKey key);

std::filesystem::path install_dir_from_env(const std::vector<kalvex::api::AgentEnvEntry>& env);
boost::asio::awaitable<bool> http_healthy(std::uint16_t port,
                                          std::chrono::milliseconds read_limit = std::chrono::milliseconds(3000));
std::expected<std::uint16_t, AgentError> free_port();
std::expected<std::string, AgentError> random_token();
std::optional<GatewayState> read_state(const std::filesystem::path& data_dir);
void write_state(const std::filesystem::path& data_dir, const GatewayState& state);
std::optional<GatewayConfigState> config_state(const std::filesystem::path& home);
bool config_matches(const std::filesystem::path& home, const provider_selection::ProviderValues& wanted);
std::expected<void, AgentError> rewrite_config(const std::filesystem::path& home,
                                               const provider_selection::ProviderValues& wanted,
                                               const std::string& token);
std::optional<kalvex::db::Provider> find_vantorel_provider(const std::vector<kalvex::db::Provider>& providers);
std::expected<std::string, AgentError> decrypt_provider_key(const kalvex::db::Provider& provider, EncryptionKey key);
std::optional<std::string> first_declared_model(const kalvex::db::Provider& provider);

// Writes the whole file with owner-only permissions, also when it existed
// with wider ones.
std::expected<void, std::string> write_owner_only(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kalvexcore_ai_agent::factory
