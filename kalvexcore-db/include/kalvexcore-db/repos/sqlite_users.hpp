#pragma once
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/users.hpp"

namespace kalvex::db {

class SqliteUserRepository final : public IUserRepository {
 public:
  explicit SqliteUserRepository(Database db) : db_(std::move(db)) {}

  Result<bool> has_users() override;
  Result<std::optional<User>> get_system_user() override;
  Result<std::optional<User>> get_primary_webui_user() override;
  Result<void> set_system_user_credentials(std::string username, std::string password_hash) override;
  Result<User> create_user(std::string username, std::string password_hash) override;
  Result<std::optional<User>> find_by_username(std::string username) override;
  Result<std::optional<User>> find_by_id(std::string id) override;
  Result<std::vector<User>> list_users() override;
  Result<std::int64_t> count_users() override;
  Result<void> update_password(std::string id, std::string password_hash) override;
  Result<void> update_username(std::string id, std::string username) override;
  Result<void> update_last_login(std::string id) override;
  Result<void> update_jwt_secret(std::string id, std::string jwt_secret) override;

 private:
  Database db_;
};

}  // namespace kalvex::db
