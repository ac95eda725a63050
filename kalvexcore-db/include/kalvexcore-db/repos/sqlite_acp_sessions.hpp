#pragma once
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/acp_sessions.hpp"

namespace kalvex::db {

class SqliteAcpSessionRepository final : public IAcpSessionRepository {
 public:
  explicit SqliteAcpSessionRepository(Database db) : db_(std::move(db)) {}

  Result<std::optional<AcpSessionRow>> get(std::string conversation_id) override;
  Result<AcpSessionRow> create(NewAcpSession session) override;
  Result<bool> update_session_id(std::string conversation_id, std::string session_id) override;
  Result<bool> clear_session_id(std::string conversation_id) override;
  Result<bool> remove(std::string conversation_id) override;
  Result<std::optional<PersistedSessionState>> load_runtime_state(std::string conversation_id) override;
  Result<bool> save_runtime_state(std::string conversation_id, RuntimeStateUpdate update) override;

 private:
  Database db_;
};

}  // namespace kalvex::db
