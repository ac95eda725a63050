#pragma once
// The conversation update statement, shared by update() and the end of a turn.
#include <expected>
#include <optional>
#include <string>

#include "kalvexcore-db/connection.hpp"
#include "kalvexcore-db/repos/conversations.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db::conversations_sql {

// The assignments of `u`'s present members (moved out of it); none when
// nothing is to change.
detail::Assignments row_assignments(ConversationRowUpdate& u);

// Runs `set` on the row `id` (only while its extra is `only_if_extra`, when
// given): nothing when `set` is empty; NotFound when no row changed, unless
// conditional.
std::expected<void, DbError> update_row(Connection& c, const std::string& id, detail::Assignments set,
                                        std::optional<std::string> only_if_extra);

}  // namespace kalvex::db::conversations_sql
