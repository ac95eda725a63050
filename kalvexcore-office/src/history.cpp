#include "kalvexcore-office/history.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-file/error.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_office {

namespace fs = std::filesystem;
namespace api = kalvex::api;
using boost::asio::awaitable;

namespace history {

std::int64_t current_timestamp_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string random_hex() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  std::uint32_t nanos = 0;
  if (d.count() >= 0) nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() % 1000000000);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", nanos ^ static_cast<std::uint32_t>(::getpid()));
  return buf;
}

std::string format_label(std::int64_t ms) {
  const auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  std::int64_t days = floor_div(ms, 86400000);
  const std::int64_t hours_total = floor_div(ms, 3600000);
  const std::int64_t hour = hours_total - 24 * days;
  const std::int64_t minute = floor_div(ms, 60000) - 60 * hours_total;
  // Civil date from days since 1970-01-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(hour),
                static_cast<long long>(minute));
  return buf;
}

std::string target_key(const api::PreviewHistoryTargetDto& t) {
  std::string fed = kalvex::to_json_value(t.content_type).get<std::string>();
  fed.push_back('\0');
  for (const auto* field : {&t.file_path, &t.workspace, &t.file_name, &t.title, &t.language, &t.conversation_id}) {
    if (*field) fed += **field;
    fed.push_back('\0');
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(fed.data(), fed.size(), digest, &len, EVP_sha1(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < len; ++i) {
    const unsigned char b = digest[i];
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

}  // namespace history

namespace {


// A history file: a regular file only, so nothing put in its place can hold
// the thread.
std::expected<std::string, int> read_text(const fs::path& p) {
  auto bytes = kalvex::read_file_bytes(p);
  if (!bytes) return std::unexpected(bytes.error().category() == std::generic_category() ? bytes.error().value() : EINVAL);
  return std::move(*bytes);
}

std::expected<std::vector<api::PreviewSnapshotInfoDto>, std::string> parse_index(const std::string& text) {
  auto r = kalvex::from_json_text<std::vector<api::PreviewSnapshotInfoDto>>(text);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

// Each file goes whole to a sibling that is renamed over it, so a writer that
// dies leaves the old file or the new one, never a part, and at most a
// sibling that the next start removes.
bool write_text(const fs::path& p, std::string_view text) {
  if (auto ec = kalvex::replace_file_atomically(p, text)) {
    errno = ec.value();
    return false;
  }
  return true;
}

// What a writer that died left in one target's folder: the siblings of an
// unfinished write, and texts its index never came to name (or names no
// longer). Left alone when the index cannot be read: then nothing tells
// which texts are real.
void remove_leftovers(const fs::path& dir) {
  kalvex::remove_replace_leftovers(dir);
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> texts;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.ends_with(".md")) texts.emplace_back(name.substr(0, name.size() - 3), it->path());
  }
  auto index = read_text(dir / "index.json");
  std::set<std::string> named;
  if (index) {
    auto parsed = parse_index(*index);
    if (!parsed) return;
    for (const auto& e : *parsed) named.insert(e.id);
  } else if (index.error() != ENOENT) {
    return;
  }
  for (const auto& [id, p] : texts)
    if (!named.contains(id)) fs::remove(p, ec);
}

}  // namespace

SnapshotService::SnapshotService(const fs::path& data_dir) : root_(data_dir / "preview-history") {
  // Built once at start, before any save: whatever is unfinished is a dead
  // writer's.
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) remove_leftovers(it->path());
}

fs::path SnapshotService::target_dir(const api::PreviewHistoryTargetDto& target) const {
  return root_ / history::target_key(target);
}

std::vector<api::PreviewSnapshotInfoDto> SnapshotService::read_index(const fs::path& dir) {
  auto text = read_text(dir / "index.json");
  if (!text) return {};
  auto parsed = parse_index(*text);
  return parsed ? std::move(*parsed) : std::vector<api::PreviewSnapshotInfoDto>{};
}

std::shared_ptr<std::mutex> SnapshotService::dir_lock(const fs::path& dir) {
  std::lock_guard lock(locks_mu_);
  std::erase_if(locks_, [](const auto& e) { return e.second.expired(); });
  auto held = locks_[dir].lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    locks_[dir] = held;
  }
  return held;
}

awaitable<std::expected<SnapshotService::Info, OfficeError>> SnapshotService::save(api::PreviewHistoryTargetDto target,
                                                                                 std::string content) {
  const fs::path dir = target_dir(target);
  auto lock = dir_lock(dir);
  auto work = [dir, lock, target = std::move(target), content = std::move(content)]() -> std::expected<Info, OfficeError> {
    std::lock_guard held(*lock);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(OfficeError::io(ec.message()));
    Info entry;
    entry.created_at = history::current_timestamp_ms();
    entry.id = std::to_string(entry.created_at) + "-" + history::random_hex();
    if (!write_text(dir / (entry.id + ".md"), content)) return std::unexpected(OfficeError::io(kalvexcore_file::os_error(errno ? errno : EIO)));
    entry.label = history::format_label(entry.created_at);
    entry.size = content.size();
    entry.content_type = target.content_type;
    entry.file_name = target.file_name;
    entry.file_path = target.file_path;
    auto entries = read_index(dir);
    entries.push_back(entry);
    std::stable_sort(entries.begin(), entries.end(), [](const Info& a, const Info& b) { return a.created_at < b.created_at; });
    while (entries.size() > kMaxPreviewSnapshots) {
      const fs::path old = dir / (entries.front().id + ".md");
      std::error_code rm;
      if (!fs::remove(old, rm) || rm)
        kalvex::log::warn("kalvexcore_office::snapshot", "failed to remove old snapshot file",
                          {{"path", kalvex::text::lossy_utf8(old.native())}, {"error", rm ? rm.message() : "not found"}});
      entries.erase(entries.begin());
    }
    const std::string text = kalvex::indent_json_text(kalvex::to_json_text(entries));
    if (!write_text(dir / "index.json", text)) return std::unexpected(OfficeError::io(kalvexcore_file::os_error(errno ? errno : EIO)));
    return entry;
  };
  co_return co_await kalvex::blocking(std::move(work));
}

awaitable<std::expected<std::vector<SnapshotService::Info>, OfficeError>> SnapshotService::list(
    api::PreviewHistoryTargetDto target) {
  const fs::path index = target_dir(target) / "index.json";
  std::error_code ec;
  if (!fs::exists(index, ec) || ec) co_return std::vector<Info>{};
  auto work = [index]() -> std::expected<std::vector<Info>, OfficeError> {
    auto text = read_text(index);
    if (!text) return std::unexpected(OfficeError::io(kalvexcore_file::os_error(text.error())));
    auto parsed = parse_index(*text);
    if (!parsed) return std::unexpected(OfficeError::json(parsed.error()));
    std::stable_sort(parsed->begin(), parsed->end(), [](const Info& a, const Info& b) { return a.created_at < b.created_at; });
    return std::move(*parsed);
  };
  co_return co_await kalvex::blocking(std::move(work));
}

awaitable<std::expected<std::optional<api::SnapshotContentResponse>, OfficeError>> SnapshotService::get_content(
    api::PreviewHistoryTargetDto target, std::string snapshot_id) {
  const fs::path dir = target_dir(target);
  auto work = [dir, snapshot_id = std::move(snapshot_id)]() -> std::expected<std::optional<api::SnapshotContentResponse>, OfficeError> {
    const auto entries = read_index(dir);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Info& e) { return e.id == snapshot_id; });
    if (it == entries.end()) return std::optional<api::SnapshotContentResponse>();
    const fs::path file = dir / (snapshot_id + ".md");
    std::error_code ec;
    // An id from the index names one file of this folder only.
    if (snapshot_id.find('/') != std::string::npos || snapshot_id.find('\0') != std::string::npos || !fs::exists(file, ec))
      return std::optional<api::SnapshotContentResponse>();
    auto text = read_text(file);
    if (!text) return std::unexpected(OfficeError::io(kalvexcore_file::os_error(text.error())));
    if (!kalvex::text::is_utf8(*text)) return std::unexpected(OfficeError::io("stream did not contain valid UTF-8"));
    return std::optional<api::SnapshotContentResponse>(api::SnapshotContentResponse{*it, std::move(*text)});
  };
  co_return co_await kalvex::blocking(std::move(work));
}

}  // namespace kalvexcore_office
