#pragma once
// The hub index: the catalogue of installable extensions in
// "<data>/extensions/index.json" (two layouts, read into one entry record),
// seeded from the "hub" folder beside the executable and refreshed from the
// remote index URL when the last fetch is 1800 s old or on demand; and the
// archive download the hub shares (three attempts, 10 s to connect, 30 s
// between body pieces, 600 s for the whole download, a byte ceiling).
// `HubIndexManager` keeps the entries it parsed and reads the file again
// only when the file changed (another inode, size or time); copies share
// that cache and one mutex that serialises refreshes. Any thread.
//
//   HubIndexManager hub(data_dir / "extensions", registry, hub_index_url(), seed_dir);
//   auto rows = co_await hub.load_index();
//   auto artifact = co_await hub.resolve_artifact("demo");
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-extension/error.hpp"
#include "kalvexcore-extension/registry.hpp"
#include "kalvexcore-extension/types.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"

namespace kalvexcore_extension {

struct HubDistArtifact {
  std::string tarball;    // absolute URL, or relative to the index's base URL
  std::string integrity;  // SHA-256 in hexadecimal
  std::uint64_t unpacked_size = 0;  // 0: not given
  friend bool operator==(const HubDistArtifact&, const HubDistArtifact&) = default;
};
KALVEX_RECORD(HubDistArtifact);

// One artifact for every platform, or one per platform key.
using HubDist = std::variant<HubDistArtifact, std::map<std::string, HubDistArtifact>>;

struct HubContributes {
  std::vector<std::string> acp_adapters;
  friend bool operator==(const HubContributes&, const HubContributes&) = default;
};
KALVEX_RECORD(HubContributes);

struct HubIndexEntry {
  std::string name;
  std::string version;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> icon;
  std::vector<std::string> tags;
  bool bundled = false;
  std::optional<std::string> download_url;
  std::optional<HubDist> dist;
  std::optional<HubContributes> contributes;
  std::optional<std::string> node_version;
  std::optional<std::string> cli_version;
  friend bool operator==(const HubIndexEntry&, const HubIndexEntry&) = default;
};

// One row of the hub list.
struct HubExtensionWithStatus {
  std::string name;
  std::string version;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> icon;
  std::vector<std::string> tags;
  bool bundled = false;
  std::optional<std::string> node_version;
  std::optional<std::string> cli_version;
  std::optional<HubContributes> contributes;
  HubExtensionStatus status = HubExtensionStatus::NotInstalled;
  friend bool operator==(const HubExtensionWithStatus&, const HubExtensionWithStatus&) = default;
};

namespace hub {

inline constexpr std::uint64_t kRefreshIntervalSeconds = 1800;
// The remote index: `KALVEX_HUB_INDEX_URL`, else the built-in address.
std::string hub_index_url();
// The platform key of this build ("linux-x64" here).
std::string_view current_platform_key();

// The entries of one index file (layout 2 first, then layout 1); an
// unreadable file is the I/O error, a file neither layout reads the JSON
// error of the layout-1 reader. A schema version other than 1 only warns.
std::expected<std::vector<HubIndexEntry>, ExtensionError> load_index_from_file(const std::filesystem::path& file);
std::expected<std::vector<HubIndexEntry>, ExtensionError> parse_index(std::string_view text);

// "<url up to its last '/'>" (the URL and "/" when it has none).
std::string index_base_url(std::string_view index_url);
// True when the stamp is missing, unreadable or 1800 s old or more.
bool stamp_is_due(std::optional<std::string_view> stamp, std::int64_t now_seconds);

// What the index file may hold, downloaded or on disk:
// `KALVEX_HUB_INDEX_MAX_BYTES`, 8 MiB by default.
inline constexpr std::uint64_t kDefaultIndexMaxBytes = 8ull << 20;
std::uint64_t index_max_bytes();
// The whole of one download, all attempts: `KALVEX_HUB_DOWNLOAD_TIMEOUT_MS`,
// 600 s by default.
std::chrono::milliseconds download_time_limit();
// What an archive download may bring: the unpack limit of its declared size
// (the 4 GiB ceiling when none is declared) and 4 MiB for the zip's own
// headers and directory.
std::uint64_t archive_download_limit(std::uint64_t declared_unpacked_size);

// GET `url` into `dest`: up to three attempts, each with a fresh client; a
// body piece waits at most 30 s, and all attempts together at most
// download_time_limit(). A body longer than `max_bytes` is cut off there and
// fails at once, as does running out of time (neither is tried again). Runs
// on the blocking pool.
boost::asio::awaitable<std::expected<void, ExtensionError>> download_archive(std::string url, std::filesystem::path dest,
                                                                             std::uint64_t max_bytes);

// The archive's SHA-256 against "[sha256-]<64 hex digits>" (any case),
// hashed as a stream; an empty digest is refused. Blocking.
std::expected<void, ExtensionError> verify_sha256(const std::filesystem::path& archive, std::string_view expected);
// At most 1.05 x the declared size (4 GiB at most) unpacked into `dest`,
// counted as written. Names with ".." or a root, links that resolve outside
// (also through a chain) and unreadable entries fail the whole run; modes
// keep only their permission bits. Blocking.
std::expected<void, ExtensionError> extract_zip_safe(const std::filesystem::path& archive,
                                                     const std::filesystem::path& dest,
                                                     std::uint64_t declared_unpacked_size);
std::uint64_t unpack_limit(std::uint64_t declared_unpacked_size);
// Removes the tree when it exists; a failure is logged. Blocking.
void cleanup_dir(const std::filesystem::path& path);

}  // namespace hub

class HubIndexManager {
 public:
  HubIndexManager(std::filesystem::path hub_dir, std::shared_ptr<ExtensionRegistry> registry, std::string index_url,
                  std::optional<std::filesystem::path> seed_index_dir);

  // Sorted by the lower-cased label (display name, else name), stably.
  boost::asio::awaitable<std::vector<HubExtensionWithStatus>> load_index();
  boost::asio::awaitable<std::optional<HubIndexEntry>> get_extension(std::string name);
  // The absolute URL, the digest ("" when none) and the unpacked size.
  boost::asio::awaitable<std::expected<HubDistArtifact, ExtensionError>> resolve_artifact(std::string name);
  boost::asio::awaitable<void> ensure_index_ready();
  // Fetches now; a failure is logged and the local index kept.
  boost::asio::awaitable<void> force_refresh_index();

  std::string index_base_url() const { return hub::index_base_url(index_url_); }
  const std::filesystem::path& install_target_dir() const { return hub_dir_; }
  bool should_refresh() const;

 private:
  void seed_bundled_index_if_missing() const;
  std::vector<HubIndexEntry> load_index_entries() const;
  boost::asio::awaitable<std::expected<void, ExtensionError>> fetch_remote_index();

  std::filesystem::path hub_dir_;
  std::shared_ptr<ExtensionRegistry> registry_;
  std::string index_url_;
  std::optional<std::filesystem::path> seed_index_dir_;
  std::shared_ptr<kalvexcore_runtime::AsyncMutex> refresh_lock_;
  struct ParsedIndex;
  std::shared_ptr<ParsedIndex> parsed_;
};

}  // namespace kalvexcore_extension
