#pragma once
// The application settings: the one row (id 1) of system_settings. The row
// exists from the first upsert on; until then get_settings is empty.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/users.hpp"

namespace kalvex::db {

// A change of some settings: an absent member keeps what is stored.
struct SettingsPatch {
  std::optional<std::string> language;
  std::optional<bool> notification_enabled;
  std::optional<bool> cron_notification_enabled;
  std::optional<bool> command_queue_enabled;
  std::optional<bool> save_upload_to_workspace;
};

class ISettingsRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~ISettingsRepository() = default;

  virtual Result<std::optional<SystemSettings>> get_settings() = 0;
  // Writes every column of row 1 (created when missing) and returns the row
  // as written.
  virtual Result<SystemSettings> upsert_settings(std::string language, bool notification_enabled,
                                                 bool cron_notification_enabled, bool command_queue_enabled,
                                                 bool save_upload_to_workspace) = 0;
  // Merges the patch into row 1 in one statement (the row is created with
  // the column defaults for what the patch leaves out), so concurrent
  // patches of different settings never undo each other. Returns the row.
  virtual Result<SystemSettings> patch_settings(SettingsPatch patch) = 0;
};

}  // namespace kalvex::db
