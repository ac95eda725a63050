#pragma once
// Repositories of the earlier assistant storage (tables assistants and
// assistant_overrides), kept so that the assistant service can carry their
// rows into the unified storage. List and map columns are opaque text.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/patch.hpp"
#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/assistants.hpp"

namespace kalvex::db {

// Input of create and upsert; absent optional columns are written as NULL.
struct CreateAssistantParams {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> avatar;
  std::optional<std::string> enabled_skills;
  std::optional<std::string> custom_skill_names;
  std::optional<std::string> disabled_builtin_skills;
  std::optional<std::string> prompts;
  std::optional<std::string> models;
  std::optional<std::string> name_i18n;
  std::optional<std::string> description_i18n;
  std::optional<std::string> prompts_i18n;
};

// A patch: an absent member keeps the stored value; the nullable columns are
// Patch members, which can also clear the column to NULL.
struct UpdateAssistantParams {
  std::optional<std::string> name;
  Patch<std::string> description;
  Patch<std::string> avatar;
  Patch<std::string> enabled_skills;
  Patch<std::string> custom_skill_names;
  Patch<std::string> disabled_builtin_skills;
  Patch<std::string> prompts;
  Patch<std::string> models;
  Patch<std::string> name_i18n;
  Patch<std::string> description_i18n;
  Patch<std::string> prompts_i18n;
};

struct UpsertAssistantOverrideParams {
  std::string assistant_id;
  bool enabled = true;
  std::int32_t sort_order = 0;
  std::optional<std::int64_t> last_used_at;  // absent keeps the stored last use
};

class IAssistantRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~IAssistantRepository() = default;

  // Most recently updated first.
  virtual Result<std::vector<AssistantRow>> list() = 0;
  virtual Result<std::optional<AssistantRow>> get(std::string id) = 0;
  // Conflict "Assistant with id '{}' already exists" when the id is taken.
  virtual Result<AssistantRow> create(CreateAssistantParams params) = 0;
  // Merges the patch into the stored row and writes it with a new
  // updated_at (an empty patch too); nothing when no row has the id.
  virtual Result<std::optional<AssistantRow>> update(std::string id, UpdateAssistantParams patch) = 0;
  virtual Result<bool> remove(std::string id) = 0;
  // Inserts, or replaces every value column and keeps created_at.
  virtual Result<AssistantRow> upsert(CreateAssistantParams params) = 0;
};

class IAssistantOverrideRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~IAssistantOverrideRepository() = default;

  virtual Result<std::optional<AssistantOverrideRow>> get(std::string assistant_id) = 0;
  // In storage order.
  virtual Result<std::vector<AssistantOverrideRow>> get_all() = 0;
  virtual Result<AssistantOverrideRow> upsert(UpsertAssistantOverrideParams params) = 0;
  virtual Result<bool> remove(std::string assistant_id) = 0;
  // Removes the rows of every assistant id not in the list and returns how
  // many went. An empty list removes nothing: it cannot tell "keep none"
  // from a caller that failed to find its assistants.
  virtual Result<std::uint64_t> delete_orphans(std::vector<std::string> keep_ids) = 0;
};

}  // namespace kalvex::db
