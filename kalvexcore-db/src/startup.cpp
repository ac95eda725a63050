#include "kalvexcore-db/startup.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <thread>

#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex::db {
namespace {

constexpr std::string_view kStartupLogTarget = "kalvexcore_db::database";

std::filesystem::path companion(const std::filesystem::path& db, std::string_view suffix) {
  std::filesystem::path p = db;
  p += std::string(suffix);
  return p;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// rename(2) that never replaces an existing target; EEXIST when it exists.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without no-replace renames: link fails on an existing target.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

// ---- lock ----------------------------------------------------------------------------

std::filesystem::path migrate_lock_path(const std::filesystem::path& db_path) {
  const auto dir = db_path.parent_path();
  const std::string name = db_path.filename().string();
  if (name.empty() || name == "." || name == ".." || !text::is_utf8(name)) return dir / "kalvexcore.migrate.lock";
  return dir / (name + ".migrate.lock");
}

std::expected<MigrateLockGuard, std::error_code> MigrateLockGuard::acquire(const std::filesystem::path& lock_path) {
  if (const auto parent = lock_path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ec);
  }
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) break;
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  return MigrateLockGuard(fd);
}

MigrateLockGuard::~MigrateLockGuard() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

// ---- seed --------------------------------------------------------------------------------

std::expected<void, DbError> ensure_system_user(Connection& conn) {
  const std::int64_t now = timestamp::now_ms();
  constexpr std::string_view insert =
      "INSERT OR IGNORE INTO users (id, username, password_hash, created_at, updated_at) VALUES (?, ?, ?, ?, ?)";
  if (auto r = conn.execute(insert, kSystemUserId, kSystemUserName, "", now, now); !r) {
    return std::unexpected(r.error());
  }
  auto exists = conn.query_i64("SELECT COUNT(*) FROM users WHERE id = ?", kSystemUserId);
  if (!exists) return std::unexpected(exists.error());
  if (exists->value_or(0) > 0) return {};
  // Another account holds "admin". Local mode runs every request as the
  // built-in account, so it must exist; it gets a name nobody else has.
  for (int n = 1; n <= 100; ++n) {
    const std::string name = n == 1 ? std::string(kSystemUserId) : fmt::format("{}_{}", kSystemUserId, n);
    auto r = conn.execute(insert, kSystemUserId, name, "", now, now);
    if (!r) return std::unexpected(r.error());
    if (*r > 0) {
      kalvex::log::warn(kStartupLogTarget, "System user name is taken by another account; seeded the system user under another name",
                        {{"taken", std::string(kSystemUserName)}, {"username", name}});
      return {};
    }
  }
  return std::unexpected(DbError::query("could not seed the system user: every candidate user name is taken"));
}

// ---- one attempt --------------------------------------------------------------------------

std::expected<Database, DatabaseInitError> try_init_file_staged(const std::filesystem::path& path) {
  return try_init_file_staged(path, nullptr);
}

std::expected<Database, DatabaseInitError> try_init_file_staged(const std::filesystem::path& path,
                                                                MigrationRunReport* report) {
  const auto lock_path = migrate_lock_path(path);
  std::optional<MigrateLockGuard> lock;
  if (auto g = MigrateLockGuard::acquire(lock_path)) {
    lock.emplace(std::move(*g));
  } else {
    kalvex::log::warn(kStartupLogTarget, fmt::format("Could not acquire database startup lock {}: {}", lock_path.string(),
                                              g.error().message()));
  }

  auto db = Database::open(path);
  if (!db) return std::unexpected(DatabaseInitError{stage::open, db.error()});
  // A failed attempt closes its connections before returning: recovery may
  // move the file away next.
  auto fail = [&](DatabaseInitError e) -> std::expected<Database, DatabaseInitError> {
    db->close_blocking();
    return std::unexpected(std::move(e));
  };

  auto migrated = run_migrations_staged(*db);
  if (!migrated) return fail(migrated.error());
  if (report) *report = *migrated;

  {
    auto conn = db->acquire_blocking();
    if (!conn) return fail(DatabaseInitError{stage::seed, conn.error()});
    if (auto r = ensure_system_user(**conn); !r) return fail(DatabaseInitError{stage::seed, r.error()});
  }
  kalvex::log::info(kStartupLogTarget, fmt::format("Database initialized at {}", path.string()));
  return std::move(*db);
}

// ---- corruption -----------------------------------------------------------------------------

bool is_corruption_like_error(const DbError& error) {
  std::string text = error.message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
  static constexpr std::array<std::string_view, 5> patterns{
      "sqlite_corrupt", "database disk image is malformed", "file is not a database", "sqlite_notadb",
      "malformed database schema"};
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view p) { return text.find(p) != std::string::npos; });
}

bool should_attempt_recovery(const DbError& error) {
  switch (error.kind()) {
    case DbError::Kind::NotFound:
    case DbError::Kind::Conflict: return false;
    case DbError::Kind::Migration:
      if (error.is_checksum_mismatch()) return false;
      return is_corruption_like_error(error);
    case DbError::Kind::Query:
    case DbError::Kind::Init: return is_corruption_like_error(error);
  }
  return false;
}

bool is_recoverable_migration_corruption(const DbError& error) {
  return error.kind() == DbError::Kind::Migration && !error.is_checksum_mismatch() && is_corruption_like_error(error);
}

std::expected<Database, DatabaseInitError> recover_and_retry(const std::filesystem::path& path,
                                                             const DbError& original, MigrationRunReport* report) {
  const std::string backup = path.string() + ".backup." + std::to_string(timestamp::now_ms());
  kalvex::log::warn(kStartupLogTarget, fmt::format("Backing up corrupted database to: {}", backup));
  if (::rename(path.c_str(), backup.c_str()) != 0) {
    return std::unexpected(DatabaseInitError{
        stage::recovery,
        DbError::init(fmt::format("Recovery failed: could not backup corrupted database: {}. Original error: {}",
                                  errno_text(errno), original.message()))});
  }
  // The WAL and shared-memory files belong to the corrupted file: left in
  // place, SQLite would replay the old WAL into the fresh database.
  for (std::string_view suffix : {"-wal", "-shm"}) {
    const auto from = companion(path, suffix);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) continue;
    const std::string to = backup + std::string(suffix);
    if (::rename(from.c_str(), to.c_str()) == 0) continue;
    const int err = errno;
    if (std::filesystem::remove(from, ec) && !ec) continue;
    return std::unexpected(DatabaseInitError{
        stage::recovery,
        DbError::init(fmt::format("Recovery failed: could not move aside {}: {}. Original error: {}", from.string(),
                                  errno_text(err), original.message()))});
  }
  auto retried = try_init_file_staged(path, report);
  if (!retried) {
    return std::unexpected(DatabaseInitError{
        stage::recovery, DbError::init(fmt::format("Recovery failed after backup: {}. Original error: {}",
                                                   retried.error().message(), original.message()))});
  }
  kalvex::log::warn(kStartupLogTarget, "Database recovered after corruption-like startup failure",
                    {{"code", "BOOTSTRAP_RECOVERED_DATABASE_CORRUPTION"},
                     {"stage", std::string(stage::recovery)},
                     {"backup_path", backup}});
  return retried;
}

// ---- start-up --------------------------------------------------------------------------------

std::expected<Database, DatabaseInitError> init_database_staged_with_options_blocking(const std::filesystem::path& path,
                                                                                      bool allow_recovery,
                                                                                      MigrationRunReport* report) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(DatabaseInitError{
          stage::open, DbError::init(fmt::format("Failed to create database directory: {}", ec.message()))});
    }
  }
  auto attempt = try_init_file_staged(path, report);
  if (attempt) return attempt;
  const DatabaseInitError& failure = attempt.error();

  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return attempt;
  if (allow_recovery && should_attempt_recovery(failure.error)) {
    kalvex::log::warn(kStartupLogTarget, "Authorized corrupted database backup and rebuild",
                      {{"code", "BOOTSTRAP_DATABASE_CORRUPTION_REBUILD_AUTHORIZED"},
                       {"stage", std::string(failure.stage)}});
    return recover_and_retry(path, failure.error, report);
  }
  if (is_recoverable_migration_corruption(failure.error)) {
    kalvex::log::warn(kStartupLogTarget, "Database corruption-like migration failure requires user confirmation before rebuild",
                      {{"code", "BOOTSTRAP_DATABASE_CORRUPTION_REQUIRES_USER_CONFIRMATION"},
                       {"stage", std::string(failure.stage)}});
    return std::unexpected(DatabaseInitError{stage::recoverable_corruption, failure.error});
  }
  return attempt;
}

boost::asio::awaitable<std::expected<Database, DatabaseInitError>> init_database_staged_with_options(
    std::filesystem::path path, bool allow_recovery) {
  auto start = [path = std::move(path), allow_recovery] {
    return init_database_staged_with_options_blocking(path, allow_recovery);
  };
  co_return co_await kalvex::blocking(std::move(start));
}

// ---- legacy adoption ------------------------------------------------------------------------------

namespace detail {

FileOpError FileOpError::from_errno(int err) {
  FileOpError e;
  e.raw_os_error = err;
  e.message = errno_text(err) + " (os error " + std::to_string(err) + ")";
  switch (err) {
    case EACCES:
    case EPERM: e.kind = Kind::PermissionDenied; break;
    case EAGAIN: e.kind = Kind::WouldBlock; break;
    case ETIMEDOUT: e.kind = Kind::TimedOut; break;
    case EINTR: e.kind = Kind::Interrupted; break;
    default: e.kind = Kind::Other; break;
  }
  return e;
}

FileOpError FileOpError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return from_errno(ec.value());
  }
  FileOpError e;
  e.message = ec.message();
  return e;
}

bool is_transient(const FileOpError& error) {
  switch (error.kind) {
    case FileOpError::Kind::PermissionDenied:
    case FileOpError::Kind::WouldBlock:
    case FileOpError::Kind::TimedOut:
    case FileOpError::Kind::Interrupted: return true;
    case FileOpError::Kind::Other: break;
  }
  return error.raw_os_error && (*error.raw_os_error == 5 || *error.raw_os_error == 32 || *error.raw_os_error == 33);
}

std::expected<void, FileOpError> retry_startup_file_op(std::string_view operation, const std::filesystem::path& path,
                                                       const FileOp& op, const Sleeper& sleep) {
  constexpr int kAttempts = 6;
  std::chrono::milliseconds delay{50};
  for (int attempt = 1;; ++attempt) {
    auto r = op();
    if (r) return r;
    if (!is_transient(r.error()) || attempt == kAttempts) return r;
    kalvex::log::warn(kStartupLogTarget, "Startup file operation failed; retrying",
                      {{"operation", std::string(operation)},
                       {"path", path.string()},
                       {"attempt", attempt},
                       {"retry_after_ms", static_cast<std::int64_t>(delay.count())},
                       {"raw_os_error", r.error().raw_os_error ? json(*r.error().raw_os_error) : json(nullptr)},
                       {"error", r.error().message}});
    if (sleep) {
      sleep(delay);
    } else {
      std::this_thread::sleep_for(delay);
    }
    delay *= 2;
  }
}

namespace {

FileOpError sqlite_file_error(sqlite3* db, int rc) {
  const int sys = db ? sqlite3_system_errno(db) : 0;
  FileOpError e = sys != 0 ? FileOpError::from_errno(sys) : FileOpError{};
  const int primary = rc & 0xff;
  if (sys == 0 && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)) e.kind = FileOpError::Kind::WouldBlock;
  e.message = std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  if (sys != 0) e.message += " (os error " + std::to_string(sys) + ")";
  return e;
}

bool is_not_a_database(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

std::expected<void, FileOpError> copy_bytes(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(FileOpError::from_error_code(ec));
  return {};
}

}  // namespace

std::expected<void, FileOpError> copy_database_file(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::remove(to, ec);
  std::filesystem::remove(companion(to, "-journal"), ec);

  sqlite3* src = nullptr;
  int rc = sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    auto e = sqlite_file_error(src, rc);
    sqlite3_close_v2(src);
    return std::unexpected(e);
  }
  sqlite3_busy_timeout(src, 5000);
  sqlite3* dst = nullptr;
  rc = sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    auto e = sqlite_file_error(dst, rc);
    sqlite3_close_v2(dst);
    sqlite3_close_v2(src);
    return std::unexpected(e);
  }
  // One step copies every page under one read transaction of the source:
  // a consistent snapshot that includes what its WAL holds.
  sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
  std::expected<void, FileOpError> result;
  bool unreadable = false;
  if (!backup) {
    result = std::unexpected(sqlite_file_error(dst, sqlite3_errcode(dst)));
  } else {
    rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
      unreadable = is_not_a_database(rc);
      const int src_code = sqlite3_errcode(src);
      result = std::unexpected(src_code != SQLITE_OK ? sqlite_file_error(src, src_code) : sqlite_file_error(dst, rc));
    }
  }
  sqlite3_close_v2(dst);
  sqlite3_close_v2(src);
  if (!result) std::filesystem::remove(to, ec);
  // A legacy file SQLite cannot read is copied as it is: start-up then meets
  // it as a corrupted database, and the recovery option decides its fate.
  if (!result && unreadable) return copy_bytes(from, to);
  return result;
}

}  // namespace detail

std::expected<void, DbError> maybe_copy_legacy_database(const std::filesystem::path& target) {
  std::error_code ec;
  if (std::filesystem::exists(target, ec)) return {};
  const auto legacy = target.parent_path() / std::string(kLegacyDatabaseFileName);
  if (!std::filesystem::exists(legacy, ec)) return {};

  const auto lock_path = migrate_lock_path(target);
  std::optional<MigrateLockGuard> lock;
  if (auto g = MigrateLockGuard::acquire(lock_path)) {
    lock.emplace(std::move(*g));
  } else {
    kalvex::log::warn(kStartupLogTarget, "Could not acquire legacy database copy lock; continuing without it",
                      {{"lock", lock_path.string()}, {"error", g.error().message()}});
  }
  if (std::filesystem::exists(target, ec)) return {};

  std::filesystem::path tmp = target;
  tmp.replace_extension(".db.tmp");
  auto copied = detail::retry_startup_file_op("copy legacy database", legacy,
                                              [&] { return detail::copy_database_file(legacy, tmp); });
  if (!copied) return std::unexpected(DbError::init("Failed to copy legacy database: " + copied.error().message));

  if (std::filesystem::exists(target, ec)) {
    std::filesystem::remove(tmp, ec);
    return {};
  }
  auto renamed = detail::retry_startup_file_op("rename temp database", tmp, [&]() -> std::expected<void, detail::FileOpError> {
    if (const int err = rename_no_replace(tmp, target); err != 0) return std::unexpected(detail::FileOpError::from_errno(err));
    return {};
  });
  if (!renamed) {
    if (std::filesystem::exists(target, ec)) {
      kalvex::log::warn(kStartupLogTarget, "Legacy database target appeared after rename failed; using existing target",
                        {{"target", target.string()}, {"tmp", tmp.string()}, {"error", renamed.error().message}});
      std::filesystem::remove(tmp, ec);
      return {};
    }
    return std::unexpected(DbError::init("Failed to rename temp database: " + renamed.error().message));
  }
  // Companions of an earlier database of the same name would be replayed
  // into the adopted file.
  std::filesystem::remove(companion(target, "-wal"), ec);
  std::filesystem::remove(companion(target, "-shm"), ec);
  kalvex::log::info(kStartupLogTarget, fmt::format("Copied legacy database {} -> {}", legacy.string(), target.string()));
  return {};
}

boost::asio::awaitable<std::expected<void, DbError>> maybe_copy_legacy_database_async(std::filesystem::path target) {
  auto adopt = [target = std::move(target)] { return maybe_copy_legacy_database(target); };
  co_return co_await kalvex::blocking(std::move(adopt));
}

}  // namespace kalvex::db
