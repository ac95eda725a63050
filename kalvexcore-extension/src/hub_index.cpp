// The hub index file, its manager and the archive download.
#include "kalvexcore-extension/hub_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record_sequence.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/text_case.hpp"
#include "kalvexcore-runtime/archive.hpp"
#include "kalvexcore-runtime/http_client.hpp"
#include "kalvexcore-runtime/platform.hpp"

namespace kalvexcore_extension {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using kalvex::json;

KALVEX_RECORD_FIELDS(HubDistArtifact) {
  f.field(&R::tarball, "tarball");
  f.field(&R::integrity, "integrity");
  f.field(&R::unpacked_size, "unpackedSize").alias("unpacked_size").defaulted();
}

KALVEX_RECORD_FIELDS(HubContributes) { f.field(&R::acp_adapters, "acpAdapters").defaulted(); }

namespace {

constexpr std::string_view kHubTarget = "kalvexcore_extension::hub";
constexpr std::string_view kDefaultIndexUrl = "https://hub.velnor.invalid/velnor-plugins/index.json";
constexpr int kDownloadAttempts = 3;

std::string hub_path_text(const fs::path& p) { return kalvex::text::lossy_utf8(p.native()); }

// The two file layouts as read; "dist" is kept as JSON and decided after.
struct EntryV1 {
  std::string name;
  std::string version;
  std::optional<std::string> display_name, description, author, icon;
  std::vector<std::string> tags;
  bool bundled = false;
  std::optional<std::string> download_url;
  std::optional<json> dist;
  std::optional<HubContributes> contributes;
  std::optional<std::string> node_version, cli_version;
};
struct FileV1 {
  std::uint32_t schema_version = 1;
  std::vector<EntryV1> extensions;
};
struct EntryV2 {
  std::optional<std::string> name, display_name;
  std::string version;
  std::optional<std::string> description, author, icon;
  std::vector<std::string> tags;
  std::optional<json> dist;
  std::optional<HubContributes> contributes;
  std::optional<std::string> node_version, cli_version;
};
struct FileV2 {
  std::uint32_t schema_version = 0;
  std::map<std::string, EntryV2> extensions;
};
KALVEX_RECORD(EntryV1);
KALVEX_RECORD(FileV1);
KALVEX_RECORD(EntryV2);
KALVEX_RECORD(FileV2);

KALVEX_RECORD_FIELDS(EntryV1) {
  f.field(&R::name, "name");
  f.field(&R::version, "version");
  f.field(&R::display_name, "display_name");
  f.field(&R::description, "description");
  f.field(&R::author, "author");
  f.field(&R::icon, "icon");
  f.field(&R::tags, "tags").defaulted();
  f.field(&R::bundled, "bundled").defaulted();
  f.field(&R::download_url, "download_url");
  f.field(&R::dist, "dist").last_key_wins();
  f.field(&R::contributes, "contributes");
  f.field(&R::node_version, "node_version");
  f.field(&R::cli_version, "cli_version");
}
KALVEX_RECORD_FIELDS(FileV1) {
  f.field(&R::schema_version, "schema_version").defaulted();
  f.field(&R::extensions, "extensions").defaulted();
}
KALVEX_RECORD_FIELDS(EntryV2) {
  f.field(&R::name, "name");
  f.field(&R::display_name, "displayName");
  f.field(&R::version, "version").defaulted();
  f.field(&R::description, "description");
  f.field(&R::author, "author");
  f.field(&R::icon, "icon");
  f.field(&R::tags, "tags").defaulted();
  f.field(&R::dist, "dist").last_key_wins();
  f.field(&R::contributes, "contributes");
  f.field(&R::node_version, "nodeVersion");
  f.field(&R::cli_version, "cliVersion");
}
KALVEX_RECORD_FIELDS(FileV2) {
  f.field(&R::schema_version, "schemaVersion").defaulted();
  f.field(&R::extensions, "extensions").last_key_wins();
}

// A single artifact first, then a map of platform key to artifact.
std::expected<std::optional<HubDist>, ExtensionError> decide_dist(std::optional<json>& raw) {
  if (!raw || raw->is_null()) return std::optional<HubDist>{};
  if (auto one = kalvex::from_json_object_or_sequence<HubDistArtifact>(*raw)) {
    return std::optional<HubDist>{HubDist{std::move(*one)}};
  }
  if (auto many = kalvex::from_json_object_or_sequence<std::map<std::string, HubDistArtifact>>(*raw)) {
    return std::optional<HubDist>{HubDist{std::move(*many)}};
  }
  kalvex::JsonReadError e;
  e.kind = kalvex::JsonReadError::Kind::InvalidValue;
  e.message = "data did not match any variant of untagged enum HubDist";
  return std::unexpected(ExtensionError::json(std::move(e)));
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::uint64_t> positive_env(const char* name) {
  if (const char* v = std::getenv(name); v && *v) {
    char* end = nullptr;
    const auto n = std::strtoull(v, &end, 10);
    if (end && *end == '\0' && n > 0) return n;
  }
  return std::nullopt;
}

// 30 s between two body pieces; `KALVEX_HUB_DOWNLOAD_STALL_MS` overrides it.
std::chrono::milliseconds stall_limit() {
  if (auto ms = positive_env("KALVEX_HUB_DOWNLOAD_STALL_MS")) return std::chrono::milliseconds(*ms);
  return std::chrono::seconds(30);
}

std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// One attempt's failure, and whether another attempt could do better.
struct AttemptFailure {
  ExtensionError error;
  bool final = false;
};

std::expected<void, AttemptFailure> download_once(const std::string& url, const fs::path& dest,
                                                  std::uint64_t max_bytes, std::chrono::milliseconds time_left) {
  namespace hc = kalvexcore_runtime::http_client;
  const auto whole = std::min<std::chrono::milliseconds>(std::chrono::seconds(600), time_left);
  auto client = hc::build_http_client(std::chrono::seconds(10), whole);
  if (!client) return std::unexpected(AttemptFailure{ExtensionError::internal(client.error())});
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) {
    return std::unexpected(
        AttemptFailure{ExtensionError::io(std::error_code(errno ? errno : EIO, std::generic_category()))});
  }
  bool write_failed = false;
  bool too_long = false;
  std::uint64_t received = 0;
  hc::BodySink sink;
  sink.on_start = [](std::optional<std::uint64_t>) {};
  sink.on_part = [&](std::string_view part) {
    // Past the ceiling only what fits is kept, and the transfer ends.
    if (part.size() > max_bytes - received) {
      too_long = true;
      return false;
    }
    received += part.size();
    out.write(part.data(), static_cast<std::streamsize>(part.size()));
    write_failed = !out;
    return !write_failed;
  };
  const auto stall = stall_limit();
  auto got = client->get_streaming(url, sink, stall);
  out.close();
  if (too_long) {
    return std::unexpected(AttemptFailure{
        ExtensionError::remote_hub("download " + url + ": body exceeds " + std::to_string(max_bytes) + " bytes"), true});
  }
  if (write_failed || (!out && got)) {
    return std::unexpected(AttemptFailure{ExtensionError::io(std::make_error_code(std::errc::io_error))});
  }
  if (!got) {
    if (got.error().kind == hc::HttpError::Kind::Stalled) {
      return std::unexpected(
          AttemptFailure{ExtensionError::remote_hub("read " + url + " body timed out after " + limit_text(stall))});
    }
    return std::unexpected(AttemptFailure{ExtensionError::remote_hub("download " + url + ": " + got.error().text)});
  }
  return {};
}

}  // namespace

namespace hub {

std::string hub_index_url() {
  if (const char* v = std::getenv("KALVEX_HUB_INDEX_URL"); v && *v && kalvex::text::is_utf8(v)) return v;
  return std::string(kDefaultIndexUrl);
}

std::string_view current_platform_key() { return kalvexcore_runtime::platform::kKey; }

std::expected<std::vector<HubIndexEntry>, ExtensionError> parse_index(std::string_view text) {
  std::vector<HubIndexEntry> out;
  // Every record of the index may also be an array of its fields in order.
  if (auto v2 = kalvex::from_json_text_object_or_sequence<FileV2>(text)) {
    if (v2->schema_version != 1) {
      kalvex::log::warn(kHubTarget, "hub index v2 schema version mismatch \xE2\x80\x94 attempting best-effort parse",
                        {{"found", v2->schema_version}, {"expected", 1}});
    }
    for (auto& [key, e] : v2->extensions) {
      auto dist = decide_dist(e.dist);
      if (!dist) return std::unexpected(dist.error());
      HubIndexEntry entry;
      entry.name = e.name ? std::move(*e.name) : key;
      entry.version = std::move(e.version);
      entry.display_name = std::move(e.display_name);
      entry.description = std::move(e.description);
      entry.author = std::move(e.author);
      entry.icon = std::move(e.icon);
      entry.tags = std::move(e.tags);
      entry.dist = std::move(*dist);
      entry.contributes = std::move(e.contributes);
      entry.node_version = std::move(e.node_version);
      entry.cli_version = std::move(e.cli_version);
      out.push_back(std::move(entry));
    }
    return out;
  }
  auto v1 = kalvex::from_json_text_object_or_sequence<FileV1>(text);
  if (!v1) return std::unexpected(ExtensionError::json(std::move(v1.error())));
  if (v1->schema_version != 1) {
    kalvex::log::warn(kHubTarget, "hub index schema version mismatch \xE2\x80\x94 attempting best-effort parse",
                      {{"found", v1->schema_version}, {"expected", 1}});
  }
  for (auto& e : v1->extensions) {
    auto dist = decide_dist(e.dist);
    if (!dist) return std::unexpected(dist.error());
    out.push_back(HubIndexEntry{std::move(e.name), std::move(e.version), std::move(e.display_name),
                                std::move(e.description), std::move(e.author), std::move(e.icon), std::move(e.tags),
                                e.bundled, std::move(e.download_url), std::move(*dist), std::move(e.contributes),
                                std::move(e.node_version), std::move(e.cli_version)});
  }
  return out;
}

std::expected<std::vector<HubIndexEntry>, ExtensionError> load_index_from_file(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (!ec && size > index_max_bytes()) {
    return std::unexpected(ExtensionError::remote_hub("index " + hub_path_text(file) + " holds " + std::to_string(size) +
                                                      " bytes, more than " + std::to_string(index_max_bytes())));
  }
  auto bytes = kalvex::read_file_bytes(file);
  if (!bytes) return std::unexpected(ExtensionError::io(bytes.error()));
  return parse_index(*bytes);
}

std::string index_base_url(std::string_view url) {
  const auto slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::string(url) + "/";
  return std::string(url.substr(0, slash + 1));
}

bool stamp_is_due(std::optional<std::string_view> stamp, std::int64_t now) {
  if (!stamp) return true;
  auto text = kalvex::text::trim(*stamp);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos || text.size() > 20) return true;
  std::uint64_t value = 0;
  for (const char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return true;  // overflow
    value = value * 10 + digit;
  }
  if (now < 0) return false;
  const auto current = static_cast<std::uint64_t>(now);
  const std::uint64_t elapsed = current > value ? current - value : 0;
  return elapsed >= kRefreshIntervalSeconds;
}

std::uint64_t index_max_bytes() { return positive_env("KALVEX_HUB_INDEX_MAX_BYTES").value_or(kDefaultIndexMaxBytes); }

std::chrono::milliseconds download_time_limit() {
  if (auto ms = positive_env("KALVEX_HUB_DOWNLOAD_TIMEOUT_MS")) return std::chrono::milliseconds(*ms);
  return std::chrono::seconds(600);
}

std::uint64_t archive_download_limit(std::uint64_t declared) {
  constexpr std::uint64_t kZipStructure = 4ull << 20;
  return (declared == 0 ? std::uint64_t{4294967296} : unpack_limit(declared)) + kZipStructure;
}

asio::awaitable<std::expected<void, ExtensionError>> download_archive(std::string url, fs::path dest,
                                                                     std::uint64_t max_bytes) {
  const auto limit = download_time_limit();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int attempt = 1;; ++attempt) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      co_return std::unexpected(ExtensionError::remote_hub("download " + url + ": no answer within " + limit_text(limit)));
    }
    auto once = [&] { return download_once(url, dest, max_bytes, left); };
    std::expected<void, AttemptFailure> got = std::unexpected(AttemptFailure{ExtensionError::internal("download task failed")});
    try {
      got = co_await kalvex::blocking(once);
    } catch (const std::exception& e) {
      got = std::unexpected(AttemptFailure{ExtensionError::internal(e.what())});
    }
    if (got) {
      kalvex::log::info(kHubTarget, "hub extension archive downloaded", {{"url", url}, {"dest", hub_path_text(dest)}});
      co_return std::expected<void, ExtensionError>{};
    }
    if (got.error().final || attempt >= kDownloadAttempts) co_return std::unexpected(std::move(got.error().error));
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(ExtensionError::remote_hub("download " + url + ": no answer within " + limit_text(limit)));
    }
    kalvex::log::warn(kHubTarget, "hub extension download attempt failed; retrying",
                      {{"attempt", attempt},
                       {"max_attempts", kDownloadAttempts},
                       {"url", url},
                       {"error", got.error().error.to_string()}});
  }
}

std::expected<void, ExtensionError> verify_sha256(const fs::path& archive, std::string_view expected) {
  if (expected.size() > 6 && expected.starts_with("sha256-")) expected.remove_prefix(7);
  if (expected.empty()) return std::unexpected(ExtensionError::remote_hub("missing integrity digest for " + hub_path_text(archive)));
  std::string want(expected);
  for (auto& c : want) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  auto got = kalvexcore_runtime::archive::file_sha256_hex(archive);
  if (!got) return std::unexpected(ExtensionError::io(got.error()));
  if (*got != want) return std::unexpected(ExtensionError::checksum_mismatch(hub_path_text(archive), want, *got));
  return {};
}

std::uint64_t unpack_limit(std::uint64_t declared) {
  const double limit = std::min(static_cast<double>(declared) * 1.05, 4294967296.0);
  return limit <= 0 ? 0 : static_cast<std::uint64_t>(limit);
}

std::expected<void, ExtensionError> extract_zip_safe(const fs::path& archive, const fs::path& dest,
                                                     std::uint64_t declared_unpacked_size) {
  namespace ar = kalvexcore_runtime::archive;
  ar::StrictOptions options;
  options.allow_links = true;
  // With no declared size the ceiling alone bounds it.
  const auto limit = declared_unpacked_size == 0 ? std::uint64_t{4294967296} : unpack_limit(declared_unpacked_size);
  options.max_total_bytes = limit;
  auto done = ar::extract_zip_strict(archive, dest, options);
  if (done) return {};
  const auto& e = done.error();
  using K = ar::StrictError::Kind;
  switch (e.kind) {
    case K::Io: return std::unexpected(ExtensionError::io(e.code ? e.code : std::make_error_code(std::errc::io_error), e.text));
    case K::Open: return std::unexpected(ExtensionError::remote_hub("open zip failed: " + e.text));
    case K::Reader: return std::unexpected(ExtensionError::remote_hub("read zip entry failed: " + e.text));
    case K::TooLarge: return std::unexpected(ExtensionError::unpack_limit(e.bytes, limit));
    case K::LinkEscapes:
      if (!kalvex::text::is_utf8(e.target)) {
        return std::unexpected(ExtensionError::remote_hub("symlink target is not valid UTF-8"));
      }
      if (e.target.starts_with('/')) {
        return std::unexpected(
            ExtensionError::remote_hub("zip entry '" + e.entry + "' is an absolute symlink to '" + e.target + "'"));
      }
      return std::unexpected(ExtensionError::remote_hub("zip entry '" + e.entry + "' symlink target '" + e.target +
                                                        "' escapes the extension root"));
    case K::UnsafeName:
    case K::LinkEntry: break;
  }
  return std::unexpected(ExtensionError::remote_hub("zip entry '" + e.entry + "' escapes the extension root"));
}

void cleanup_dir(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  fs::remove_all(path, ec);
  if (ec) kalvex::log::warn(kHubTarget, "hub: failed to clean up directory", {{"path", hub_path_text(path)}, {"error", ec.message()}});
}

}  // namespace hub

// The entries of the index file as last parsed, with what identified the
// file then; a file of another inode, size or time is parsed again.
struct HubIndexManager::ParsedIndex {
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  std::mutex mutex;
  std::optional<Identity> identity;
  std::vector<HubIndexEntry> entries;

  static std::optional<Identity> identify(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, st.st_size,
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
};

HubIndexManager::HubIndexManager(fs::path hub_dir, std::shared_ptr<ExtensionRegistry> registry, std::string index_url,
                                 std::optional<fs::path> seed_index_dir)
    : hub_dir_(std::move(hub_dir)),
      registry_(std::move(registry)),
      index_url_(std::move(index_url)),
      seed_index_dir_(std::move(seed_index_dir)),
      refresh_lock_(std::make_shared<kalvexcore_runtime::AsyncMutex>()),
      parsed_(std::make_shared<ParsedIndex>()) {}

bool HubIndexManager::should_refresh() const {
  auto stamp = kalvex::read_file_bytes(hub_dir_ / ".index-fetched-at");
  return hub::stamp_is_due(stamp ? std::optional<std::string_view>(*stamp) : std::nullopt, now_seconds());
}

void HubIndexManager::seed_bundled_index_if_missing() const {
  std::error_code ec;
  const auto target = hub_dir_ / "index.json";
  if (fs::exists(fs::symlink_status(target, ec))) return;
  if (!seed_index_dir_) return;
  const auto seed = *seed_index_dir_ / "index.json";
  if (!fs::is_regular_file(seed, ec)) return;
  fs::create_directories(hub_dir_, ec);
  if (!ec) fs::copy_file(seed, target, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    kalvex::log::warn(kHubTarget, "hub: failed to seed bundled index",
                      {{"bundled", hub_path_text(seed)}, {"target", hub_path_text(hub_dir_)}, {"error", ec.message()}});
    return;
  }
  kalvex::log::info(kHubTarget, "hub: seeded bundled index", {{"bundled", hub_path_text(seed)}, {"target", hub_path_text(hub_dir_)}});
}

std::vector<HubIndexEntry> HubIndexManager::load_index_entries() const {
  const auto file = hub_dir_ / "index.json";
  const auto before = ParsedIndex::identify(file);
  {
    std::lock_guard lock(parsed_->mutex);
    if (before && parsed_->identity == before) return parsed_->entries;
  }
  auto entries = hub::load_index_from_file(file);
  if (!entries) {
    kalvex::log::debug(kHubTarget, "hub index not found or invalid, returning empty list",
                       {{"path", hub_path_text(file)}, {"error", entries.error().to_string()}});
    return {};
  }
  // Kept only when the file did not change while it was read.
  if (before && ParsedIndex::identify(file) == before) {
    std::lock_guard lock(parsed_->mutex);
    parsed_->identity = before;
    parsed_->entries = *entries;
  }
  return std::move(*entries);
}

asio::awaitable<std::expected<void, ExtensionError>> HubIndexManager::fetch_remote_index() {
  auto prepare = [this] {
    std::error_code ec;
    fs::create_directories(hub_dir_, ec);
    return ec;
  };
  if (auto ec = co_await kalvex::blocking(prepare)) co_return std::unexpected(ExtensionError::io(ec));
  const auto temp = hub_dir_ / ".index.json.tmp";
  if (auto got = co_await hub::download_archive(index_url_, temp, hub::index_max_bytes()); !got) co_return got;
  auto swap = [&]() -> std::expected<void, ExtensionError> {
    if (auto valid = hub::load_index_from_file(temp); !valid) {
      return std::unexpected(ExtensionError::remote_hub("remote index invalid: " + valid.error().to_string()));
    }
    std::error_code ec;
    fs::rename(temp, hub_dir_ / "index.json", ec);
    if (ec) return std::unexpected(ExtensionError::io(ec));
    const auto now = now_seconds();
    (void)kalvex::replace_file_atomically(hub_dir_ / ".index-fetched-at", std::to_string(now < 0 ? 0 : now));
    return {};
  };
  auto swapped = co_await kalvex::blocking(swap);
  if (!swapped) co_return swapped;
  kalvex::log::info(kHubTarget, "hub: remote index refreshed",
                    {{"url", index_url_}, {"target", hub_path_text(hub_dir_ / "index.json")}});
  co_return swapped;
}

asio::awaitable<void> HubIndexManager::force_refresh_index() {
  // One refresh at a time: overlapping ones would share the one temporary file.
  auto guard = co_await refresh_lock_->lock();
  if (auto got = co_await fetch_remote_index(); !got) {
    kalvex::log::warn(kHubTarget, "hub: forced remote index refresh failed; using local index",
                      {{"url", index_url_}, {"error", got.error().to_string()}});
  }
}

asio::awaitable<void> HubIndexManager::ensure_index_ready() {
  auto seed = [this] {
    seed_bundled_index_if_missing();
    return should_refresh();
  };
  if (co_await kalvex::blocking(seed)) co_await force_refresh_index();
}

asio::awaitable<std::vector<HubExtensionWithStatus>> HubIndexManager::load_index() {
  co_await ensure_index_ready();
  auto read = [this] { return load_index_entries(); };
  auto entries = co_await kalvex::blocking(read);
  std::map<std::string, std::string> installed;
  if (registry_) {
    for (auto& e : co_await registry_->get_loaded_extensions()) installed[e.name] = e.version;
  }
  std::vector<std::pair<std::string, HubExtensionWithStatus>> keyed;
  for (auto& e : entries) {
    const auto at = installed.find(e.name);
    const auto loaded = at == installed.end() ? std::nullopt : std::optional<std::string>(at->second);
    HubExtensionWithStatus row{e.name, e.version, e.display_name, e.description, e.author, e.icon, e.tags, e.bundled,
                               e.node_version, e.cli_version, e.contributes,
                               hub_extension_status(e.bundled, e.version, loaded)};
    keyed.emplace_back(kalvex::text::unicode_lower(row.display_name ? *row.display_name : row.name), std::move(row));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<HubExtensionWithStatus> out;
  out.reserve(keyed.size());
  for (auto& [key, row] : keyed) out.push_back(std::move(row));
  co_return out;
}

asio::awaitable<std::optional<HubIndexEntry>> HubIndexManager::get_extension(std::string name) {
  co_await ensure_index_ready();
  auto read = [this] { return load_index_entries(); };
  auto entries = co_await kalvex::blocking(read);
  for (auto& e : entries) {
    if (e.name == name) co_return std::move(e);
  }
  co_return std::nullopt;
}

asio::awaitable<std::expected<HubDistArtifact, ExtensionError>> HubIndexManager::resolve_artifact(std::string name) {
  auto entry = co_await get_extension(name);
  const auto none = ExtensionError::remote_hub("no dist artifact for '" + name + "' on this platform");
  if (!entry) co_return std::unexpected(none);
  if (entry->download_url) {
    HubDistArtifact out{*entry->download_url, "", 0};
    if (entry->dist) {
      if (const auto* one = std::get_if<HubDistArtifact>(&*entry->dist)) {
        out.integrity = one->integrity;
        out.unpacked_size = one->unpacked_size;
      }
    }
    co_return out;
  }
  if (!entry->dist) co_return std::unexpected(none);
  HubDistArtifact artifact;
  if (const auto* one = std::get_if<HubDistArtifact>(&*entry->dist)) {
    artifact = *one;
  } else {
    const auto& map = std::get<std::map<std::string, HubDistArtifact>>(*entry->dist);
    const auto at = map.find(std::string(hub::current_platform_key()));
    if (at == map.end()) co_return std::unexpected(none);
    kalvex::log::info(kHubTarget, "hub: resolved per-platform dist artifact",
                      {{"extension", name}, {"platform", std::string(hub::current_platform_key())}});
    artifact = at->second;
  }
  if (!artifact.tarball.starts_with("http://") && !artifact.tarball.starts_with("https://")) {
    artifact.tarball = index_base_url() + artifact.tarball;
  }
  co_return artifact;
}

}  // namespace kalvexcore_extension
