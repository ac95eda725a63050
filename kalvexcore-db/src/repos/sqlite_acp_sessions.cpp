#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db {
namespace acp_sessions_sql {
namespace {

constexpr std::string_view kGet = "SELECT * FROM acp_session WHERE conversation_id = ?";
constexpr std::string_view kGetConfig = "SELECT session_config FROM acp_session WHERE conversation_id = ?";

// The session_config text of the row, or nothing without a row.
std::expected<std::optional<std::string>, DbError> read_config(Connection& c, const std::string& conversation_id) {
  auto st = c.prepare(kGetConfig);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, conversation_id);
  auto more = st->step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<std::string>();
  RowReader r(st->row());
  std::string text = r.text("session_config");
  if (!r.ok()) return std::unexpected(*r.error());
  return std::optional<std::string>(std::move(text));
}

// Compact, object keys in ascending order (the json object keeps them sorted).
std::expected<std::string, std::string> encode(const json& doc) {
  try {
    return doc.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<json> parse(const std::string& text, std::string& error) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// Applies one member of the update; false (with `error` set) when a JSON
// member's text does not parse.
bool apply_member(json& runtime, const char* key, const Patch<std::string>& change, bool as_json, std::string& error) {
  if (change.is_keep()) return true;
  if (change.is_clear()) {
    runtime.erase(key);
    return true;
  }
  if (!as_json) {
    runtime[key] = change.value();
    return true;
  }
  std::string parse_error;
  auto value = parse(change.value(), parse_error);
  if (!value) {
    error = "invalid " + std::string(key) + " JSON: " + parse_error;
    return false;
  }
  runtime[key] = std::move(*value);
  return true;
}

}  // namespace
}  // namespace acp_sessions_sql

auto SqliteAcpSessionRepository::get(std::string conversation_id) -> Result<std::optional<AcpSessionRow>> {
  co_return co_await db_.run(
      [&](Connection& c) { return c.fetch_optional<AcpSessionRow>(acp_sessions_sql::kGet, conversation_id); });
}

auto SqliteAcpSessionRepository::create(NewAcpSession s) -> Result<AcpSessionRow> {
  const std::int64_t now = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<AcpSessionRow, DbError> {
    auto done = c.execute(
        "INSERT INTO acp_session (conversation_id, agent_source, agent_id, session_id, session_status, "
        "session_config, last_active_at) VALUES (?, ?, ?, NULL, 'idle', '{}', ?)",
        s.conversation_id, s.agent_source, s.agent_id, now);
    if (!done) {
      if (done.error().is_unique_violation()) {
        return std::unexpected(
            DbError::conflict("acp_session row for conversation '" + s.conversation_id + "' already exists"));
      }
      return std::unexpected(std::move(done.error()));
    }
    auto row = c.fetch_optional<AcpSessionRow>(acp_sessions_sql::kGet, s.conversation_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) {
      return std::unexpected(DbError::init("create did not produce acp_session row for '" + s.conversation_id + "'"));
    }
    return std::move(**row);
  });
}

auto SqliteAcpSessionRepository::update_session_id(std::string conversation_id, std::string session_id)
    -> Result<bool> {
  const std::int64_t now = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changed_any(
        c, "UPDATE acp_session SET session_id = ?, last_active_at = ? WHERE conversation_id = ?", session_id, now,
        conversation_id);
  });
}

auto SqliteAcpSessionRepository::clear_session_id(std::string conversation_id) -> Result<bool> {
  const std::int64_t now = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changed_any(
        c, "UPDATE acp_session SET session_id = NULL, last_active_at = ? WHERE conversation_id = ?", now,
        conversation_id);
  });
}

auto SqliteAcpSessionRepository::remove(std::string conversation_id) -> Result<bool> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changed_any(c, "DELETE FROM acp_session WHERE conversation_id = ?", conversation_id);
  });
}

auto SqliteAcpSessionRepository::load_runtime_state(std::string conversation_id)
    -> Result<std::optional<PersistedSessionState>> {
  auto text = co_await db_.run([&](Connection& c) { return acp_sessions_sql::read_config(c, conversation_id); });
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!*text) co_return std::optional<PersistedSessionState>();
  std::string error;
  auto doc = acp_sessions_sql::parse(**text, error);
  if (!doc) co_return std::unexpected(DbError::init("invalid session_config JSON: " + error));
  PersistedSessionState state;
  if (!doc->is_object()) co_return state;
  auto runtime = doc->find("runtime");
  if (runtime == doc->end() || !runtime->is_object()) co_return state;
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto it = runtime->find(key);
    if (it == runtime->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto json_member = [&](const char* key) -> std::expected<std::optional<std::string>, DbError> {
    auto it = runtime->find(key);
    if (it == runtime->end()) return std::optional<std::string>();
    auto encoded = acp_sessions_sql::encode(*it);
    if (!encoded) return std::unexpected(DbError::init("encode session_config: " + encoded.error()));
    return std::optional<std::string>(std::move(*encoded));
  };
  state.current_mode_id = text_member("current_mode_id");
  state.current_model_id = text_member("current_model_id");
  auto selections = json_member("config_selections");
  if (!selections) co_return std::unexpected(std::move(selections.error()));
  state.config_selections = std::move(*selections);
  auto usage = json_member("context_usage");
  if (!usage) co_return std::unexpected(std::move(usage.error()));
  state.context_usage = std::move(*usage);
  co_return state;
}

auto SqliteAcpSessionRepository::save_runtime_state(std::string conversation_id, RuntimeStateUpdate u) -> Result<bool> {
  if (u.current_mode_id.is_keep() && u.current_model_id.is_keep() && u.config_selections.is_keep() &&
      u.context_usage.is_keep()) {
    co_return true;
  }
  co_return co_await db_.run([&](Connection& c) -> std::expected<bool, DbError> {
    auto text = acp_sessions_sql::read_config(c, conversation_id);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return false;
    // An unreadable document is replaced: the runtime state is rebuilt by
    // the next session anyway.
    std::string ignored;
    json doc = acp_sessions_sql::parse(**text, ignored).value_or(json::object());
    if (!doc.is_object()) return std::unexpected(DbError::init("session_config is not a JSON object"));
    auto runtime = doc.find("runtime");
    if (runtime == doc.end()) {
      runtime = doc.emplace("runtime", json::object()).first;
    } else if (!runtime->is_object()) {
      return std::unexpected(DbError::init("session_config.runtime is not a JSON object"));
    }
    std::string error;
    if (!acp_sessions_sql::apply_member(*runtime, "current_mode_id", u.current_mode_id, false, error) ||
        !acp_sessions_sql::apply_member(*runtime, "current_model_id", u.current_model_id, false, error) ||
        !acp_sessions_sql::apply_member(*runtime, "config_selections", u.config_selections, true, error) ||
        !acp_sessions_sql::apply_member(*runtime, "context_usage", u.context_usage, true, error)) {
      return std::unexpected(DbError::init(error));
    }
    auto encoded = acp_sessions_sql::encode(doc);
    if (!encoded) return std::unexpected(DbError::init("encode session_config: " + encoded.error()));
    const std::int64_t now = timestamp::now_ms();
    return detail::execute_changed_any(
        c, "UPDATE acp_session SET session_config = ?, last_active_at = ? WHERE conversation_id = ?", *encoded, now,
        conversation_id);
  });
}

}  // namespace kalvex::db
