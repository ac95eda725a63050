#include "kalvexcore-db/repos/sqlite_channels.hpp"

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db {

namespace {

// A failure of the database engine itself whose message reports a UNIQUE
// (or primary-key) clash; pool, connection and decoding failures never are.
bool channel_unique_violation(const DbError& e) {
  return e.kind() == DbError::Kind::Query && e.sqlite_code() != 0 &&
         e.detail().find("UNIQUE constraint failed") != std::string::npos;
}

DbError channel_plugin_missing(std::string_view id) {
  return DbError::not_found("Plugin '" + std::string(id) + "' not found");
}
DbError channel_user_missing(std::string_view id) {
  return DbError::not_found("User '" + std::string(id) + "' not found");
}
DbError channel_session_missing(std::string_view id) {
  return DbError::not_found("Session '" + std::string(id) + "' not found");
}

}  // namespace

// ---- plugins --------------------------------------------------------------------------------

auto SqliteChannelRepository::get_all_plugins() -> Result<std::vector<ChannelPluginRow>> {
  co_return co_await db_.run([](Connection& c) -> std::expected<std::vector<ChannelPluginRow>, DbError> {
    return c.fetch_all<ChannelPluginRow>("SELECT * FROM assistant_plugins ORDER BY created_at ASC");
  });
}

auto SqliteChannelRepository::get_plugin(std::string id) -> Result<std::optional<ChannelPluginRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<ChannelPluginRow>, DbError> {
    return c.fetch_optional<ChannelPluginRow>("SELECT * FROM assistant_plugins WHERE id = ?", id);
  });
}

auto SqliteChannelRepository::upsert_plugin(ChannelPluginRow r) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_only(
        c,
        "INSERT INTO assistant_plugins (id, type, name, enabled, config, status, last_connected, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
        "type = excluded.type, name = excluded.name, enabled = excluded.enabled, "
        "config = excluded.config, status = excluded.status, "
        "last_connected = excluded.last_connected, updated_at = excluded.updated_at",
        r.id, r.type, r.name, r.enabled, r.config, r.status, r.last_connected, r.created_at, r.updated_at);
  });
}

auto SqliteChannelRepository::update_plugin_status(std::string id, PluginStatusUpdate update) -> Result<void> {
  detail::Assignments set;
  set.add_if("status", std::move(update.status));
  set.add_if("last_connected", update.last_connected);
  set.add_if("enabled", update.enabled);
  if (set.empty()) co_return std::expected<void, DbError>();
  co_return co_await db_.run([&](Connection& c) {
    return detail::update_by_id(c, "assistant_plugins", set, id, timestamp::now_ms(),
                                [&] { return channel_plugin_missing(id); });
  });
}

auto SqliteChannelRepository::delete_plugin(std::string id) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return channel_plugin_missing(id); }, "DELETE FROM assistant_plugins WHERE id = ?", id);
  });
}

// ---- users ----------------------------------------------------------------------------------

auto SqliteChannelRepository::get_all_users() -> Result<std::vector<AssistantUserRow>> {
  co_return co_await db_.run([](Connection& c) -> std::expected<std::vector<AssistantUserRow>, DbError> {
    return c.fetch_all<AssistantUserRow>("SELECT * FROM assistant_users ORDER BY authorized_at DESC");
  });
}

auto SqliteChannelRepository::get_user_by_platform(std::string platform_user_id, std::string platform_type)
    -> Result<std::optional<AssistantUserRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<AssistantUserRow>, DbError> {
    return c.fetch_optional<AssistantUserRow>(
        "SELECT * FROM assistant_users WHERE platform_user_id = ? AND platform_type = ?", platform_user_id,
        platform_type);
  });
}

auto SqliteChannelRepository::create_user(AssistantUserRow r) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<void, DbError> {
    auto written = c.execute(
        "INSERT INTO assistant_users (id, platform_user_id, platform_type, display_name, authorized_at, "
        "last_active, session_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
        r.id, r.platform_user_id, r.platform_type, r.display_name, r.authorized_at, r.last_active, r.session_id);
    if (written) return {};
    if (channel_unique_violation(written.error())) {
      return std::unexpected(
          DbError::conflict("User '" + r.platform_user_id + "' on platform '" + r.platform_type + "' already exists"));
    }
    return std::unexpected(written.error());
  });
}

auto SqliteChannelRepository::update_user_last_active(std::string id, std::int64_t time) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return channel_user_missing(id); }, "UPDATE assistant_users SET last_active = ? WHERE id = ?", time,
        id);
  });
}

auto SqliteChannelRepository::delete_user(std::string id) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return channel_user_missing(id); }, "DELETE FROM assistant_users WHERE id = ?", id);
  });
}

// ---- sessions -------------------------------------------------------------------------------

auto SqliteChannelRepository::get_all_sessions() -> Result<std::vector<AssistantSessionRow>> {
  co_return co_await db_.run([](Connection& c) -> std::expected<std::vector<AssistantSessionRow>, DbError> {
    return c.fetch_all<AssistantSessionRow>("SELECT * FROM assistant_sessions ORDER BY last_activity DESC");
  });
}

auto SqliteChannelRepository::get_session(std::string id) -> Result<std::optional<AssistantSessionRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<AssistantSessionRow>, DbError> {
    return c.fetch_optional<AssistantSessionRow>("SELECT * FROM assistant_sessions WHERE id = ?", id);
  });
}

auto SqliteChannelRepository::get_or_create_session(std::string user_id, std::string chat_id, AssistantSessionRow s)
    -> Result<AssistantSessionRow> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<AssistantSessionRow, DbError> {
    auto found = c.fetch_optional<AssistantSessionRow>(
        "SELECT * FROM assistant_sessions WHERE user_id = ? AND chat_id = ?", user_id, chat_id);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      AssistantSessionRow row = std::move(**found);
      row.last_activity = timestamp::now_ms();
      auto touched =
          c.execute("UPDATE assistant_sessions SET last_activity = ? WHERE id = ?", row.last_activity, row.id);
      if (!touched) return std::unexpected(touched.error());
      return row;
    }
    auto written = c.execute(
        "INSERT INTO assistant_sessions (id, user_id, agent_type, conversation_id, workspace, chat_id, created_at, "
        "last_activity) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        s.id, s.user_id, s.agent_type, s.conversation_id, s.workspace, s.chat_id, s.created_at, s.last_activity);
    if (!written) return std::unexpected(written.error());
    return s;
  });
}

auto SqliteChannelRepository::update_session_activity(std::string id, std::int64_t time) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return channel_session_missing(id); }, "UPDATE assistant_sessions SET last_activity = ? WHERE id = ?",
        time, id);
  });
}

auto SqliteChannelRepository::update_session_conversation(std::string id, std::string conversation_id) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return channel_session_missing(id); },
        "UPDATE assistant_sessions SET conversation_id = ?, last_activity = ? WHERE id = ?", conversation_id,
        timestamp::now_ms(), id);
  });
}

auto SqliteChannelRepository::update_session_agent_type(std::string id, std::string agent_type) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return channel_session_missing(id); },
        "UPDATE assistant_sessions SET agent_type = ?, last_activity = ? WHERE id = ?", agent_type, timestamp::now_ms(),
        id);
  });
}

auto SqliteChannelRepository::delete_sessions_by_user(std::string user_id) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_only(c, "DELETE FROM assistant_sessions WHERE user_id = ?", user_id);
  });
}

auto SqliteChannelRepository::delete_session_by_user_chat(std::string user_id, std::string chat_id) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_only(c, "DELETE FROM assistant_sessions WHERE user_id = ? AND chat_id = ?", user_id,
                                chat_id);
  });
}

// ---- pairing codes --------------------------------------------------------------------------

namespace {
std::expected<void, DbError> insert_pairing(Connection& c, const PairingCodeRow& r) {
  auto written = c.execute(
      "INSERT INTO assistant_pairing_codes (code, platform_user_id, platform_type, display_name, requested_at, "
      "expires_at, status) VALUES (?, ?, ?, ?, ?, ?, ?)",
      r.code, r.platform_user_id, r.platform_type, r.display_name, r.requested_at, r.expires_at, r.status);
  if (written) return {};
  if (channel_unique_violation(written.error())) {
    return std::unexpected(DbError::conflict("Pairing code '" + r.code + "' already exists"));
  }
  return std::unexpected(written.error());
}
}  // namespace

auto SqliteChannelRepository::create_pairing(PairingCodeRow r) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) { return insert_pairing(c, r); });
}

auto SqliteChannelRepository::replace_user_pairing(PairingCodeRow r) -> Result<std::vector<PairingCodeRow>> {
  // One write transaction: two requests of one user at once cannot both
  // leave a pending code.
  co_return co_await db_.transaction_immediate([&](Connection& c) -> std::expected<std::vector<PairingCodeRow>, DbError> {
    auto expired = c.fetch_all<PairingCodeRow>(
        "UPDATE assistant_pairing_codes SET status = 'expired' WHERE platform_user_id = ? AND platform_type = ? "
        "AND status = 'pending' RETURNING *",
        r.platform_user_id, r.platform_type);
    if (!expired) return std::unexpected(expired.error());
    if (auto inserted = insert_pairing(c, r); !inserted) return std::unexpected(inserted.error());
    return expired;
  });
}

auto SqliteChannelRepository::get_pending_pairings() -> Result<std::vector<PairingCodeRow>> {
  co_return co_await db_.run([](Connection& c) -> std::expected<std::vector<PairingCodeRow>, DbError> {
    return c.fetch_all<PairingCodeRow>(
        "SELECT * FROM assistant_pairing_codes WHERE status = 'pending' ORDER BY requested_at DESC");
  });
}

auto SqliteChannelRepository::get_pairing_by_code(std::string code) -> Result<std::optional<PairingCodeRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<PairingCodeRow>, DbError> {
    return c.fetch_optional<PairingCodeRow>("SELECT * FROM assistant_pairing_codes WHERE code = ?", code);
  });
}

auto SqliteChannelRepository::get_user_pending_pairing(std::string platform_user_id, std::string platform_type)
    -> Result<std::optional<PairingCodeRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<PairingCodeRow>, DbError> {
    return c.fetch_optional<PairingCodeRow>(
        "SELECT * FROM assistant_pairing_codes WHERE platform_user_id = ? AND platform_type = ? AND status = 'pending' "
        "ORDER BY requested_at DESC, rowid DESC LIMIT 1",
        platform_user_id, platform_type);
  });
}

auto SqliteChannelRepository::update_pairing_status(std::string code, std::string status) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return DbError::not_found("Pairing code '" + code + "' not found"); },
        "UPDATE assistant_pairing_codes SET status = ? WHERE code = ?", status, code);
  });
}

auto SqliteChannelRepository::cleanup_expired_pairings(std::int64_t now) -> Result<std::uint64_t> {
  co_return co_await db_.run([&](Connection& c) {
    return c.execute(
        "UPDATE assistant_pairing_codes SET status = 'expired' WHERE status = 'pending' AND expires_at <= ?", now);
  });
}

// ---- inbound updates ------------------------------------------------------------------------

auto SqliteChannelRepository::record_inbound_update(InboundUpdateRow r, std::optional<std::string> bare_key,
                                                    std::int64_t bare_since) -> Result<bool> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<bool, DbError> {
    // One statement: a read then a write in one transaction would meet the
    // writers of a flood as "database is locked" instead of waiting.
    auto written = c.execute(
        "INSERT INTO channel_inbound_updates (platform, update_key, message, received_at, handled_at, bot, state, "
        "message_id, conversation_id) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM "
        "channel_inbound_updates WHERE platform = ? AND update_key = ? AND received_at >= ?) "
        "ON CONFLICT(platform, update_key) DO NOTHING",
        r.platform, r.update_key, r.message, r.received_at, r.handled_at, r.bot, r.state, r.message_id,
        r.conversation_id, r.platform, bare_key, bare_since);
    if (!written) return std::unexpected(written.error());
    return *written > 0;
  });
}

namespace {
// A list bound as one JSON text, read back by json_each: the statement stays
// one text whatever the list's length.
std::optional<std::string> json_list(const std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += kalvex::dump_json(kalvex::json(item));
  }
  return out + "]";
}
}  // namespace

auto SqliteChannelRepository::mark_inbound_update_handled(std::string platform, std::string update_key,
                                                          std::int64_t time) -> Result<bool> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<bool, DbError> {
    auto written = c.execute(
        "UPDATE channel_inbound_updates SET handled_at = ? WHERE platform = ? AND update_key = ? "
        "AND handled_at IS NULL AND road_by IS NULL",
        time, platform, update_key);
    if (!written) return std::unexpected(written.error());
    return *written > 0;
  });
}

auto SqliteChannelRepository::change_inbound_update(std::string platform, std::string update_key,
                                                    InboundUpdateChange change) -> Result<bool> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<bool, DbError> {
    // One statement, guard and write together: of two actors moving the
    // same row from the same state, one writes and the other learns it did
    // not.
    const std::optional<std::int64_t> not_before =
        change.not_before && *change.not_before == 0 ? std::nullopt : change.not_before;
    const auto states = json_list(change.when_state);
    auto written = c.execute(
        "UPDATE channel_inbound_updates SET state = coalesce(?, state), message_id = coalesce(?, message_id), "
        "conversation_id = coalesce(?, conversation_id), handled_at = coalesce(?, handled_at), "
        "shown_id = coalesce(?, shown_id), not_before = CASE WHEN ? THEN ? ELSE not_before END, "
        "road_by = CASE WHEN ? IS NOT NULL THEN ? WHEN ? THEN NULL ELSE road_by END, "
        "open_roads = max(open_roads + ?, 0), hand_ons = hand_ons + ? "
        "WHERE platform = ? AND update_key = ? AND handled_at IS NULL "
        "AND (? IS NULL OR state IN (SELECT value FROM json_each(?))) "
        "AND (? IS NULL OR road_by IS NULL OR road_by = ?) "
        "AND (? IS NULL OR road_by IS NULL OR road_by = ?)",
        change.state, change.message_id, change.conversation_id, change.handled_at, change.shown_id,
        change.not_before.has_value(), not_before, change.take_road, change.take_road, change.give_road,
        change.open_roads, change.hand_ons, platform, update_key, states, states, change.when_road, change.when_road,
        change.take_road, change.take_road);
    if (!written) return std::unexpected(written.error());
    return *written > 0;
  });
}

auto SqliteChannelRepository::begin_inbound_road(std::string platform, std::string update_key, std::string self,
                                                 std::int64_t hand_on) -> Result<std::optional<KeptInboundUpdate>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<KeptInboundUpdate>, DbError> {
    // The guard, the write and the read of where the row stands in one
    // statement: a road never goes on from a state read before it began.
    auto rows = c.fetch_all<KeptInboundUpdate>(
        "UPDATE channel_inbound_updates SET road_by = ?, hand_ons = hand_ons + ? WHERE platform = ? "
        "AND update_key = ? AND handled_at IS NULL AND (road_by IS NULL OR road_by = ?) "
        "RETURNING rowid AS seq, *",
        self, hand_on, platform, update_key, self);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<KeptInboundUpdate>();
    return std::optional<KeptInboundUpdate>(std::move(rows->front()));
  });
}

auto SqliteChannelRepository::free_left_roads(std::string platform, std::string self,
                                              std::vector<std::string> stopped) -> Result<std::uint64_t> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::uint64_t, DbError> {
    const auto ended = json_list(stopped);
    auto counted = c.execute(
        "UPDATE channel_inbound_updates SET open_roads = open_roads + 1, road_by = NULL WHERE platform = ? "
        "AND handled_at IS NULL AND road_by IS NOT NULL AND road_by <> ? "
        "AND (? IS NULL OR road_by NOT IN (SELECT value FROM json_each(?)))",
        platform, self, ended, ended);
    if (!counted) return std::unexpected(counted.error());
    if (ended) {
      auto freed = c.execute(
          "UPDATE channel_inbound_updates SET road_by = NULL WHERE platform = ? AND handled_at IS NULL "
          "AND road_by IN (SELECT value FROM json_each(?))",
          platform, ended);
      if (!freed) return std::unexpected(freed.error());
    }
    return *counted;
  });
}

std::expected<KeptInboundUpdate, DbError> KeptInboundUpdate::from_row(const Row& row) {
  auto update = InboundUpdateRow::from_row(row);
  if (!update) return std::unexpected(std::move(update.error()));
  RowReader r(row);
  KeptInboundUpdate v{.seq = r.i64("seq"),
                      .hand_ons = r.i64("hand_ons"),
                      .open_roads = r.i64("open_roads"),
                      .update = std::move(*update),
                      .road_by = r.opt_text("road_by"),
                      .not_before = r.opt_i64("not_before"),
                      .shown_id = r.opt_text("shown_id")};
  return r.finish(std::move(v));
}

auto SqliteChannelRepository::get_unhandled_inbound_updates(std::string platform, std::int64_t after_seq,
                                                            std::int64_t limit)
    -> Result<std::vector<KeptInboundUpdate>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::vector<KeptInboundUpdate>, DbError> {
    // The index on handled_at holds the waiting rows in rowid order, so a
    // page is a range of it, not a scan of the table.
    return c.fetch_all<KeptInboundUpdate>(
        "SELECT rowid AS seq, * FROM channel_inbound_updates WHERE handled_at IS NULL AND rowid > ? AND platform = ? "
        "ORDER BY rowid LIMIT ?",
        after_seq, platform, limit);
  });
}

auto SqliteChannelRepository::prune_inbound_updates(std::int64_t before) -> Result<std::uint64_t> {
  co_return co_await db_.run([&](Connection& c) {
    return c.execute("DELETE FROM channel_inbound_updates WHERE handled_at IS NOT NULL AND handled_at < ?", before);
  });
}

auto SqliteChannelRepository::expire_inbound_updates(std::string platform, std::int64_t received_before)
    -> Result<std::uint64_t> {
  co_return co_await db_.run([&](Connection& c) {
    return c.execute(
        "DELETE FROM channel_inbound_updates WHERE handled_at IS NULL AND platform = ? AND received_at < ? "
        "AND hand_ons > 0",
        platform, received_before);
  });
}

}  // namespace kalvex::db
