#pragma once
// The one error of the data layer. Each subsystem converts it into its own
// error type; the display texts below are what reaches logs and failure lines.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kalvex::db {

class DbError {
 public:
  enum class Kind { Query, Migration, NotFound, Conflict, Init };

  // What went wrong inside the migration runner; the recovery decision must
  // tell a checksum mismatch from everything else.
  enum class MigrationKind {
    None,
    Execute,          // a migration's own SQL failed
    Dirty,            // a ledger row says a migration was left half applied
    VersionMissing,   // the ledger knows a version the embedded set lacks
    VersionMismatch,  // an applied migration's text changed (checksum)
    Ledger,           // a statement on the ledger table itself failed
  };

  // An error of the SQL layer. `sqlite_code` is SQLite's extended result
  // code when the failure came from SQLite, 0 for pool or decoding failures.
  static DbError query(std::string detail, int sqlite_code = 0);
  static DbError migration(MigrationKind kind, std::int64_t version, std::string detail);
  static DbError not_found(std::string text);
  static DbError conflict(std::string text);
  static DbError init(std::string text);

  Kind kind() const { return kind_; }
  // The payload: the wrapped error's text, or the record text.
  const std::string& detail() const { return detail_; }
  int sqlite_code() const { return sqlite_code_; }
  int sqlite_primary_code() const { return sqlite_code_ & 0xff; }
  MigrationKind migration_kind() const { return migration_kind_; }
  std::int64_t migration_version() const { return migration_version_; }

  // "Database query failed: …", "Migration failed: …", "Record not found: …",
  // "Duplicate record: …", "Database initialization failed: …".
  std::string message() const;
  // The wrapped error for Query and Migration; nothing for the text variants.
  std::optional<std::string> cause() const;

  // A UNIQUE or PRIMARY KEY violation (extended codes 2067 and 1555, or the
  // message text when the code was lost on the way).
  bool is_unique_violation() const;
  bool is_checksum_mismatch() const {
    return kind_ == Kind::Migration && migration_kind_ == MigrationKind::VersionMismatch;
  }

  friend bool operator==(const DbError&, const DbError&) = default;

 private:
  DbError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  int sqlite_code_ = 0;
  MigrationKind migration_kind_ = MigrationKind::None;
  std::int64_t migration_version_ = 0;
};

std::string_view to_string(DbError::Kind kind);
inline std::ostream& operator<<(std::ostream& os, const DbError& e) { return os << e.message(); }

// Names of the start-up stages; a failed start-up reports the stage at which
// it stopped.
namespace stage {
inline constexpr std::string_view open = "database.open";
inline constexpr std::string_view schema_repair = "database.schema_repair";
inline constexpr std::string_view migration = "database.migration";
inline constexpr std::string_view seed = "database.seed";
inline constexpr std::string_view recovery = "database.recovery";
inline constexpr std::string_view recoverable_corruption = "database.recoverable_corruption";
}  // namespace stage

// The failure of a staged database start-up: where it stopped and why.
struct DatabaseInitError {
  std::string_view stage;
  DbError error;

  // "<stage>: <error message>"
  std::string message() const;
  friend bool operator==(const DatabaseInitError&, const DatabaseInitError&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const DatabaseInitError& e) { return os << e.message(); }

}  // namespace kalvex::db
