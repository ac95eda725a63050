#pragma once
// Row models of the IM channel tables, the team tables and cron_jobs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kalvexcore-db/error.hpp"

namespace kalvex::db {

// Declared only: the row models are usable without the SQLite headers.
class Row;

struct ChannelPluginRow {
  std::string id;
  std::string type;
  std::string name;
  bool enabled = false;
  std::string config;  // encrypted JSON
  std::optional<std::string> status;
  std::optional<std::int64_t> last_connected;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static std::expected<ChannelPluginRow, DbError> from_row(const Row& row);
  bool operator==(const ChannelPluginRow&) const = default;
};

struct AssistantUserRow {
  std::string id;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
  std::int64_t authorized_at = 0;
  std::optional<std::int64_t> last_active;
  std::optional<std::string> session_id;

  static std::expected<AssistantUserRow, DbError> from_row(const Row& row);
  bool operator==(const AssistantUserRow&) const = default;
};

struct AssistantSessionRow {
  std::string id;
  std::string user_id;
  std::string agent_type;
  std::optional<std::string> conversation_id;
  std::optional<std::string> workspace;
  std::optional<std::string> chat_id;
  std::int64_t created_at = 0;
  std::int64_t last_activity = 0;

  static std::expected<AssistantSessionRow, DbError> from_row(const Row& row);
  bool operator==(const AssistantSessionRow&) const = default;
};

struct PairingCodeRow {
  std::string code;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
  std::int64_t requested_at = 0;
  std::int64_t expires_at = 0;
  std::string status;

  static std::expected<PairingCodeRow, DbError> from_row(const Row& row);
  bool operator==(const PairingCodeRow&) const = default;
};

// One update of a platform, kept between its confirmation to the platform
// and its handling: `message` is the channel core's JSON of it.
struct InboundUpdateRow {
  std::string platform;
  std::string update_key;
  std::string message;
  std::int64_t received_at = 0;
  std::optional<std::int64_t> handled_at;
  // The bot it came to; none for updates kept before bots were named.
  std::optional<std::string> bot;
  // "received", "handed", "answered" or "sent": how far its road got.
  std::string state = "received";
  // Once handed: the user message its text is stored as, and where.
  std::optional<std::string> message_id;
  std::optional<std::string> conversation_id;

  static std::expected<InboundUpdateRow, DbError> from_row(const Row& row);
  bool operator==(const InboundUpdateRow&) const = default;
};

struct TeamRow {
  std::string id;
  std::string user_id;
  std::string name;
  std::string workspace;
  std::string workspace_mode;
  std::string agents;  // JSON array of member records
  std::optional<std::string> lead_agent_id;
  std::optional<std::string> session_mode;
  std::string agents_version;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static std::expected<TeamRow, DbError> from_row(const Row& row);
  bool operator==(const TeamRow&) const = default;
};

struct MailboxMessageRow {
  std::string id;
  std::string team_id;
  std::string to_agent_id;
  std::string from_agent_id;
  std::string type;
  std::string content;
  std::optional<std::string> summary;
  std::optional<std::string> files;  // JSON array
  bool read = false;
  std::int64_t created_at = 0;

  static std::expected<MailboxMessageRow, DbError> from_row(const Row& row);
  bool operator==(const MailboxMessageRow&) const = default;
};

struct TeamTaskRow {
  std::string id;
  std::string team_id;
  std::string subject;
  std::optional<std::string> description;
  std::string status;
  std::optional<std::string> owner;
  std::string blocked_by;  // JSON array
  std::string blocks;      // JSON array
  std::optional<std::string> metadata;  // JSON object
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static std::expected<TeamTaskRow, DbError> from_row(const Row& row);
  bool operator==(const TeamTaskRow&) const = default;
};

struct CronJobRow {
  std::string id;
  std::string name;
  bool enabled = true;
  std::string schedule_kind;
  std::string schedule_value;
  std::optional<std::string> schedule_tz;
  std::optional<std::string> schedule_description;
  std::string payload_message;
  std::string execution_mode;
  std::optional<std::string> agent_config;  // JSON object
  std::string conversation_id;
  std::optional<std::string> conversation_title;
  std::string created_by;
  std::optional<std::string> skill_content;
  std::optional<std::string> description;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> next_run_at;
  std::optional<std::int64_t> last_run_at;
  std::optional<std::string> last_status;
  std::optional<std::string> last_error;
  std::int64_t run_count = 0;
  std::int64_t retry_count = 0;
  std::int64_t max_retries = 3;
  bool queue_enabled = false;

  static std::expected<CronJobRow, DbError> from_row(const Row& row);
  bool operator==(const CronJobRow&) const = default;
};

}  // namespace kalvex::db
