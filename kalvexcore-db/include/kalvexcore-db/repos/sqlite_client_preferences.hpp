#pragma once
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/client_preferences.hpp"

namespace kalvex::db {

class SqliteClientPreferenceRepository final : public IClientPreferenceRepository {
 public:
  explicit SqliteClientPreferenceRepository(Database db) : db_(std::move(db)) {}

  Result<std::vector<ClientPreference>> get_all() override;
  Result<std::vector<ClientPreference>> get_by_keys(std::vector<std::string> keys) override;
  Result<void> upsert_batch(std::vector<std::pair<std::string, std::string>> entries) override;
  Result<void> delete_keys(std::vector<std::string> keys) override;

 private:
  Database db_;
};

}  // namespace kalvex::db
