#pragma once
// Row models of users, system_settings, client_preferences and providers.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kalvexcore-db/error.hpp"

namespace kalvex::db {

// Declared only: the row models are usable without the SQLite headers.
class Row;

struct User {
  std::string id;
  std::string username;
  std::optional<std::string> email;
  std::string password_hash;
  std::optional<std::string> avatar_path;
  std::optional<std::string> jwt_secret;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_login;

  static std::expected<User, DbError> from_row(const Row& row);
  bool operator==(const User&) const = default;
};

// The JSON form of a user: the nine keys in field order, absent values as null.
std::string to_json_text(const User& user);

struct SystemSettings {
  std::int64_t id = 1;
  std::string language;
  bool notification_enabled = true;
  bool cron_notification_enabled = false;
  bool command_queue_enabled = false;
  bool save_upload_to_workspace = false;
  std::int64_t updated_at = 0;

  static std::expected<SystemSettings, DbError> from_row(const Row& row);
  bool operator==(const SystemSettings&) const = default;
};

struct ClientPreference {
  std::string key;
  std::string value;
  std::int64_t updated_at = 0;

  static std::expected<ClientPreference, DbError> from_row(const Row& row);
  bool operator==(const ClientPreference&) const = default;
};

// Carries the API key only in its encrypted form.
struct Provider {
  std::string id;
  std::string platform;
  std::string name;
  std::string base_url;
  std::string api_key_encrypted;
  std::string models;  // JSON array
  bool enabled = true;
  std::string capabilities;  // JSON array
  std::optional<std::int64_t> context_limit;
  std::optional<std::string> model_protocols;  // JSON object
  std::optional<std::string> model_enabled;    // JSON object
  std::optional<std::string> model_health;     // JSON object
  std::optional<std::string> bedrock_config;   // JSON object
  bool is_full_url = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static std::expected<Provider, DbError> from_row(const Row& row);
  bool operator==(const Provider&) const = default;
};

}  // namespace kalvex::db
