#pragma once
// The desktop client's key-value preferences. Keys are free-form text,
// compared exactly (byte order); values are stored and returned unchanged.
// What a key means, and which keys are valid, is the caller's business.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/users.hpp"

namespace kalvex::db {

class IClientPreferenceRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~IClientPreferenceRepository() = default;

  // Every preference, ascending by key.
  virtual Result<std::vector<ClientPreference>> get_all() = 0;
  // The preferences among `keys` that exist, ascending by key (each once).
  // An empty list returns at once without touching the database.
  virtual Result<std::vector<ClientPreference>> get_by_keys(std::vector<std::string> keys) = 0;
  // Writes every pair in one transaction, all stamped with one time; a key
  // given twice keeps the later value. All or nothing. An empty list is a
  // no-op.
  virtual Result<void> upsert_batch(std::vector<std::pair<std::string, std::string>> entries) = 0;
  // Removes the keys that exist; an empty list is a no-op.
  virtual Result<void> delete_keys(std::vector<std::string> keys) = 0;
};

}  // namespace kalvex::db
