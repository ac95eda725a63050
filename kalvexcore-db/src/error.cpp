#include "kalvexcore-db/error.hpp"

namespace kalvex::db {

DbError DbError::query(std::string detail, int sqlite_code) {
  DbError e(Kind::Query, std::move(detail));
  e.sqlite_code_ = sqlite_code;
  return e;
}

DbError DbError::migration(MigrationKind kind, std::int64_t version, std::string detail) {
  DbError e(Kind::Migration, std::move(detail));
  e.migration_kind_ = kind;
  e.migration_version_ = version;
  return e;
}

DbError DbError::not_found(std::string text) { return DbError(Kind::NotFound, std::move(text)); }
DbError DbError::conflict(std::string text) { return DbError(Kind::Conflict, std::move(text)); }
DbError DbError::init(std::string text) { return DbError(Kind::Init, std::move(text)); }

std::string DbError::message() const {
  switch (kind_) {
    case Kind::Query: return "Database query failed: " + detail_;
    case Kind::Migration: return "Migration failed: " + detail_;
    case Kind::NotFound: return "Record not found: " + detail_;
    case Kind::Conflict: return "Duplicate record: " + detail_;
    case Kind::Init: return "Database initialization failed: " + detail_;
  }
  return detail_;
}

std::optional<std::string> DbError::cause() const {
  if (kind_ == Kind::Query || kind_ == Kind::Migration) return detail_;
  return std::nullopt;
}

bool DbError::is_unique_violation() const {
  if (sqlite_code_ == 2067 || sqlite_code_ == 1555) return true;
  return detail_.find("UNIQUE constraint failed") != std::string::npos;
}

std::string_view to_string(DbError::Kind kind) {
  switch (kind) {
    case DbError::Kind::Query: return "Query";
    case DbError::Kind::Migration: return "Migration";
    case DbError::Kind::NotFound: return "NotFound";
    case DbError::Kind::Conflict: return "Conflict";
    case DbError::Kind::Init: return "Init";
  }
  return "Query";
}

std::string DatabaseInitError::message() const { return std::string(stage) + ": " + error.message(); }

}  // namespace kalvex::db
