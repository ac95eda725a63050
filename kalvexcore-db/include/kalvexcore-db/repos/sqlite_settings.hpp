#pragma once
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/settings.hpp"

namespace kalvex::db {

class SqliteSettingsRepository final : public ISettingsRepository {
 public:
  explicit SqliteSettingsRepository(Database db) : db_(std::move(db)) {}

  Result<std::optional<SystemSettings>> get_settings() override;
  Result<SystemSettings> upsert_settings(std::string language, bool notification_enabled,
                                         bool cron_notification_enabled, bool command_queue_enabled,
                                         bool save_upload_to_workspace) override;
  Result<SystemSettings> patch_settings(SettingsPatch patch) override;

 private:
  Database db_;
};

}  // namespace kalvex::db
