#pragma once
// The preview history: per preview target the 50 most recent saved texts,
// as plain files under DATA/"preview-history"/<SHA-1 of the target>.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api-types/office.hpp"
#include "kalvexcore-office/error.hpp"

namespace kalvexcore_office {

inline constexpr std::size_t kMaxPreviewSnapshots = 50;

namespace history {
std::int64_t current_timestamp_ms();
std::string random_hex();
std::string format_label(std::int64_t ms);
// The 40 hex digits of the target's SHA-1 (the content type and the six
// optional texts, each followed by one zero byte).
std::string target_key(const kalvex::api::PreviewHistoryTargetDto& target);
}  // namespace history

class SnapshotService {
 public:
  explicit SnapshotService(const std::filesystem::path& data_dir);

  std::filesystem::path target_dir(const kalvex::api::PreviewHistoryTargetDto& target) const;
  static std::vector<kalvex::api::PreviewSnapshotInfoDto> read_index(const std::filesystem::path& dir);

  using Info = kalvex::api::PreviewSnapshotInfoDto;
  boost::asio::awaitable<std::expected<Info, OfficeError>> save(kalvex::api::PreviewHistoryTargetDto target,
                                                                std::string content);
  boost::asio::awaitable<std::expected<std::vector<Info>, OfficeError>> list(kalvex::api::PreviewHistoryTargetDto target);
  boost::asio::awaitable<std::expected<std::optional<kalvex::api::SnapshotContentResponse>, OfficeError>> get_content(
      kalvex::api::PreviewHistoryTargetDto target, std::string snapshot_id);

 private:
  std::shared_ptr<std::mutex> dir_lock(const std::filesystem::path& dir);
  std::filesystem::path root_;
  // Saves to one target read, change and rewrite its index: one at a time,
  // or parallel saves lose each other's entries.
  std::mutex locks_mu_;
  std::map<std::filesystem::path, std::weak_ptr<std::mutex>> locks_;
};

}  // namespace kalvexcore_office
