#pragma once
// The application settings: display language and four switches, one row.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string_view>

#include "api-types/system.hpp"
#include "kalvexcore-db/repos/settings.hpp"
#include "kalvexcore-system/error.hpp"

namespace kalvexcore_system {
namespace settings {

// One of the 18 supported codes ("en-US", "zh-CN", …), compared exactly.
std::expected<void, SystemError> validate_language(std::string_view code);

}  // namespace settings

class SettingsService {
 public:
  explicit SettingsService(std::shared_ptr<kalvex::db::ISettingsRepository> repo) : repo_(std::move(repo)) {}

  // The stored settings, or the defaults while nothing is stored.
  boost::asio::awaitable<std::expected<kalvex::api::SystemSettingsResponse, SystemError>> get_settings();
  // Merges the given settings into the stored ones (one statement, so
  // concurrent updates of different settings are all kept).
  boost::asio::awaitable<std::expected<kalvex::api::SystemSettingsResponse, SystemError>> update_settings(
      kalvex::api::UpdateSettingsRequest request);

 private:
  std::shared_ptr<kalvex::db::ISettingsRepository> repo_;
};

}  // namespace kalvexcore_system
