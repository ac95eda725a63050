#pragma once
// Local accounts. Two rows are singled out: the system user (id
// "system_default_user", seeded at start-up, the account local mode runs as)
// and the primary web UI user (the system user, else the row named "admin").
// An account has a password when its hash is not the empty text.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/users.hpp"

namespace kalvex::db {

class IUserRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~IUserRepository() = default;

  // True when at least one account has a non-empty password hash.
  virtual Result<bool> has_users() = 0;
  virtual Result<std::optional<User>> get_system_user() = 0;
  virtual Result<std::optional<User>> get_primary_webui_user() = 0;
  // Conflict "Username '{}' already exists"; NotFound "system_default_user not found".
  virtual Result<void> set_system_user_credentials(std::string username, std::string password_hash) = 0;
  // A new "user_<uuid v7>" account; Conflict when the name is taken.
  virtual Result<User> create_user(std::string username, std::string password_hash) = 0;
  virtual Result<std::optional<User>> find_by_username(std::string username) = 0;
  virtual Result<std::optional<User>> find_by_id(std::string id) = 0;
  virtual Result<std::vector<User>> list_users() = 0;
  // Every row, accounts without a password included.
  virtual Result<std::int64_t> count_users() = 0;
  // The updates fail with NotFound "User '{}' not found" when no row has the id.
  virtual Result<void> update_password(std::string id, std::string password_hash) = 0;
  virtual Result<void> update_username(std::string id, std::string username) = 0;
  // last_login and updated_at get the same time.
  virtual Result<void> update_last_login(std::string id) = 0;
  virtual Result<void> update_jwt_secret(std::string id, std::string jwt_secret) = 0;
};

}  // namespace kalvex::db
