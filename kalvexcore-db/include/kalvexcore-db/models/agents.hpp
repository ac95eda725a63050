#pragma once
// Row models of remote_agents, mcp_servers, oauth_tokens, skills and
// skill_import_records. (agent_metadata has its guarded reader in
// agent_metadata.hpp.)
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kalvexcore-db/error.hpp"

namespace kalvex::db {

// Declared only: the row models are usable without the SQLite headers.
class Row;

struct RemoteAgentRow {
  std::string id;
  std::string name;
  std::string protocol;
  std::string url;
  std::string auth_type;
  std::optional<std::string> auth_token;  // encrypted
  bool allow_insecure = false;
  std::optional<std::string> avatar;
  std::optional<std::string> description;
  std::optional<std::string> device_id;
  std::optional<std::string> device_public_key;   // encrypted
  std::optional<std::string> device_private_key;  // encrypted
  std::optional<std::string> device_token;
  std::string status;
  std::optional<std::int64_t> last_connected_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static std::expected<RemoteAgentRow, DbError> from_row(const Row& row);
  bool operator==(const RemoteAgentRow&) const = default;
};

struct McpServerRow {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = false;
  std::string transport_type;
  std::string transport_config;  // JSON object
  std::optional<std::string> tools;  // JSON array
  std::string last_test_status;
  std::optional<std::int64_t> last_connected;
  std::optional<std::string> original_json;
  bool builtin = false;
  std::optional<std::int64_t> deleted_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static std::expected<McpServerRow, DbError> from_row(const Row& row);
  bool operator==(const McpServerRow&) const = default;
};

struct OAuthTokenRow {
  std::string server_url;
  std::string access_token;                  // encrypted
  std::optional<std::string> refresh_token;  // encrypted
  std::string token_type;
  std::optional<std::int64_t> expires_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static std::expected<OAuthTokenRow, DbError> from_row(const Row& row);
  bool operator==(const OAuthTokenRow&) const = default;
};

struct SkillRow {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string path;
  std::string source;
  bool enabled = true;
  std::optional<std::int64_t> deleted_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static std::expected<SkillRow, DbError> from_row(const Row& row);
  bool operator==(const SkillRow&) const = default;
};

struct SkillImportRecordRow {
  std::string id;
  std::string operation_id;
  std::string source_label;
  std::optional<std::string> source_path;
  std::string source_name;
  std::optional<std::string> skill_id;
  std::optional<std::string> skill_name;
  std::string status;
  std::optional<std::string> error_code;
  std::optional<std::string> error_path;
  std::optional<std::int64_t> actual_bytes;
  std::optional<std::int64_t> limit_bytes;
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> column;
  std::int64_t created_at = 0;

  static std::expected<SkillImportRecordRow, DbError> from_row(const Row& row);
  bool operator==(const SkillImportRecordRow&) const = default;
};

}  // namespace kalvex::db
