#include "kalvexcore-db/models/users.hpp"

#include "kalvexcore-common/json.hpp"

namespace kalvex::db {

std::expected<User, DbError> User::from_row(const Row& row) {
  RowReader r(row);
  User v{
      .id = r.text("id"),
      .username = r.text("username"),
      .email = r.opt_text("email"),
      .password_hash = r.text("password_hash"),
      .avatar_path = r.opt_text("avatar_path"),
      .jwt_secret = r.opt_text("jwt_secret"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
      .last_login = r.opt_i64("last_login"),
  };
  return r.finish(std::move(v));
}

namespace {
template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}
}  // namespace

std::string to_json_text(const User& u) {
  // Written field by field: the object's keys keep the record's order.
  std::string out = "{";
  auto field = [&](std::string_view key, const json& value) {
    if (out.size() > 1) out += ',';
    out += json(std::string(key)).dump();
    out += ':';
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  field("id", u.id);
  field("username", u.username);
  field("email", or_null(u.email));
  field("password_hash", u.password_hash);
  field("avatar_path", or_null(u.avatar_path));
  field("jwt_secret", or_null(u.jwt_secret));
  field("created_at", u.created_at);
  field("updated_at", u.updated_at);
  field("last_login", or_null(u.last_login));
  out += '}';
  return out;
}

std::expected<SystemSettings, DbError> SystemSettings::from_row(const Row& row) {
  RowReader r(row);
  SystemSettings v{
      .id = r.i64("id"),
      .language = r.text("language"),
      .notification_enabled = r.flag("notification_enabled"),
      .cron_notification_enabled = r.flag("cron_notification_enabled"),
      .command_queue_enabled = r.flag("command_queue_enabled"),
      .save_upload_to_workspace = r.flag("save_upload_to_workspace"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

std::expected<ClientPreference, DbError> ClientPreference::from_row(const Row& row) {
  RowReader r(row);
  ClientPreference v{
      .key = r.text("key"),
      .value = r.text("value"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

std::expected<Provider, DbError> Provider::from_row(const Row& row) {
  RowReader r(row);
  Provider v{
      .id = r.text("id"),
      .platform = r.text("platform"),
      .name = r.text("name"),
      .base_url = r.text("base_url"),
      .api_key_encrypted = r.text("api_key_encrypted"),
      .models = r.text("models"),
      .enabled = r.flag("enabled"),
      .capabilities = r.text("capabilities"),
      .context_limit = r.opt_i64("context_limit"),
      .model_protocols = r.opt_text("model_protocols"),
      .model_enabled = r.opt_text("model_enabled"),
      .model_health = r.opt_text("model_health"),
      .bedrock_config = r.opt_text("bedrock_config"),
      .is_full_url = r.flag("is_full_url"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

}  // namespace kalvex::db
