#pragma once
// Repository of the skill list (the source of truth for which skills exist,
// where their folders lie and which the user deleted) and of the skill
// import history. Skills are deleted softly and revived by the next upsert
// of their name, with the id and creation time they were first given.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/agents.hpp"

namespace kalvex::db {

struct UpsertSkillParams {
  std::string name;
  std::optional<std::string> description;
  std::string path;
  std::string source = "user";  // "user", "builtin", "extension" or "cron"
  bool enabled = true;
};

// Absent values are written as NULL.
struct CreateSkillImportRecordParams {
  std::string operation_id;
  std::string source_label;
  std::string source_name;
  std::string status;  // "imported", "failed" or "overwritten"
  std::optional<std::string> source_path;
  std::optional<std::string> skill_id;
  std::optional<std::string> skill_name;
  std::optional<std::string> error_code;
  std::optional<std::string> error_path;
  std::optional<std::int64_t> actual_bytes;
  std::optional<std::int64_t> limit_bytes;
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> column;
};

// A builtin, extension or scheduled-job skill never takes the place of a
// skill the user made and keeps live and enabled under the same name.
inline bool holds_name_against_managed(const SkillRow& row) {
  return row.source == "user" && !row.deleted_at && row.enabled;
}

class ISkillRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~ISkillRepository() = default;

  // Live skills (not deleted, enabled), most recently updated first, then
  // by name.
  virtual Result<std::vector<SkillRow>> list() = 0;
  virtual Result<std::optional<SkillRow>> find_by_name(std::string name) = 0;
  // Any state: disabled and deleted rows too.
  virtual Result<std::optional<SkillRow>> find_by_name_any(std::string name) = 0;
  virtual Result<SkillRow> upsert(UpsertSkillParams params) = 0;
  // Upserts each row in turn as `upsert` does, except a name that
  // holds_name_against_managed keeps, which is left as it is. Returns the
  // rows written, in order. The SQLite repository writes the whole batch in
  // one transaction (one commit for a whole catalogue, and nothing on a
  // failure); this default is one statement at a time, for test doubles.
  virtual Result<std::vector<SkillRow>> upsert_managed(std::vector<UpsertSkillParams> rows) {
    std::vector<SkillRow> written;
    for (auto& params : rows) {
      auto existing = co_await find_by_name_any(params.name);
      if (!existing) co_return std::unexpected(std::move(existing.error()));
      if (*existing && holds_name_against_managed(**existing)) continue;
      auto stored = co_await upsert(std::move(params));
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      written.push_back(std::move(*stored));
    }
    co_return written;
  }
  // Soft delete of a live or disabled row; NotFound "skill '{}'" otherwise.
  virtual Result<SkillRow> delete_by_name(std::string name) = 0;
  virtual Result<SkillImportRecordRow> create_import_record(CreateSkillImportRecordParams params) = 0;
  // Newest first; a limit of 0 or less returns nothing.
  virtual Result<std::vector<SkillImportRecordRow>> list_import_records(std::int64_t limit) = 0;
};

}  // namespace kalvex::db
