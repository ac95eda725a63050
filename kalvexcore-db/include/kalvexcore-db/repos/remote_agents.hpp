#pragma once
// Agents reached over the network. auth_token, device_private_key and
// device_token are secrets: stored and returned exactly as the caller hands
// them over (already protected there), never logged.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/agents.hpp"

namespace kalvex::db {

struct CreateRemoteAgentParams {
  std::string name;
  std::string protocol;  // "openclaw", "zeroclaw" or "acp"
  std::string url;
  std::string auth_type;  // "bearer", "password" or "none"
  std::optional<std::string> auth_token;
  bool allow_insecure = false;
  std::optional<std::string> avatar;
  std::optional<std::string> description;
  std::optional<std::string> device_id;
  std::optional<std::string> device_public_key;
  std::optional<std::string> device_private_key;
  std::optional<std::string> device_token;
};

// The user-editable columns; absent members keep the stored value. The
// device identity, status and last_connected_at cannot change through it.
struct UpdateRemoteAgentParams {
  std::optional<std::string> name;
  std::optional<std::string> protocol;
  std::optional<std::string> url;
  std::optional<std::string> auth_type;
  Patch<std::string> auth_token;
  std::optional<bool> allow_insecure;
  Patch<std::string> avatar;
  Patch<std::string> description;
};

class IRemoteAgentRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~IRemoteAgentRepository() = default;

  // Oldest first.
  virtual Result<std::vector<RemoteAgentRow>> list() = 0;
  virtual Result<std::optional<RemoteAgentRow>> find_by_id(std::string id) = 0;
  // A new "ra_<uuid v7>" row with status "unknown".
  virtual Result<RemoteAgentRow> create(CreateRemoteAgentParams params) = 0;
  // NotFound "Remote agent '{}' not found" for update, remove and update_status.
  virtual Result<RemoteAgentRow> update(std::string id, UpdateRemoteAgentParams patch) = 0;
  virtual Result<void> remove(std::string id) = 0;
  // An absent time keeps the stored last_connected_at.
  virtual Result<void> update_status(std::string id, std::string status,
                                     std::optional<std::int64_t> last_connected_at) = 0;
};

}  // namespace kalvex::db
