#include "kalvexcore-db/repos/sqlite_settings.hpp"

#include "kalvexcore-common/timestamp.hpp"
#include "repos/sql_values.hpp"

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

auto SqliteSettingsRepository::patch_settings(SettingsPatch patch) -> Result<SystemSettings> {
  const std::int64_t now = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<SystemSettings, DbError> {
    // Absent values bind as NULL: the insert falls back to the column
    // defaults, the update to the stored column.
    auto row = detail::fetch_returning<SystemSettings>(
        c,
        "INSERT INTO system_settings (id, language, notification_enabled, cron_notification_enabled, "
        "command_queue_enabled, save_upload_to_workspace, updated_at) VALUES (1, COALESCE(?1, 'en-US'), "
        "COALESCE(?2, 1), COALESCE(?3, 0), COALESCE(?4, 0), COALESCE(?5, 0), ?6) "
        "ON CONFLICT(id) DO UPDATE SET language = COALESCE(?1, language), "
        "notification_enabled = COALESCE(?2, notification_enabled), "
        "cron_notification_enabled = COALESCE(?3, cron_notification_enabled), "
        "command_queue_enabled = COALESCE(?4, command_queue_enabled), "
        "save_upload_to_workspace = COALESCE(?5, save_upload_to_workspace), updated_at = ?6 RETURNING *",
        patch.language, patch.notification_enabled, patch.cron_notification_enabled, patch.command_queue_enabled,
        patch.save_upload_to_workspace, now);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(DbError::query("settings upsert returned no row"));
    return std::move(**row);
  });
}

}  // namespace kalvex::db
