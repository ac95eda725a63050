#pragma once
// The report's statements as awaitables: each one body on its own pooled
// connection, mapped to JSON on the blocking pool.
#include <boost/asio/awaitable.hpp>

#include "kalvexcore-db/database.hpp"
#include "repos/diagnostics_rows.hpp"

namespace kalvex::db::diagnostics_rows {

using Await = boost::asio::awaitable<RowJson>;

// Every row through `map`, as an array.
Await all_rows(const Database& db, std::string_view sql, Binds values, Mapper map);
// The first row through `map`, or null.
Await one_row(const Database& db, std::string_view sql, Binds values, Mapper map);
// Every row through `visit`, for walks that fold rows into state of their own; null.
Await each_row(const Database& db, std::string_view sql, Binds values, RowVisitor visit);
// The integer of a one-row COUNT(*).
Await count_of(const Database& db, std::string_view sql, Binds values);
// The single column of the first row read as optional text (null: no row or NULL).
Await opt_text_of(const Database& db, std::string_view sql, Binds values);

}  // namespace kalvex::db::diagnostics_rows
