// The skill library's operations over the conversation package's file
// steps: folders, catalogue sync, import, export, retirement and the
// assistant texts.
#include "kalvexcore-extension/skill_service.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/archive.hpp"
#include "parked_folder.hpp"

namespace kalvexcore_extension::skill_service {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace conv = kalvexcore_conversation::skill_service;

namespace {

constexpr std::string_view kTarget = "kalvexcore_extension::skill_service";

std::string path_text(const fs::path& p) { return kalvex::text::lossy_utf8(p.native()); }

ExtensionError io_error(std::error_code ec) { return ExtensionError::io(ec); }
ExtensionError task_failed() { return ExtensionError::io(std::make_error_code(std::errc::io_error), "background task failed"); }

// Runs blocking work; a throwing task is the I/O error "background task failed".
template <class F>
auto on_pool(F& work) -> asio::awaitable<std::invoke_result_t<F&>> {
  try {
    co_return co_await kalvex::blocking(work);
  } catch (const std::exception&) {
    co_return std::unexpected(task_failed());
  }
}

bool is_dir_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}


// A UTF-8 text file, or the error that stops reading it as one.
std::expected<std::string, std::error_code> read_utf8(const fs::path& p) {
  auto bytes = kalvex::read_file_bytes(p);
  if (!bytes) return bytes;
  if (!kalvex::text::is_utf8(*bytes)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return bytes;
}

std::string lossy_last_component(const fs::path& p) {
  const auto name = p.filename();
  return name.empty() ? std::string() : path_text(name);
}

std::uint64_t now_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::int64_t capped(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, kMax));
}

// Removes whatever is at `p` (a link as a link); nothing there is success.
std::error_code replace_existing_path(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::error_code{} : ec;
  if (st.type() == fs::file_type::not_found) return {};
  if (st.type() == fs::file_type::directory) {
    fs::remove_all(p, ec);
  } else {
    fs::remove(p, ec);
  }
  return ec;
}

// One file of a folder a user named, opened so that a pipe or device swapped
// in meanwhile is refused at once instead of holding the thread; its size
// as the opened descriptor reports it, then the bytes to `to`.
std::expected<std::uint64_t, std::error_code> open_user_file(const fs::path& from, kalvex::UniqueFd& fd) {
  auto opened = kalvex::open_for_reading(from);
  if (!opened) return std::unexpected(opened.error());
  fd = std::move(opened->fd);
  return opened->size;
}

// The copy keeps the source's permission bits (under the umask).
std::error_code copy_opened_file(int from, const fs::path& to, mode_t mode) {
  kalvex::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!out) return std::error_code(errno, std::generic_category());
  while (true) {
    const ssize_t n = ::sendfile(out.get(), from, nullptr, 1 << 20);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::error_code(errno, std::generic_category());
    if (n == 0) return {};
  }
}

// The budgeted copy of one skill folder: links refused, only regular files
// and folders copied.
std::expected<void, ExtensionError> copy_skill_dir_for_import(const fs::path& root, const fs::path& from,
                                                              const fs::path& to, std::uint64_t& total) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(io_error(ec));
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(io_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error(ec));
    const auto& entry = it->path();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
    if (S_ISLNK(st.st_mode)) return std::unexpected(ExtensionError::symlink_entry(path_text(entry)));
    const auto dest = to / path_text(entry.filename());
    if (S_ISDIR(st.st_mode)) {
      if (auto nested = copy_skill_dir_for_import(root, entry, dest, total); !nested) return nested;
    } else if (S_ISREG(st.st_mode)) {
      kalvex::UniqueFd source;
      auto size = open_user_file(entry, source);
      if (!size) return std::unexpected(io_error(size.error()));
      const auto relative = entry.lexically_relative(root);
      std::optional<std::string> error_path;
      if (!relative.empty()) error_path = path_text(relative);
      auto next = enforce_skill_import_budget(*size, total, std::move(error_path));
      if (!next) return std::unexpected(next.error());
      total = *next;
      if (auto copied = copy_opened_file(source.get(), dest, st.st_mode)) return std::unexpected(io_error(copied));
    }
  }
  return {};
}

struct CopiedSkill {
  fs::path target;
  std::uint64_t copied_bytes = 0;
};

// Staging, then the swap: the old folder is moved aside first and put back
// when the final rename fails, so a failed import never loses a skill.
std::expected<CopiedSkill, ExtensionError> copy_skill_into_user_dir(const fs::path& source, const SkillPaths& paths,
                                                                    const std::string& name) {
  std::error_code ec;
  fs::create_directories(paths.user_skills, ec);
  if (ec) return std::unexpected(io_error(ec));
  const auto staging = import_staging_dir(paths, name);
  if (auto removed = replace_existing_path(staging)) return std::unexpected(io_error(removed));
  std::uint64_t total = 0;
  if (auto copied = copy_skill_dir_for_import(source, source, staging, total); !copied) {
    if (auto cleanup = replace_existing_path(staging)) {
      kalvex::log::warn(kTarget, "failed to clean skill import staging after copy failure",
                        {{"staging", path_text(staging)}, {"error", cleanup.message()}});
    }
    return std::unexpected(copied.error());
  }
  const auto target = paths.user_skills / name;
  auto aside = staging;
  aside += ".old";
  bool moved_aside = false;
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(target, aside, ec);
    if (ec) return std::unexpected(io_error(ec));
    moved_aside = true;
  }
  fs::rename(staging, target, ec);
  if (ec) {
    if (moved_aside) {
      std::error_code restore;
      fs::rename(aside, target, restore);
    }
    return std::unexpected(io_error(ec));
  }
  if (moved_aside) {
    if (auto removed = replace_existing_path(aside)) {
      kalvex::log::warn(kTarget, "failed to remove the replaced skill folder",
                        {{"path", path_text(aside)}, {"error", removed.message()}});
    }
  }
  return CopiedSkill{target, total};
}

std::expected<std::pair<std::string, std::string>, ExtensionError> read_skill_info_blocking(const fs::path& path) {
  const auto file = is_dir_following(path) ? path / "SKILL.md" : path;
  auto text = read_utf8(file);
  if (!text) return std::unexpected(ExtensionError::skill_not_found(path_text(path)));
  auto fields = conv::parse_frontmatter_fields(*text);
  if (!fields) return std::unexpected(ExtensionError::invalid_frontmatter(path_text(file)));
  if (fields->first.empty()) fields->first = lossy_last_component(path);
  return std::move(*fields);
}

std::vector<fs::path> collect_skill_dirs(const fs::path& root, std::error_code& error) {
  // The folders whose SKILL.md exists, whatever its frontmatter.
  std::vector<fs::path> out;
  std::vector<fs::path> todo{root};
  std::set<std::pair<dev_t, ino_t>> visited;
  while (!todo.empty()) {
    const auto dir = std::move(todo.back());
    todo.pop_back();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
    std::error_code ec;
    if (fs::exists(dir / "SKILL.md", ec)) {
      out.push_back(dir);
      continue;
    }
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) {
        error = ec;
        return {};
      }
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      todo.push_back(it->path());
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
  return out;
}

struct WorkFolders {
  fs::path root;     // U/.import-tmp
  fs::path extract;  // root/skills-<pid>-<ns>
  void cleanup() {
    std::error_code ignored;
    if (!extract.empty()) fs::remove_all(extract, ignored);
    if (!root.empty()) fs::remove(root, ignored);  // only when empty
    extract.clear();
    root.clear();
  }
  ~WorkFolders() { cleanup(); }
};

bool has_zip_extension(const fs::path& p) {
  const auto ext = path_text(p.extension());
  if (ext.size() != 4 || ext[0] != '.') return false;
  std::string lower = ext;
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == ".zip";
}

fs::path resource_file(const fs::path& folder, const std::string& id, const std::optional<std::string>& locale) {
  if (locale && !locale->empty()) return folder / (id + "." + *locale + ".md");
  return folder / (id + ".md");
}

std::expected<void, ExtensionError> check_resource_names(const std::string& id, const std::optional<std::string>& locale) {
  if (auto v = validate_filename(id); !v) return v;
  if (locale) {
    if (auto v = validate_filename(*locale); !v) return v;
  }
  return {};
}

}  // namespace

std::uint64_t max_unpacked_bytes() {
  if (const char* v = std::getenv("KALVEX_SKILL_IMPORT_MAX_UNPACKED_BYTES"); v && *v) {
    char* end = nullptr;
    const auto n = std::strtoull(v, &end, 10);
    if (end && *end == '\0' && n > 0) return n;
  }
  return kDefaultMaxUnpackedBytes;
}

ExtensionError from_skill_service_error(const conv::SkillServiceError& e) {
  using K = conv::SkillServiceError::Kind;
  switch (e.kind()) {
    case K::PathTraversal: return ExtensionError::path_traversal(e.message());
    case K::Database:
      if (e.db_error()) return ExtensionError::database(*e.db_error());
      return ExtensionError::database(kalvex::db::DbError::query(e.message()));
    case K::Io: return ExtensionError::io(std::make_error_code(std::errc::io_error), e.message());
    case K::Internal: break;
  }
  return ExtensionError::internal(e.message());
}

ExtensionError from_dispatch_error(const kalvexcore_conversation::AssistantDispatchError& e) {
  using K = kalvexcore_conversation::AssistantDispatchError::Kind;
  switch (e.kind()) {
    case K::NotFound: return ExtensionError::extension_not_found(e.message());
    case K::InvalidRequest: return ExtensionError::invalid_request(e.message());
    case K::Internal: break;
  }
  return ExtensionError::internal(e.message());
}

// ---- folders and checks

SkillPaths resolve_skill_paths(const fs::path& exe_dir, const fs::path& data_dir) {
  SkillPaths p;
  p.data_dir = data_dir;
  p.user_skills = data_dir / "skills";
  p.cron_skills = data_dir / "cron" / "skills";
  const char* env = std::getenv("KALVEX_BUILTIN_SKILLS_PATH");
  p.builtin_skills = env && *env && kalvex::text::is_utf8(env) ? fs::path(env) : data_dir / "builtin-skills";
  p.builtin_rules = exe_dir / "builtin-rules";
  p.assistant_rules = data_dir / "assistant-rules";
  p.assistant_skills = data_dir / "assistant-skills";
  return p;
}

kalvex::api::SkillPathsResponse get_skill_paths(const SkillPaths& paths) {
  return {path_text(paths.user_skills), path_text(paths.builtin_skills)};
}

std::expected<void, ExtensionError> validate_filename(std::string_view name) {
  if (auto v = conv::validate_filename(name); !v) return std::unexpected(from_skill_service_error(v.error()));
  return {};
}

std::expected<void, ExtensionError> validate_builtin_skill_path(std::string_view path) {
  bool bad = path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
             path.find("..") != std::string_view::npos;
  if (!bad) {
    std::size_t start = 0;
    while (true) {
      const auto slash = path.find('/', start);
      const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (segment.empty()) bad = true;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  if (bad) return std::unexpected(ExtensionError::path_traversal(std::string(path)));
  return {};
}

bool builtin_skill_exists(const SkillPaths& paths, std::string_view name) {
  return is_dir_following(paths.builtin_skills / name) || is_dir_following(paths.builtin_skills / "auto-inject" / name);
}

kalvex::api::SkillListItemResponse skill_row_to_list_item(const kalvex::db::SkillRow& row, const SkillPaths& paths,
                                                          std::string description) {
  using kalvex::api::SkillSourceResponse;
  kalvex::api::SkillListItemResponse item;
  item.name = row.name;
  item.description = std::move(description);
  if (row.source == "builtin") {
    item.source = SkillSourceResponse::Builtin;
  } else if (row.source == "cron") {
    item.source = SkillSourceResponse::Cron;
  } else if (row.source == "extension") {
    item.source = SkillSourceResponse::Extension;
  } else {
    item.source = SkillSourceResponse::Custom;
  }
  const bool managed = item.source == SkillSourceResponse::Builtin || item.source == SkillSourceResponse::Cron;
  item.location = managed ? path_text(fs::path(row.path) / "SKILL.md") : row.path;
  if (item.source == SkillSourceResponse::Builtin) {
    const auto relative = fs::path(row.path).lexically_relative(paths.builtin_skills);
    // Strictly inside: not the folder itself, not above it.
    if (!relative.empty() && relative != "." && *relative.begin() != ".." && fs::path(row.path).is_absolute() ==
                                                                                 paths.builtin_skills.is_absolute()) {
      std::string text = path_text(relative);
      std::replace(text.begin(), text.end(), '\\', '/');
      item.relative_location = text + "/SKILL.md";
      item.is_auto_inject = text.starts_with("auto-inject/");
    }
  }
  item.is_custom = item.source == SkillSourceResponse::Custom;
  return item;
}

// ---- reading

Result<std::vector<ScannedSkill>> scan_skill_dirs(fs::path root) {
  auto scanned = co_await conv::scan_skill_dirs(std::move(root));
  if (!scanned) co_return std::unexpected(from_skill_service_error(scanned.error()));
  co_return std::move(*scanned);
}

Result<std::pair<std::string, std::string>> read_skill_info(fs::path path) {
  auto work = [&] { return read_skill_info_blocking(path); };
  co_return co_await on_pool(work);
}

Result<std::string> read_file_or_empty(fs::path path) {
  auto work = [&]() -> std::expected<std::string, ExtensionError> {
    auto text = read_utf8(path);
    if (text) return std::move(*text);
    if (text.error() == std::errc::no_such_file_or_directory) return std::string();
    return std::unexpected(io_error(text.error()));
  };
  co_return co_await on_pool(work);
}

// ---- catalogue sync

namespace {

kalvex::db::UpsertSkillParams managed_skill_params(ScannedSkill skill, std::string source) {
  kalvex::db::UpsertSkillParams params;
  params.name = std::move(skill.name);
  params.description = std::move(skill.description);
  params.path = std::move(skill.path);
  params.source = std::move(source);
  params.enabled = true;
  return params;
}

Result<> upsert_managed_skills(const SkillRepo& repo, std::vector<kalvex::db::UpsertSkillParams> rows) {
  auto stored = co_await repo->upsert_managed(std::move(rows));
  if (!stored) co_return std::unexpected(ExtensionError::database(std::move(stored.error())));
  co_return std::expected<void, ExtensionError>{};
}

}  // namespace

Result<> sync_managed_skill_into_repo(SkillRepo repo, ScannedSkill skill, std::string source) {
  std::vector<kalvex::db::UpsertSkillParams> rows;
  rows.push_back(managed_skill_params(std::move(skill), std::move(source)));
  co_return co_await upsert_managed_skills(repo, std::move(rows));
}

Result<std::size_t> sync_disk_user_skills_into_repo(fs::path user_skills_dir, SkillRepo repo) {
  auto added = co_await conv::sync_disk_user_skills_into_repo(std::move(user_skills_dir), std::move(repo));
  if (!added) co_return std::unexpected(from_skill_service_error(added.error()));
  co_return *added;
}

Result<> purge_stale_builtin_skills(SkillRepo repo, std::set<std::string> keep) {
  auto rows = co_await repo->list();
  if (!rows) co_return std::unexpected(ExtensionError::database(std::move(rows.error())));
  for (const auto& row : *rows) {
    if (row.source != "builtin" || row.deleted_at || keep.contains(row.name)) continue;
    kalvex::log::info(kTarget, "retiring stale builtin skill (no longer in the embedded corpus)", {{"skill", row.name}});
    auto retired = co_await repo->delete_by_name(row.name);
    if (!retired) co_return std::unexpected(ExtensionError::database(std::move(retired.error())));
  }
  co_return std::expected<void, ExtensionError>{};
}

Result<> sync_builtin_skills_into_repo(std::shared_ptr<const SkillPaths> paths, SkillRepo repo) {
  // Every start rewrites each managed row (its update time moves); one
  // batch makes that one commit instead of one per skill.
  std::vector<kalvex::db::UpsertSkillParams> rows;
  std::set<std::string> keep;
  bool builtin_scanned = true;
  auto builtin = co_await scan_skill_dirs(paths->builtin_skills);
  if (!builtin) builtin_scanned = false;
  for (auto& skill : builtin ? *builtin : std::vector<ScannedSkill>{}) {
    if (skill.name == "auto-inject") continue;
    keep.insert(skill.name);
    rows.push_back(managed_skill_params(std::move(skill), "builtin"));
  }
  auto auto_inject = co_await scan_skill_dirs(paths->builtin_skills / "auto-inject");
  for (auto& skill : auto_inject ? *auto_inject : std::vector<ScannedSkill>{}) {
    keep.insert(skill.name);
    rows.push_back(managed_skill_params(std::move(skill), "builtin"));
  }
  auto cron = co_await scan_skill_dirs(paths->cron_skills);
  for (auto& skill : cron ? *cron : std::vector<ScannedSkill>{}) {
    rows.push_back(managed_skill_params(std::move(skill), "cron"));
  }
  if (auto w = co_await upsert_managed_skills(repo, std::move(rows)); !w) co_return w;
  // A builtin folder that could not be read says nothing about which
  // builtin skills are gone: retiring on it would empty the list.
  if (!builtin_scanned) {
    kalvex::log::warn(kTarget, "builtin skills folder could not be scanned; stale builtin rows kept",
                      {{"path", path_text(paths->builtin_skills)}, {"error", builtin.error().to_string()}});
    co_return std::expected<void, ExtensionError>{};
  }
  co_return co_await purge_stale_builtin_skills(repo, std::move(keep));
}

namespace {

// The process id inside an import work folder's name: "<pid>-<nanos>" at the
// end of a copy staging name (".old" stripped) or of "skills-<pid>-<nanos>".
std::optional<pid_t> import_owner(std::string_view name) {
  if (name.ends_with(".old")) name.remove_suffix(4);
  const auto last = name.rfind('-');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto before = name.rfind('-', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  const auto digits = name.substr(before + 1, last - before - 1);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(std::string(digits)));
}

// Whether the process that made a work folder may still be at work on it.
bool owner_alive(std::optional<pid_t> pid) {
  if (!pid || *pid <= 0) return false;
  if (*pid == ::getpid()) return false;  // nothing of this process's own is under way at start-up
  return ::kill(*pid, 0) == 0 || errno == EPERM;
}

void remove_work_folder(const fs::path& path) {
  if (auto err = kalvex::remove_path_no_follow(path)) {
    kalvex::log::warn(kTarget, "failed to remove a folder left by an interrupted skill import",
                      {{"path", path_text(path)}, {"error", err.message()}});
    return;
  }
  kalvex::log::info(kTarget, "removed a folder left by an interrupted skill import", {{"path", path_text(path)}});
}

}  // namespace

std::size_t recover_interrupted_imports(const SkillPaths& paths) {
  std::size_t removed = 0;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(paths.user_skills, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  for (const auto& name : names) {
    if (!name.starts_with(".import-staging-")) continue;
    if (owner_alive(import_owner(name))) continue;
    const fs::path path = paths.user_skills / name;
    if (name.ends_with(".old")) {
      // A replaced skill parked by an import that died before its swap ended:
      // it goes back when nothing took its place.
      const auto stem = std::string_view(name).substr(16, name.size() - 16 - 4);
      const auto last = stem.rfind('-');
      const auto cut = last == std::string_view::npos || last == 0 ? std::string_view::npos : stem.rfind('-', last - 1);
      const auto skill_name = cut == std::string_view::npos ? std::string() : std::string(stem.substr(0, cut));
      const auto skill = paths.user_skills / skill_name;
      if (validate_filename(skill_name) && kalvexcore_extension::detail::restore_parked_folder(path, skill)) {
        kalvex::log::info(kTarget, "restored a skill folder parked by an interrupted import", {{"path", path_text(skill)}});
        continue;
      }
    }
    remove_work_folder(path);
    ++removed;
  }
  const auto tmp_root = paths.user_skills / ".import-tmp";
  names.clear();
  for (fs::directory_iterator it(tmp_root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  for (const auto& name : names) {
    if (owner_alive(import_owner(name))) continue;
    remove_work_folder(tmp_root / name);
    ++removed;
  }
  fs::remove(tmp_root, ec);  // only when empty
  return removed;
}

Result<> sync_skill_catalog_into_repo(std::shared_ptr<const SkillPaths> paths, SkillRepo repo) {
  // Before the backfill reads the folder: what a dead import left goes.
  auto recover = [&paths] { return recover_interrupted_imports(*paths); };
  co_await kalvex::blocking(recover);
  if (auto backfill = co_await sync_disk_user_skills_into_repo(paths->user_skills, repo); !backfill) {
    co_return std::unexpected(backfill.error());
  }
  co_return co_await sync_builtin_skills_into_repo(paths, repo);
}

Result<std::vector<ResolvedAgentSkill>> materialize_skills_for_agent_with_repo(std::shared_ptr<const SkillPaths> paths,
                                                                               SkillRepo repo, std::string caller,
                                                                               std::vector<std::string> names) {
  auto resolved = co_await conv::materialize_skills_for_agent_with_repo(std::move(paths), std::move(repo),
                                                                        std::move(caller), std::move(names));
  if (!resolved) co_return std::unexpected(from_skill_service_error(resolved.error()));
  co_return std::move(*resolved);
}

boost::asio::awaitable<std::expected<std::vector<kalvexcore_ai_agent::SkillDefinition>, std::string>>
LibrarySkillLister::list_available_skills() {
  std::vector<kalvexcore_ai_agent::SkillDefinition> out;
  std::set<std::string> named;
  const auto add = [&](const ScannedSkill& s, bool auto_inject) {
    named.insert(s.name);
    out.push_back({s.name, s.description, path_text(fs::path(s.path) / "SKILL.md"), auto_inject});
  };
  auto builtin = co_await scan_skill_dirs(paths_->builtin_skills);
  const auto auto_inject_dir = path_text(paths_->builtin_skills / "auto-inject");
  for (const auto& s : builtin ? *builtin : std::vector<ScannedSkill>{}) {
    // The walk finds the auto-inject skills too; they are listed next.
    if (s.name == "auto-inject" || s.path.starts_with(auto_inject_dir + "/")) continue;
    add(s, false);
  }
  auto auto_inject = co_await scan_skill_dirs(paths_->builtin_skills / "auto-inject");
  for (const auto& s : auto_inject ? *auto_inject : std::vector<ScannedSkill>{}) add(s, true);
  auto rows = co_await repo_->list();
  if (!rows) co_return std::unexpected(rows.error().message());
  for (auto& row : *rows) {
    if (named.contains(row.name)) continue;
    out.push_back({std::move(row.name), row.description.value_or(""), std::move(row.path), false});
  }
  co_return out;
}

// ---- import, export, deletion

std::string import_source_label(const fs::path& path) {
  const auto name = path.filename();
  if (!name.empty() && kalvex::text::is_utf8(name.native())) return name.native();
  return path_text(path);
}

std::string import_source_name(const fs::path& path) { return import_source_label(path); }

fs::path import_staging_dir(const SkillPaths& paths, std::string_view skill_name) {
  return paths.user_skills / (".import-staging-" + std::string(skill_name) + "-" + std::to_string(::getpid()) + "-" +
                              std::to_string(now_nanos()));
}

std::expected<fs::path, ExtensionError> normalize_import_source_path(const fs::path& path) {
  std::error_code ec;
  if (path.filename() == "SKILL.md" && fs::is_regular_file(path, ec)) {
    if (!path.has_parent_path()) return std::unexpected(ExtensionError::invalid_import_source(path_text(path)));
    return path.parent_path();
  }
  return path;
}

std::expected<std::uint64_t, ExtensionError> enforce_skill_import_budget(std::uint64_t size, std::uint64_t total,
                                                                        std::optional<std::string> path) {
  if (size > kMaxImportFileBytes) {
    return std::unexpected(ExtensionError::import_file_too_large(size, kMaxImportFileBytes, std::move(path)));
  }
  const std::uint64_t next = size > std::numeric_limits<std::uint64_t>::max() - total
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : total + size;
  if (next > kMaxImportTotalBytes) return std::unexpected(ExtensionError::import_too_large(next, kMaxImportTotalBytes));
  return next;
}

SkillImportBatchFailure skill_import_failure_from_error(std::string source_name, const ExtensionError& e) {
  using K = ExtensionError::Kind;
  SkillImportBatchFailure f;
  f.source_name = std::move(source_name);
  switch (e.kind()) {
    case K::PathTraversal: f.code = "SKILL_IMPORT_INVALID_NAME"; break;
    case K::InvalidFrontmatter: f.code = "SKILL_INVALID_FRONTMATTER"; break;
    case K::NoSkillFound: f.code = "SKILL_IMPORT_NO_SKILL_FOUND"; break;
    case K::InvalidImportSource: f.code = "SKILL_IMPORT_INVALID_SOURCE"; break;
    case K::SymlinkEntry: f.code = "SKILL_IMPORT_SYMLINK_ENTRY"; break;
    case K::ImportFileTooLarge:
      f.code = "SKILL_IMPORT_FILE_TOO_LARGE";
      f.actual_bytes = capped(e.bytes());
      f.limit_bytes = capped(e.limit());
      f.error_path = e.error_path();
      break;
    case K::ImportTooLarge:
      f.code = "SKILL_IMPORT_TOTAL_TOO_LARGE";
      f.actual_bytes = capped(e.bytes());
      f.limit_bytes = capped(e.limit());
      break;
    case K::InvalidZip: f.code = "SKILL_IMPORT_INVALID_ZIP"; break;
    default: f.code = "SKILL_IMPORT_FAILED"; break;
  }
  return f;
}

std::expected<void, ExtensionError> extract_zip_archive(const fs::path& archive, const fs::path& destination,
                                                        std::uint64_t max_bytes) {
  namespace ar = kalvexcore_runtime::archive;
  ar::StrictOptions options;
  options.allow_links = false;
  options.max_total_bytes = max_bytes;
  auto done = ar::extract_zip_strict(archive, destination, options);
  if (done) return {};
  const auto& e = done.error();
  switch (e.kind) {
    case ar::StrictError::Kind::Io:
      return std::unexpected(ExtensionError::io(e.code ? e.code : std::make_error_code(std::errc::io_error), e.text));
    case ar::StrictError::Kind::Open:
    case ar::StrictError::Kind::Reader: return std::unexpected(ExtensionError::invalid_zip(e.text));
    case ar::StrictError::Kind::UnsafeName: return std::unexpected(ExtensionError::path_traversal(e.entry));
    case ar::StrictError::Kind::LinkEntry:
    case ar::StrictError::Kind::LinkEscapes: return std::unexpected(ExtensionError::symlink_entry(e.entry));
    case ar::StrictError::Kind::TooLarge: return std::unexpected(ExtensionError::import_too_large(e.bytes, max_bytes));
  }
  return std::unexpected(ExtensionError::invalid_zip(e.text));
}

kalvex::api::ImportSkillResponse to_response(const SkillImportOutcome& outcome) {
  kalvex::api::ImportSkillResponse r;
  r.skill_name = outcome.skill_names.empty() ? std::string() : outcome.skill_names.front();
  r.skill_names = outcome.skill_names;
  for (const auto& f : outcome.failures) {
    kalvex::api::ImportSkillFailureResponse out;
    out.source_name = f.source_name;
    out.code = f.code;
    out.error_path = f.error_path;
    if (f.actual_bytes) out.actual_bytes = static_cast<std::uint64_t>(*f.actual_bytes);
    if (f.limit_bytes) out.limit_bytes = static_cast<std::uint64_t>(*f.limit_bytes);
    r.failed.push_back(std::move(out));
  }
  return r;
}

Result<ImportedSkill> import_skill_with_repo(SkillRepo repo, std::shared_ptr<const SkillPaths> paths, fs::path folder) {
  auto info = co_await read_skill_info(folder);
  if (!info) co_return std::unexpected(info.error());
  auto [name, description] = std::move(*info);
  if (auto valid = validate_filename(name); !valid) co_return std::unexpected(valid.error());
  auto copy = [&] { return copy_skill_into_user_dir(folder, *paths, name); };
  auto copied = co_await on_pool(copy);
  if (!copied) co_return std::unexpected(copied.error());
  auto live = co_await repo->find_by_name(name);
  if (!live) co_return std::unexpected(ExtensionError::database(std::move(live.error())));
  kalvex::db::UpsertSkillParams params;
  params.name = name;
  params.description = description;
  params.path = path_text(copied->target);
  params.source = "user";
  params.enabled = true;
  auto stored = co_await repo->upsert(std::move(params));
  if (!stored) co_return std::unexpected(ExtensionError::database(std::move(stored.error())));
  kalvex::log::debug(kTarget, "skill imported (copy)",
                     {{"skill", name}, {"target", path_text(copied->target)}, {"copied_bytes", copied->copied_bytes}});
  co_return ImportedSkill{name, stored->id, copied->copied_bytes, live->has_value()};
}

Result<SkillImportOutcome> import_skill_dirs_batch_with_repo(std::vector<fs::path> folders,
                                                             std::shared_ptr<const SkillPaths> paths, SkillRepo repo,
                                                             std::string operation_id, std::string source_label,
                                                             std::optional<std::string> source_path) {
  SkillImportOutcome outcome;
  outcome.operation_id = operation_id;
  for (auto& folder : folders) {
    const auto source_name = import_source_name(folder);
    kalvex::db::CreateSkillImportRecordParams record;
    record.operation_id = operation_id;
    record.source_label = source_label;
    record.source_path = source_path;
    record.source_name = source_name;
    auto imported = co_await import_skill_with_repo(repo, paths, folder);
    if (imported) {
      record.status = imported->overwritten ? "overwritten" : "imported";
      record.skill_id = imported->skill_id;
      record.skill_name = imported->name;
      record.actual_bytes = capped(imported->copied_bytes);
      outcome.skill_names.push_back(imported->name);
    } else {
      auto failure = skill_import_failure_from_error(source_name, imported.error());
      record.status = "failed";
      record.error_code = failure.code;
      record.error_path = failure.error_path;
      record.actual_bytes = failure.actual_bytes;
      record.limit_bytes = failure.limit_bytes;
      outcome.failures.push_back(std::move(failure));
    }
    auto written = co_await repo->create_import_record(std::move(record));
    if (!written) co_return std::unexpected(ExtensionError::database(std::move(written.error())));
  }
  std::sort(outcome.skill_names.begin(), outcome.skill_names.end());
  outcome.skill_names.erase(std::unique(outcome.skill_names.begin(), outcome.skill_names.end()), outcome.skill_names.end());
  std::stable_sort(outcome.failures.begin(), outcome.failures.end(), [](const auto& a, const auto& b) {
    return std::tie(a.source_name, a.code) < std::tie(b.source_name, b.code);
  });
  outcome.failures.erase(std::unique(outcome.failures.begin(), outcome.failures.end()), outcome.failures.end());
  co_return outcome;
}

Result<SkillImportOutcome> import_skills_with_repo(SkillRepo repo, std::shared_ptr<const SkillPaths> paths,
                                                   fs::path source) {
  const auto operation_id = kalvex::id::generate_prefixed_id("skill_import_op");
  if (has_zip_extension(source)) {
    const auto label = import_source_label(source);
    const auto source_text = path_text(source);
    WorkFolders work;
    const auto max_bytes = max_unpacked_bytes();
    auto prepare = [&]() -> std::expected<std::vector<fs::path>, ExtensionError> {
      std::error_code ec;
      const auto root = paths->user_skills / ".import-tmp";
      fs::create_directories(root, ec);
      if (ec) return std::unexpected(io_error(ec));
      work.root = root;
      const auto extract = root / ("skills-" + std::to_string(::getpid()) + "-" + std::to_string(now_nanos()));
      fs::create_directories(extract, ec);
      if (ec) return std::unexpected(io_error(ec));
      work.extract = extract;
      if (auto unpacked = extract_zip_archive(source, extract, max_bytes); !unpacked) return std::unexpected(unpacked.error());
      std::error_code walk;
      auto dirs = collect_skill_dirs(extract, walk);
      if (walk) return std::unexpected(io_error(walk));
      if (dirs.empty()) return std::unexpected(ExtensionError::no_skill_found(source_text));
      return dirs;
    };
    std::expected<std::vector<fs::path>, ExtensionError> dirs = std::unexpected(task_failed());
    try {
      dirs = co_await kalvex::blocking(prepare);
    } catch (const std::exception& e) {
      dirs = std::unexpected(ExtensionError::invalid_zip(std::string("Zip extraction task failed: ") + e.what()));
    }
    if (!dirs) co_return std::unexpected(dirs.error());
    auto outcome = co_await import_skill_dirs_batch_with_repo(std::move(*dirs), paths, repo, operation_id, label,
                                                              source_text);
    auto cleanup = [&] { work.cleanup(); };
    co_await kalvex::blocking(cleanup);
    co_return outcome;
  }

  auto normalized = normalize_import_source_path(source);
  if (!normalized) co_return std::unexpected(normalized.error());
  const auto dir = std::move(*normalized);
  const auto label = import_source_label(dir);
  const auto source_text = path_text(dir);
  auto probe = [&] {
    std::error_code ec;
    return std::pair{is_dir_following(dir), fs::exists(dir / "SKILL.md", ec)};
  };
  const auto [is_dir, has_skill] = co_await kalvex::blocking(probe);
  if (!is_dir) co_return std::unexpected(ExtensionError::invalid_import_source(source_text));
  std::vector<fs::path> folders;
  if (has_skill) {
    folders.push_back(dir);
  } else {
    auto scanned = co_await scan_skill_dirs(dir);
    if (!scanned) co_return std::unexpected(scanned.error());
    if (scanned->empty()) co_return std::unexpected(ExtensionError::no_skill_found(source_text));
    for (auto& s : *scanned) folders.emplace_back(s.path);
  }
  co_return co_await import_skill_dirs_batch_with_repo(std::move(folders), paths, repo, operation_id, label,
                                                       source_text);
}

Result<> export_skill_with_symlink(fs::path skill_path, fs::path target_dir) {
  const auto name = skill_path.filename();
  if (name.empty() || name == ".." || name == ".") {
    co_return std::unexpected(ExtensionError::invalid_skill_path(path_text(skill_path)));
  }
  auto work = [&]() -> std::expected<void, ExtensionError> {
    std::error_code ec;
    fs::create_directories(target_dir, ec);
    if (ec) return std::unexpected(io_error(ec));
    const auto link = target_dir / path_text(name);
    const auto followed = fs::status(link, ec);
    if (!ec && fs::exists(followed)) {
      const auto own = fs::symlink_status(link, ec);
      if (own.type() == fs::file_type::symlink || own.type() == fs::file_type::regular) {
        fs::remove(link, ec);
      } else {
        fs::remove_all(link, ec);
      }
      if (ec) return std::unexpected(io_error(ec));
    }
    fs::create_directory_symlink(skill_path, link, ec);
    if (ec) return std::unexpected(io_error(ec));
    kalvex::log::debug(kTarget, "skill exported (symlink)", {{"skill", path_text(name)}, {"link", path_text(link)}});
    return {};
  };
  co_return co_await on_pool(work);
}

Result<> delete_skill_with_repo(SkillRepo repo, std::shared_ptr<const SkillPaths> paths, std::string name) {
  if (auto valid = validate_filename(name); !valid) co_return std::unexpected(valid.error());
  auto builtin = [&] { return builtin_skill_exists(*paths, name); };
  if (co_await kalvex::blocking(builtin)) co_return std::unexpected(ExtensionError::builtin_skill_delete(name));
  auto row = co_await repo->find_by_name(name);
  if (!row) co_return std::unexpected(ExtensionError::database(std::move(row.error())));
  if (!*row) co_return std::unexpected(ExtensionError::skill_not_found(name));
  const fs::path stored = (*row)->path;
  auto present = [&] { return is_dir_following(stored); };
  if (!co_await kalvex::blocking(present)) {
    kalvex::log::warn(kTarget, "deleting skill whose database path is missing", {{"skill", name}, {"path", (*row)->path}});
  }
  auto retired = co_await repo->delete_by_name(name);
  if (!retired) co_return std::unexpected(ExtensionError::database(std::move(retired.error())));
  kalvex::log::debug(kTarget, "skill marked deleted", {{"skill", name}});
  co_return std::expected<void, ExtensionError>{};
}

// ---- assistant texts


Result<std::string> read_assistant_resource(fs::path folder, std::string assistant_id, std::optional<std::string> locale) {
  if (auto v = check_resource_names(assistant_id, locale); !v) co_return std::unexpected(v.error());
  auto work = [&]() -> std::expected<std::string, ExtensionError> {
    if (locale) {
      if (auto text = read_utf8(folder / (assistant_id + "." + *locale + ".md"))) return std::move(*text);
    }
    auto text = read_utf8(folder / (assistant_id + ".md"));
    if (text) return std::move(*text);
    if (text.error() == std::errc::no_such_file_or_directory) return std::string();
    return std::unexpected(io_error(text.error()));
  };
  co_return co_await on_pool(work);
}

Result<> write_assistant_resource(fs::path folder, std::string assistant_id, std::optional<std::string> locale,
                                  std::string content) {
  if (auto v = check_resource_names(assistant_id, locale); !v) co_return std::unexpected(v.error());
  auto work = [&]() -> std::expected<void, ExtensionError> {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(io_error(ec));
    const auto target = resource_file(folder, assistant_id, locale);
    if (auto w = kalvex::replace_file_atomically(target, content)) return std::unexpected(io_error(w));
    kalvex::log::debug(kTarget, "assistant resource written", {{"path", path_text(target)}});
    return {};
  };
  co_return co_await on_pool(work);
}

Result<bool> delete_assistant_resource(fs::path folder, std::string assistant_id) {
  if (auto v = validate_filename(assistant_id); !v) co_return std::unexpected(v.error());
  auto work = [&]() -> std::expected<bool, ExtensionError> {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) return false;
      return std::unexpected(io_error(ec));
    }
    const auto exact = assistant_id + ".md";
    const auto prefix = assistant_id + ".";
    bool removed = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto name = path_text(it->path().filename());
      if (name != exact && !(name.starts_with(prefix) && name.ends_with(".md"))) continue;
      if (::unlink(it->path().c_str()) != 0) return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
      kalvex::log::debug(kTarget, "deleted assistant resource", {{"file", name}});
      removed = true;
    }
    return removed;
  };
  co_return co_await on_pool(work);
}

}  // namespace kalvexcore_extension::skill_service
