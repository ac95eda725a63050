#pragma once
// Model provider records. The API key arrives encrypted and the list and map
// columns arrive as JSON text; all are stored and returned unchanged.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/users.hpp"

namespace kalvex::db {

struct CreateProviderParams {
  std::optional<std::string> id;  // minted ("prov_<uuid v7>") when absent
  std::string platform;
  std::string name;
  std::string base_url;
  std::string api_key_encrypted;
  std::string models;  // JSON array
  bool enabled = true;
  std::string capabilities;  // JSON array
  std::optional<std::int64_t> context_limit;
  std::optional<std::string> model_protocols;
  std::optional<std::string> model_enabled;
  std::optional<std::string> model_health;
  std::optional<std::string> bedrock_config;
  bool is_full_url = false;
};

// Absent members keep the stored value; the Patch members can also clear
// their column to NULL.
struct UpdateProviderParams {
  std::optional<std::string> platform;
  std::optional<std::string> name;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key_encrypted;
  std::optional<std::string> models;
  std::optional<bool> enabled;
  std::optional<std::string> capabilities;
  Patch<std::int64_t> context_limit;
  Patch<std::string> model_protocols;
  Patch<std::string> model_enabled;
  Patch<std::string> model_health;
  Patch<std::string> bedrock_config;
  std::optional<bool> is_full_url;
};

class IProviderRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~IProviderRepository() = default;

  // Oldest first by created_at.
  virtual Result<std::vector<Provider>> list() = 0;
  virtual Result<std::optional<Provider>> find_by_id(std::string id) = 0;
  // Conflict "Provider with id '{}' already exists" for a taken id.
  virtual Result<Provider> create(CreateProviderParams params) = 0;
  // Reads, merges and rewrites the whole row with a new updated_at (also for
  // an empty patch), in one write transaction. NotFound "Provider '{}' not found".
  virtual Result<Provider> update(std::string id, UpdateProviderParams patch) = 0;
  // NotFound "Provider '{}' not found" when no row was deleted.
  virtual Result<void> remove(std::string id) = 0;
};

}  // namespace kalvex::db
