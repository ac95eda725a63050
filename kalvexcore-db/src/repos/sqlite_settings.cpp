#include "kalvexcore-db/repos/sqlite_settings.hpp"

#include "kalvexcore-common/timestamp.hpp"

namespace kalvex::db {

auto SqliteSettingsRepository::get_settings() -> Result<std::optional<SystemSettings>> {
  co_return co_await db_.run(
      [](Connection& c) { return c.fetch_optional<SystemSettings>("SELECT * FROM system_settings WHERE id = 1"); });
}

auto SqliteSettingsRepository::upsert_settings(std::string language, bool notification_enabled,
                                               bool cron_notification_enabled, bool command_queue_enabled,
                                               bool save_upload_to_workspace) -> Result<SystemSettings> {
  SystemSettings s;
  s.id = 1;
  s.language = std::move(language);
  s.notification_enabled = notification_enabled;
  s.cron_notification_enabled = cron_notification_enabled;
  s.command_queue_enabled = command_queue_enabled;
  s.save_upload_to_workspace = save_upload_to_workspace;
  s.updated_at = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<SystemSettings, DbError> {
    auto r = c.execute(
        "INSERT INTO system_settings (id, language, notification_enabled, cron_notification_enabled, "
        "command_queue_enabled, save_upload_to_workspace, updated_at) VALUES (1, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET language = excluded.language, "
        "notification_enabled = excluded.notification_enabled, "
        "cron_notification_enabled = excluded.cron_notification_enabled, "
        "command_queue_enabled = excluded.command_queue_enabled, "
        "save_upload_to_workspace = excluded.save_upload_to_workspace, updated_at = excluded.updated_at",
        s.language, s.notification_enabled, s.cron_notification_enabled, s.command_queue_enabled,
        s.save_upload_to_workspace, s.updated_at);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(s);
  });
}

}  // namespace kalvex::db
