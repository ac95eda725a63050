#pragma once
// Application functions registered on every connection this program opens.
#include <sqlite3.h>

#include <expected>

#include "kalvexcore-db/error.hpp"

namespace kalvex::db {

// Registers `unixepoch`, replacing the built-in one. The migrations use
// unixepoch(…, 'subsec'), which the system's SQLite (3.40) does not know and
// answers with NULL; the migration texts cannot change (their checksums are
// stored in existing databases). This version strips the 'subsec' (or
// 'subsecond') modifier, lets the built-in julianday() do all other parsing
// and modifiers, and returns whole seconds as an INTEGER, or seconds with
// their millisecond fraction as a REAL when 'subsec' was given, exactly as
// newer SQLite does. Unlike the built-in, 'now' is read at each call rather
// than once per statement.
std::expected<void, DbError> register_connection_functions(sqlite3* db);

}  // namespace kalvex::db
