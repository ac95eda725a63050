#pragma once
// Records of the remote-agent routes under /api/remote-agents: agents reached
// over a WebSocket URL.
#include <cstdint>
#include <optional>
#include <string>

#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

struct CreateRemoteAgentRequest {
  std::string name;
  RemoteAgentProtocol protocol = RemoteAgentProtocol::Acp;
  std::string url;
  RemoteAgentAuthType auth_type = RemoteAgentAuthType::None;
  std::optional<std::string> auth_token;
  bool allow_insecure = false;  // absent or null reads as false
  std::optional<std::string> avatar;
  std::optional<std::string> description;
  friend bool operator==(const CreateRemoteAgentRequest&, const CreateRemoteAgentRequest&) = default;
};
KALVEX_RECORD(CreateRemoteAgentRequest);

// Absent or null keeps a value; the token, avatar and description can also be
// cleared with null.
struct UpdateRemoteAgentRequest {
  std::optional<std::string> name;
  std::optional<RemoteAgentProtocol> protocol;
  std::optional<std::string> url;
  std::optional<RemoteAgentAuthType> auth_type;
  Patch<std::string> auth_token;
  std::optional<bool> allow_insecure;
  Patch<std::string> avatar;
  Patch<std::string> description;
  friend bool operator==(const UpdateRemoteAgentRequest&, const UpdateRemoteAgentRequest&) = default;
};
KALVEX_RECORD(UpdateRemoteAgentRequest);

// Connection parameters tried before saving.
struct TestRemoteAgentConnectionRequest {
  std::string url;
  std::optional<RemoteAgentAuthType> auth_type;
  std::optional<std::string> auth_token;
  bool allow_insecure = false;
  friend bool operator==(const TestRemoteAgentConnectionRequest&, const TestRemoteAgentConnectionRequest&) = default;
};
KALVEX_RECORD(TestRemoteAgentConnectionRequest);

struct RemoteAgentListItem {
  std::string id;
  std::string name;
  RemoteAgentProtocol protocol = RemoteAgentProtocol::Acp;
  std::string url;
  RemoteAgentAuthType auth_type = RemoteAgentAuthType::None;
  bool allow_insecure = false;
  std::optional<std::string> avatar;
  std::optional<std::string> description;
  RemoteAgentStatus status = RemoteAgentStatus::Unknown;
  std::optional<std::int64_t> last_connected_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const RemoteAgentListItem&, const RemoteAgentListItem&) = default;
};
KALVEX_RECORD(RemoteAgentListItem);

struct RemoteAgentResponse {
  std::string id;
  std::string name;
  RemoteAgentProtocol protocol = RemoteAgentProtocol::Acp;
  std::string url;
  RemoteAgentAuthType auth_type = RemoteAgentAuthType::None;
  std::optional<std::string> auth_token;  // masked for display; the stored token never leaves the server
  bool allow_insecure = false;
  std::optional<std::string> avatar;
  std::optional<std::string> description;
  std::optional<std::string> device_id;
  std::optional<std::string> device_public_key;
  RemoteAgentStatus status = RemoteAgentStatus::Unknown;
  std::optional<std::int64_t> last_connected_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const RemoteAgentResponse&, const RemoteAgentResponse&) = default;
};
KALVEX_RECORD(RemoteAgentResponse);

struct HandshakeResponse {
  std::string status;
  friend bool operator==(const HandshakeResponse&, const HandshakeResponse&) = default;
};
KALVEX_RECORD(HandshakeResponse);

}  // namespace kalvex::api
