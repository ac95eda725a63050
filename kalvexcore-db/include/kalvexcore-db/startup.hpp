#pragma once
// Staged start-up of the database: adopt the file of an earlier
// installation, take the start-up lock, open the pool, repair and migrate
// the schema, seed the built-in local account; after a failed attempt,
// decide whether a corrupted file is moved aside and rebuilt.
//
// Everything here blocks (file copies, flock waits, SQLite). The awaitable
// entry points run the work on the blocking pool; the *_blocking ones are
// for code that already runs there (the doctor command, tests).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kalvexcore-db/connection.hpp"
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/migrate.hpp"

namespace kalvex::db {

inline constexpr std::string_view kDatabaseFileName = "kalvex-backend.db";
inline constexpr std::string_view kLegacyDatabaseFileName = "kalvexcore.db";
inline constexpr std::string_view kSystemUserId = "system_default_user";
inline constexpr std::string_view kSystemUserName = "admin";

// The start-up lock beside the database: "<file name>.migrate.lock", or
// "kalvexcore.migrate.lock" when the path has no usable file name.
std::filesystem::path migrate_lock_path(const std::filesystem::path& db_path);

// An exclusive advisory lock on the whole lock file (flock), held until the
// guard is dropped. The file itself stays.
class MigrateLockGuard {
 public:
  // Blocks while another process (or another open file in this process)
  // holds the lock.
  static std::expected<MigrateLockGuard, std::error_code> acquire(const std::filesystem::path& lock_path);
  MigrateLockGuard(MigrateLockGuard&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  MigrateLockGuard& operator=(MigrateLockGuard&&) = delete;
  ~MigrateLockGuard();

 private:
  explicit MigrateLockGuard(int fd) : fd_(fd) {}
  int fd_;
};

// One start-up attempt without recovery.
std::expected<Database, DatabaseInitError> try_init_file_staged(const std::filesystem::path& path);
// An attempt that, when it applied migrations, reports which (for tests and
// tools that want to know whether this process did the migrating).
std::expected<Database, DatabaseInitError> try_init_file_staged(const std::filesystem::path& path,
                                                                MigrationRunReport* report);

// Start-up: create the directory, one attempt, then the recovery decision.
// `allow_recovery` is the --recover-corrupted-database option.
boost::asio::awaitable<std::expected<Database, DatabaseInitError>> init_database_staged_with_options(
    std::filesystem::path path, bool allow_recovery);
std::expected<Database, DatabaseInitError> init_database_staged_with_options_blocking(
    const std::filesystem::path& path, bool allow_recovery, MigrationRunReport* report = nullptr);

// Inserts the built-in local account ("system_default_user", user name
// "admin", no password) unless it exists. When another account already
// holds the name "admin", the account is seeded under the name
// "system_default_user" (or that name with a number) instead, so that local
// mode, which runs every request as this account, keeps working.
std::expected<void, DbError> ensure_system_user(Connection& conn);

// ---- legacy adoption ------------------------------------------------------------

// Adopts `kalvexcore.db` beside the target when the target does not exist
// yet. The copy goes through SQLite's backup API, so committed data still in
// the old file's WAL is carried over. Blocking.
std::expected<void, DbError> maybe_copy_legacy_database(const std::filesystem::path& target);
boost::asio::awaitable<std::expected<void, DbError>> maybe_copy_legacy_database_async(std::filesystem::path target);

// ---- corruption ---------------------------------------------------------------------

bool is_corruption_like_error(const DbError& error);
bool should_attempt_recovery(const DbError& error);
bool is_recoverable_migration_corruption(const DbError& error);

// Moves the corrupted file (and its -wal and -shm) aside under
// "<path>.backup.<ms>" and runs one fresh attempt.
std::expected<Database, DatabaseInitError> recover_and_retry(const std::filesystem::path& path,
                                                             const DbError& original,
                                                             MigrationRunReport* report = nullptr);

namespace detail {

// A failed file operation of start-up, classified for the retry rule.
struct FileOpError {
  enum class Kind { PermissionDenied, WouldBlock, TimedOut, Interrupted, Other };
  Kind kind = Kind::Other;
  std::optional<int> raw_os_error;
  std::string message;

  static FileOpError from_errno(int err);
  static FileOpError from_error_code(const std::error_code& ec);
};

bool is_transient(const FileOpError& error);

using FileOp = std::function<std::expected<void, FileOpError>()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Up to 6 attempts; after a transient failure waits 50, 100, 200, 400, 800
// ms (logging each retry); a permanent failure ends at once.
std::expected<void, FileOpError> retry_startup_file_op(std::string_view operation, const std::filesystem::path& path,
                                                       const FileOp& op, const Sleeper& sleep = {});

// Copies a database consistently (backup API) into a new file.
std::expected<void, FileOpError> copy_database_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace detail
}  // namespace kalvex::db
