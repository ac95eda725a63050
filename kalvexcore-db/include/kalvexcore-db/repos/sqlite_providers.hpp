#pragma once
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/providers.hpp"

namespace kalvex::db {

class SqliteProviderRepository final : public IProviderRepository {
 public:
  explicit SqliteProviderRepository(Database db) : db_(std::move(db)) {}

  Result<std::vector<Provider>> list() override;
  Result<std::optional<Provider>> find_by_id(std::string id) override;
  Result<Provider> create(CreateProviderParams params) override;
  Result<Provider> update(std::string id, UpdateProviderParams patch) override;
  Result<void> remove(std::string id) override;

 private:
  Database db_;
};

}  // namespace kalvex::db
