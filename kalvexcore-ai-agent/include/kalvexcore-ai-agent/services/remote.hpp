#pragma once
// Remote agents: agent endpoints registered by a WebSocket URL. The records
// belong to the server as a whole (no operation looks at the user). The
// credential and the device key pair are stored only encrypted under the
// stored-secret key; the views mask the credential and never carry the
// private key or the device token. The two reachability checks open one
// WebSocket connection and drop it after the opening handshake.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/remote_agent.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/repos/remote_agents.hpp"

namespace kalvexcore_ai_agent::services::remote {

using kalvex::RemoteAgentAuthType;
using kalvex::RemoteAgentProtocol;
using kalvex::RemoteAgentStatus;

// How long a request waits for the opening handshake.
struct RemoteAgentLimits {
  std::chrono::milliseconds test_connection{std::chrono::seconds(10)};
  std::chrono::milliseconds handshake{std::chrono::seconds(15)};

  // The defaults, each replaced by a positive whole number of milliseconds in
  // KALVEX_REMOTE_AGENT_TEST_TIMEOUT_MS / KALVEX_REMOTE_AGENT_HANDSHAKE_TIMEOUT_MS
  // (anything else warns and keeps the default).
  static RemoteAgentLimits from_env();
};

std::string enum_to_str(RemoteAgentProtocol value);
std::string enum_to_str(RemoteAgentAuthType value);
// Exact, case-sensitive; any other text reads as the fallback ("unknown",
// "acp", "none").
RemoteAgentStatus parse_status(std::string_view text);
RemoteAgentProtocol parse_protocol(std::string_view text);
RemoteAgentAuthType parse_auth_type(std::string_view text);

// BadRequest "URL must use ws:// or wss:// protocol" unless the URL as given
// begins with one of them (case-sensitive).
std::expected<void, AgentError> validate_ws_url(std::string_view url);
// Blank name, blank URL, then the scheme: the first failing rule.
std::expected<void, AgentError> validate_create_request(const kalvex::api::CreateRemoteAgentRequest& request);

// A fresh device identity: "dev_" id and the Base64 public key and seed,
// each encrypted under `key`.
struct DeviceKeypair {
  std::string device_id;
  std::string public_key;   // encrypted
  std::string private_key;  // encrypted
};
std::expected<DeviceKeypair, AgentError> generate_device_keypair(std::span<const std::uint8_t> key);

// "***" and the credential's last four bytes when it has five or more,
// moved forward to a character boundary so that no character is split;
// "***" alone otherwise.
std::string mask_credential(std::string_view plaintext);

AgentError db_err(const kalvex::db::DbError& error);

class RemoteAgentService {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, AgentError>>;

  RemoteAgentService(std::shared_ptr<kalvex::db::IRemoteAgentRepository> repo, std::array<std::uint8_t, 32> key,
                     RemoteAgentLimits limits = {});

  // Oldest first.
  Result<std::vector<kalvex::api::RemoteAgentListItem>> list();
  Result<kalvex::api::RemoteAgentResponse> get(std::string id);
  Result<kalvex::api::RemoteAgentResponse> create(kalvex::api::CreateRemoteAgentRequest request);
  Result<kalvex::api::RemoteAgentResponse> update(std::string id, kalvex::api::UpdateRemoteAgentRequest request);
  Result<void> remove(std::string id);

  // One opening handshake against a URL that is not stored; nothing is read
  // or written.
  Result<void> test_connection(kalvex::api::TestRemoteAgentConnectionRequest request);
  // One opening handshake against a stored OpenClaw record; the outcome is
  // written into its status ("connected" with the time, or "error").
  Result<kalvex::api::HandshakeResponse> handshake(std::string id);

  kalvex::api::RemoteAgentResponse row_to_response(kalvex::db::RemoteAgentRow row) const;
  static kalvex::api::RemoteAgentListItem row_to_list_item(kalvex::db::RemoteAgentRow row);

 private:
  std::shared_ptr<kalvex::db::IRemoteAgentRepository> repo_;
  std::array<std::uint8_t, 32> key_{};
  RemoteAgentLimits limits_;
};

}  // namespace kalvexcore_ai_agent::services::remote
