#pragma once
// The stored ACP session of a conversation: which agent it runs on, the
// session id to resume, and the session's runtime state (mode, model,
// configuration selections, context usage) kept under "runtime" in the
// row's session_config JSON. A missing row is never an error for the
// writes: they answer false and the caller decides.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/conversations.hpp"

namespace kalvex::db {

struct NewAcpSession {
  std::string conversation_id;
  std::string agent_source;
  std::string agent_id;
};

// The runtime state as stored. config_selections and context_usage are the
// compact JSON text (keys sorted) of whatever value was saved.
struct PersistedSessionState {
  std::optional<std::string> current_mode_id;
  std::optional<std::string> current_model_id;
  std::optional<std::string> config_selections;
  std::optional<std::string> context_usage;
  bool operator==(const PersistedSessionState&) const = default;
};

// Keep, clear or set each member. The two ids are stored as JSON strings;
// config_selections and context_usage are JSON texts stored as parsed values.
struct RuntimeStateUpdate {
  Patch<std::string> current_mode_id;
  Patch<std::string> current_model_id;
  Patch<std::string> config_selections;
  Patch<std::string> context_usage;
};

class IAcpSessionRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~IAcpSessionRepository() = default;

  virtual Result<std::optional<AcpSessionRow>> get(std::string conversation_id) = 0;
  // A new 'idle' row with an empty config. Conflict "acp_session row for
  // conversation '{}' already exists".
  virtual Result<AcpSessionRow> create(NewAcpSession session) = 0;
  virtual Result<bool> update_session_id(std::string conversation_id, std::string session_id) = 0;
  virtual Result<bool> clear_session_id(std::string conversation_id) = 0;
  virtual Result<bool> remove(std::string conversation_id) = 0;
  // Empty without a row; all members empty when there is no "runtime" object.
  // Init "invalid session_config JSON: {}" for a document that does not parse.
  virtual Result<std::optional<PersistedSessionState>> load_runtime_state(std::string conversation_id) = 0;
  // Applies the update to "runtime", leaving every other member alone. An
  // update that keeps everything answers true without touching the database.
  virtual Result<bool> save_runtime_state(std::string conversation_id, RuntimeStateUpdate update) = 0;
};

}  // namespace kalvex::db
