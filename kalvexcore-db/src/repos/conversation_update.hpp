#pragma once
// The conversation update statement, shared by update() and the end of a turn.
#include <expected>
#include <string>

#include "kalvexcore-db/connection.hpp"
#include "kalvexcore-db/repos/conversations.hpp"

namespace kalvex::db::conversations_sql {

// Runs `u` on the row `id`: nothing when no member is present; NotFound
// when no row changed (unless the update is conditional on extra).
std::expected<void, DbError> update_row(Connection& c, const std::string& id, ConversationRowUpdate u);

}  // namespace kalvex::db::conversations_sql
