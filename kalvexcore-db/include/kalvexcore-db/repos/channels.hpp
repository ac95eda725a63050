#pragma once
// Storage of the IM channel core: bot plugins, authorised platform users,
// the sessions that bind a user's chat to a conversation, and pairing
// codes. Rows arrive complete from the channel layer, which makes every id
// and code and decides every state change; plugin configurations are opaque
// (encrypted) text.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/channels.hpp"

namespace kalvex::db {

// The members present are written (with a new updated_at); none present
// writes nothing.
// A kept update not handled yet: its place in the order updates were stored,
// how many roads a hand-on of the kept updates began for it, and how many
// roads begun for it never reported their end.
struct KeptInboundUpdate {
  std::int64_t seq = 0;
  std::int64_t hand_ons = 0;
  std::int64_t open_roads = 0;
  InboundUpdateRow update;
  // The process whose road is under way on it (none: no road is).
  std::optional<std::string> road_by;
  // No road is begun for it before this time (ms).
  std::optional<std::int64_t> not_before;
  // The platform's id of the message the chat shows for it.
  std::optional<std::string> shown_id;

  static std::expected<KeptInboundUpdate, DbError> from_row(const Row& row);
  bool operator==(const KeptInboundUpdate&) const = default;
};

// What a road writes on its kept update; absent members stay as they are.
// Every change is conditional: it is written only on a row not handled yet
// that meets the guards given, and says whether it wrote.
struct InboundUpdateChange {
  std::optional<std::string> state;
  std::optional<std::string> message_id;
  std::optional<std::string> conversation_id;
  std::optional<std::int64_t> handled_at;
  std::optional<std::string> shown_id;
  // Set (a value) or cleared (0).
  std::optional<std::int64_t> not_before;
  // The road's holder: set to this process (`take_road`, only while the row
  // holds no road or this one's), or given back (`give_road`).
  std::optional<std::string> take_road;
  bool give_road = false;
  // Guards: the row's state is one of these (none: any state); the row's
  // road is this process's or none's (none: any).
  std::vector<std::string> when_state;
  std::optional<std::string> when_road;
  // Added to the counts (open_roads never goes below 0).
  std::int64_t open_roads = 0;
  std::int64_t hand_ons = 0;

  static InboundUpdateChange counts(std::int64_t open_roads, std::int64_t hand_ons = 0) {
    InboundUpdateChange c;
    c.open_roads = open_roads;
    c.hand_ons = hand_ons;
    return c;
  }
};

struct PluginStatusUpdate {
  std::optional<std::string> status;
  std::optional<std::int64_t> last_connected;
  std::optional<bool> enabled;
};

class IChannelRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~IChannelRepository() = default;

  // ---- plugins: oldest first
  virtual Result<std::vector<ChannelPluginRow>> get_all_plugins() = 0;
  virtual Result<std::optional<ChannelPluginRow>> get_plugin(std::string id) = 0;
  // Inserts, or replaces every column but created_at (an absent status or
  // last_connected is cleared). Both times are the caller's.
  virtual Result<void> upsert_plugin(ChannelPluginRow row) = 0;
  virtual Result<void> update_plugin_status(std::string id, PluginStatusUpdate update) = 0;
  virtual Result<void> delete_plugin(std::string id) = 0;

  // ---- users: most recently authorised first
  virtual Result<std::vector<AssistantUserRow>> get_all_users() = 0;
  virtual Result<std::optional<AssistantUserRow>> get_user_by_platform(std::string platform_user_id,
                                                                      std::string platform_type) = 0;
  // Conflict "User '{}' on platform '{}' already exists" on any unique clash.
  virtual Result<void> create_user(AssistantUserRow row) = 0;
  virtual Result<void> update_user_last_active(std::string id, std::int64_t time) = 0;
  // Removes the user's sessions too.
  virtual Result<void> delete_user(std::string id) = 0;

  // ---- sessions: most recent activity first
  virtual Result<std::vector<AssistantSessionRow>> get_all_sessions() = 0;
  virtual Result<std::optional<AssistantSessionRow>> get_session(std::string id) = 0;
  // The session of this user and chat with its activity moved to now, or
  // `new_session` stored as given when there is none.
  virtual Result<AssistantSessionRow> get_or_create_session(std::string user_id, std::string chat_id,
                                                           AssistantSessionRow new_session) = 0;
  virtual Result<void> update_session_activity(std::string id, std::int64_t time) = 0;
  virtual Result<void> update_session_conversation(std::string id, std::string conversation_id) = 0;
  virtual Result<void> update_session_agent_type(std::string id, std::string agent_type) = 0;
  virtual Result<void> delete_sessions_by_user(std::string user_id) = 0;
  virtual Result<void> delete_session_by_user_chat(std::string user_id, std::string chat_id) = 0;

  // ---- pairing codes
  // Conflict "Pairing code '{}' already exists" when the code exists in any
  // state. The row's status is stored as given.
  virtual Result<void> create_pairing(PairingCodeRow row) = 0;
  // Stores `row` as its user's one pending code: in one transaction the
  // pending codes of the same platform user and platform turn "expired" and
  // the row is inserted. Returns the rows it expired. A code clash fails as
  // `create_pairing` does and leaves the earlier codes pending.
  virtual Result<std::vector<PairingCodeRow>> replace_user_pairing(PairingCodeRow row) = 0;
  // The user's newest pending code, expired or not (found through the user's
  // index).
  virtual Result<std::optional<PairingCodeRow>> get_user_pending_pairing(std::string platform_user_id,
                                                                        std::string platform_type) = 0;
  // Pending codes, newest request first, expired or not.
  virtual Result<std::vector<PairingCodeRow>> get_pending_pairings() = 0;
  virtual Result<std::optional<PairingCodeRow>> get_pairing_by_code(std::string code) = 0;
  virtual Result<void> update_pairing_status(std::string code, std::string status) = 0;
  // Marks pending codes with expires_at <= now as expired; returns how many.
  virtual Result<std::uint64_t> cleanup_expired_pairings(std::int64_t now) = 0;

  // ---- inbound updates
  // Stores the update unless one of the same platform and key is stored
  // (handled or not), or, with a `bare_key`, one of the same platform under
  // that key received at `bare_since` or later (kept before keys named their
  // bot); true when it was stored now.
  virtual Result<bool> record_inbound_update(InboundUpdateRow row, std::optional<std::string> bare_key = std::nullopt,
                                             std::int64_t bare_since = 0) = 0;
  // Marks it handled unless it is, or a road holds it; true when it wrote.
  virtual Result<bool> mark_inbound_update_handled(std::string platform, std::string update_key,
                                                   std::int64_t time) = 0;
  // Writes what `change` holds on the update if it is not handled and meets
  // the change's guards, in one statement; true when it wrote.
  virtual Result<bool> change_inbound_update(std::string platform, std::string update_key,
                                             InboundUpdateChange change) = 0;
  // Begins a road of `self` on the update: in one statement, only while it is
  // not handled and no road of another process holds it, `road_by` becomes
  // `self` and `hand_ons` grows by `hand_on`. The row as it is then (read in
  // the same statement), or none when nothing was written.
  virtual Result<std::optional<KeptInboundUpdate>> begin_inbound_road(std::string platform, std::string update_key,
                                                                     std::string self, std::int64_t hand_on) = 0;
  // The roads of `platform` that a process other than `self` left under way:
  // each is freed, and counted in open_roads unless its process is one of
  // `stopped` (it ended by a normal stop). Returns how many were counted.
  virtual Result<std::uint64_t> free_left_roads(std::string platform, std::string self,
                                                std::vector<std::string> stopped) = 0;
  // At most `limit` updates of `platform` not handled yet that were stored
  // after the one at `after_seq`, in the order they were stored.
  virtual Result<std::vector<KeptInboundUpdate>> get_unhandled_inbound_updates(std::string platform,
                                                                             std::int64_t after_seq,
                                                                             std::int64_t limit) = 0;
  // Forgets the updates handled before `before`; returns how many.
  virtual Result<std::uint64_t> prune_inbound_updates(std::int64_t before) = 0;
  // Forgets the updates of `platform` stored before `received_before`, never
  // handled, that a hand-on began a road for; returns how many. One no road of
  // a hand-on ever saw stays.
  virtual Result<std::uint64_t> expire_inbound_updates(std::string platform, std::int64_t received_before) = 0;
};

}  // namespace kalvex::db
