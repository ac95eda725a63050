#include "kalvexcore-system/settings.hpp"

#include <algorithm>
#include <array>

namespace kalvexcore_system {
namespace settings {
namespace {

constexpr std::array<std::string_view, 18> kLanguages = {
    "en-US", "zh-CN", "zh-TW", "ja-JP", "ko-KR", "fr-FR", "de-DE", "es-ES", "pt-BR",
    "ru-RU", "ar-SA", "it-IT", "nl-NL", "pl-PL", "tr-TR", "vi-VN", "th-TH", "id-ID"};

kalvex::api::SystemSettingsResponse to_response(const kalvex::db::SystemSettings& row) {
  return {row.language, row.notification_enabled, row.cron_notification_enabled, row.command_queue_enabled,
          row.save_upload_to_workspace};
}

}  // namespace

std::expected<void, SystemError> validate_language(std::string_view code) {
  if (std::ranges::find(kLanguages, code) != kLanguages.end()) return {};
  return std::unexpected(SystemError::bad_request("Unsupported language code: '" + std::string(code) + "'"));
}

}  // namespace settings

auto SettingsService::get_settings()
    -> boost::asio::awaitable<std::expected<kalvex::api::SystemSettingsResponse, SystemError>> {
  auto row = co_await repo_->get_settings();
  if (!row) co_return std::unexpected(SystemError::internal("Failed to get settings: " + row.error().message()));
  if (!*row) co_return kalvex::api::SystemSettingsResponse{};
  co_return settings::to_response(**row);
}

auto SettingsService::update_settings(kalvex::api::UpdateSettingsRequest request)
    -> boost::asio::awaitable<std::expected<kalvex::api::SystemSettingsResponse, SystemError>> {
  if (request.language) {
    if (auto valid = settings::validate_language(*request.language); !valid)
      co_return std::unexpected(std::move(valid.error()));
  }
  kalvex::db::SettingsPatch patch{std::move(request.language), request.notification_enabled,
                                  request.cron_notification_enabled, request.command_queue_enabled,
                                  request.save_upload_to_workspace};
  auto row = co_await repo_->patch_settings(std::move(patch));
  if (!row) co_return std::unexpected(SystemError::internal("Failed to update settings: " + row.error().message()));
  co_return settings::to_response(*row);
}

}  // namespace kalvexcore_system
