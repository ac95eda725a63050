#include "kalvexcore-channel/types.hpp"

#include <array>
#include <limits>

#include "kalvexcore-auth/routes.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::channel {
namespace {

constexpr std::array<std::string_view, 6> kPluginTypeTexts{"telegram", "lark", "dingtalk", "weixin", "slack",
                                                            "discord"};
constexpr std::array<std::string_view, 8> kPluginStatusTexts{"created",  "initializing", "ready",   "starting",
                                                              "running",  "stopping",     "stopped", "error"};
constexpr std::array<std::string_view, 4> kPairingStatusTexts{"pending", "approved", "rejected", "expired"};
constexpr std::array<std::string_view, 3> kModeTexts{"polling", "webhook", "websocket"};
constexpr std::array<std::string_view, 3> kParseModeTexts{"HTML", "MarkdownV2", "Markdown"};

// ---- PluginConfig reader

// Where a read failed and why; never the offending value.
struct ConfigReader {
  const record::DuplicateKeys* duplicates = nullptr;
  std::string credentials_path;
  std::string config_path;
  std::string error;

  bool fail(std::string where, std::string_view why) {
    error = where.empty() ? std::string(why) : where + ": " + std::string(why);
    return false;
  }

  static std::string_view type_name(const json& v) {
    switch (v.type()) {
      case json::value_t::null: return "null";
      case json::value_t::boolean: return "a boolean";
      case json::value_t::string: return "a string";
      case json::value_t::array: return "an array";
      case json::value_t::object: return "an object";
      case json::value_t::number_float: return "a floating-point number";
      default: return "an integer";
    }
  }

  bool duplicated(std::string_view path) const {
    if (duplicates == nullptr) return false;
    for (const auto& d : *duplicates)
      if (d.path == path) return true;
    return false;
  }

  bool read_text_field(const json& v, std::optional<std::string>& out, const std::string& where) {
    if (v.is_null()) return true;
    if (!v.is_string()) return fail(where, "invalid type: " + std::string(type_name(v)) + ", expected a string");
    out = v.get<std::string>();
    return true;
  }

  bool read_credentials(const json& v, PluginCredentials& out) {
    if (!v.is_object())
      return fail("credentials", "invalid type: " + std::string(type_name(v)) + ", expected an object");
    struct Named {
      std::string_view key;
      std::optional<std::string> PluginCredentials::*member;
    };
    static constexpr std::array<Named, 9> named{{{"token", &PluginCredentials::token},
                                                 {"app_id", &PluginCredentials::app_id},
                                                 {"app_secret", &PluginCredentials::app_secret},
                                                 {"encrypt_key", &PluginCredentials::encrypt_key},
                                                 {"verification_token", &PluginCredentials::verification_token},
                                                 {"client_id", &PluginCredentials::client_id},
                                                 {"client_secret", &PluginCredentials::client_secret},
                                                 {"account_id", &PluginCredentials::account_id},
                                                 {"bot_token", &PluginCredentials::bot_token}}};
    for (const auto& [key, value] : v.items()) {
      const Named* hit = nullptr;
      for (const auto& n : named)
        if (n.key == key) hit = &n;
      if (hit == nullptr) {
        out.extra.insert_or_assign(key, value);
        continue;
      }
      const std::string where = "credentials." + key;
      if (duplicated(credentials_path + "." + key)) return fail(where, "duplicate field");
      if (!read_text_field(value, out.*(hit->member), where)) return false;
    }
    return true;
  }

  bool read_mode(const json& v, std::optional<ConnectionMode>& out) {
    auto from_text = [&](std::string_view text) {
      for (std::size_t i = 0; i < kModeTexts.size(); ++i)
        if (kModeTexts[i] == text) {
          out = static_cast<ConnectionMode>(i);
          return true;
        }
      return fail("config.mode", "unknown variant, expected one of `polling`, `webhook`, `websocket`");
    };
    if (v.is_null()) return true;
    if (v.is_string()) return from_text(v.get_ref<const std::string&>());
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return from_text(v.begin().key());
    return fail("config.mode", "invalid type: " + std::string(type_name(v)) + ", expected a connection mode");
  }

  bool read_options(const json& v, PluginConfigOptions& out) {
    if (!v.is_object()) return fail("config", "invalid type: " + std::string(type_name(v)) + ", expected an object");
    for (const auto& [key, value] : v.items()) {
      const bool named = key == "mode" || key == "webhook_url" || key == "rate_limit" || key == "require_mention";
      if (!named) {
        out.extra.insert_or_assign(key, value);
        continue;
      }
      const std::string where = "config." + key;
      if (duplicated(config_path + "." + key)) return fail(where, "duplicate field");
      if (key == "mode") {
        if (!read_mode(value, out.mode)) return false;
      } else if (key == "webhook_url") {
        if (!read_text_field(value, out.webhook_url, where)) return false;
      } else if (key == "rate_limit") {
        if (value.is_null()) continue;
        if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
          out.rate_limit = static_cast<std::uint32_t>(value.get<std::uint64_t>());
        } else if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
                   value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
          out.rate_limit = static_cast<std::uint32_t>(value.get<std::int64_t>());
        } else if (value.is_number_integer()) {
          return fail(where, "invalid value: integer out of range, expected u32");
        } else {
          return fail(where, "invalid type: " + std::string(type_name(value)) + ", expected u32");
        }
      } else {
        if (value.is_null()) continue;
        if (!value.is_boolean()) return fail(where, "invalid type: " + std::string(type_name(value)) + ", expected a boolean");
        out.require_mention = value.get<bool>();
      }
    }
    return true;
  }

  bool read(const json& v, PluginConfig& out) {
    const json* credentials = nullptr;
    const json* options = nullptr;
    if (v.is_object()) {
      if (duplicated("$.credentials")) return fail("credentials", "duplicate field");
      if (duplicated("$.config")) return fail("config", "duplicate field");
      auto c = v.find("credentials");
      if (c == v.end()) return fail("", "missing field `credentials`");
      credentials = &*c;
      if (auto o = v.find("config"); o != v.end()) options = &*o;
      credentials_path = "$.credentials";
      config_path = "$.config";
    } else if (v.is_array()) {
      if (v.empty()) return fail("", "invalid length 0, expected struct PluginConfig with 1 or 2 elements");
      if (v.size() > 2) return fail("", "invalid length, expected fewer elements in array");
      credentials = &v[0];
      if (v.size() == 2) options = &v[1];
      credentials_path = "$[0]";
      config_path = "$[1]";
    } else {
      return fail("", "invalid type: " + std::string(type_name(v)) + ", expected struct PluginConfig");
    }
    if (!read_credentials(*credentials, out.credentials)) return false;
    if (options != nullptr && !options->is_null()) {
      PluginConfigOptions o;
      if (!read_options(*options, o)) return false;
      out.config = std::move(o);
    }
    return true;
  }
};

void write_text_member(std::string& out, bool& first, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  if (!first) out += ',';
  first = false;
  out += dump_json(json(std::string(key)));
  out += ':';
  out += dump_json(json(*v));
}

void write_extra(std::string& out, bool& first, const std::map<std::string, json>& extra) {
  for (const auto& [key, value] : extra) {
    if (!first) out += ',';
    first = false;
    out += dump_json(json(key));
    out += ':';
    out += dump_json(value);
  }
}

}  // namespace

std::string_view to_string(PluginType type) { return kPluginTypeTexts[static_cast<std::size_t>(type)]; }

std::optional<PluginType> plugin_type_from_str_opt(std::string_view text) {
  for (std::size_t i = 0; i < kPluginTypeTexts.size(); ++i)
    if (kPluginTypeTexts[i] == text) return static_cast<PluginType>(i);
  return std::nullopt;
}

std::string_view to_string(PluginStatus status) { return kPluginStatusTexts[static_cast<std::size_t>(status)]; }
std::string_view to_string(PairingStatus status) { return kPairingStatusTexts[static_cast<std::size_t>(status)]; }
std::string_view to_string(ConnectionMode mode) { return kModeTexts[static_cast<std::size_t>(mode)]; }
std::string_view to_string(ParseMode mode) { return kParseModeTexts[static_cast<std::size_t>(mode)]; }

ActionCategory action_category_from_text(std::string_view text) {
  if (text == "platform") return ActionCategory::Platform;
  if (text == "chat") return ActionCategory::Chat;
  return ActionCategory::System;
}

bool PluginCredentials::none_set() const {
  return !token && !app_id && !app_secret && !encrypt_key && !verification_token && !client_id && !client_secret &&
         !account_id && !bot_token && extra.empty();
}

ConfigReadResult read_plugin_config_text(std::string_view text) {
  record::DuplicateKeys duplicates;
  auto value = record::parse_json_listing_duplicates(text, duplicates);
  if (!value) {
    // The parser's own text may quote what it read; only the place is kept.
    std::string where = value.error().offset ? "at byte " + std::to_string(*value.error().offset) : "";
    const bool deep = value.error().kind == JsonReadError::Kind::TooDeep;
    return std::unexpected((deep ? std::string("nesting too deep") : std::string("invalid JSON")) +
                           (where.empty() ? "" : " " + where));
  }
  ConfigReader reader;
  reader.duplicates = &duplicates;
  PluginConfig out;
  if (!reader.read(*value, out)) return std::unexpected(std::move(reader.error));
  return out;
}

ConfigReadResult read_plugin_config_value(const json& value) {
  ConfigReader reader;
  PluginConfig out;
  if (!reader.read(value, out)) return std::unexpected(std::move(reader.error));
  return out;
}

std::string write_plugin_config(const PluginConfig& config) {
  std::string out = R"({"credentials":{)";
  bool first = true;
  const auto& c = config.credentials;
  write_text_member(out, first, "token", c.token);
  write_text_member(out, first, "app_id", c.app_id);
  write_text_member(out, first, "app_secret", c.app_secret);
  write_text_member(out, first, "encrypt_key", c.encrypt_key);
  write_text_member(out, first, "verification_token", c.verification_token);
  write_text_member(out, first, "client_id", c.client_id);
  write_text_member(out, first, "client_secret", c.client_secret);
  write_text_member(out, first, "account_id", c.account_id);
  write_text_member(out, first, "bot_token", c.bot_token);
  write_extra(out, first, c.extra);
  out += R"(},"config":)";
  if (!config.config) {
    out += "null}";
    return out;
  }
  const auto& o = *config.config;
  out += '{';
  first = true;
  if (o.mode) write_text_member(out, first, "mode", std::string(to_string(*o.mode)));
  write_text_member(out, first, "webhook_url", o.webhook_url);
  if (o.rate_limit) {
    if (!first) out += ',';
    first = false;
    out += "\"rate_limit\":" + std::to_string(*o.rate_limit);
  }
  if (o.require_mention) {
    if (!first) out += ',';
    first = false;
    out += std::string("\"require_mention\":") + (*o.require_mention ? "true" : "false");
  }
  write_extra(out, first, o.extra);
  out += "}}";
  return out;
}

// ---- errors

ChannelError::ChannelError(db::DbError error) : kind_(Kind::Db), text_(error.message()), db_(std::move(error)) {}

std::string ChannelError::to_string() const {
  switch (kind_) {
    case Kind::PluginNotFound: return "Plugin not found: " + text_;
    case Kind::InvalidPluginType: return "Invalid plugin type: " + text_;
    case Kind::PluginAlreadyRunning: return "Plugin already running: " + text_;
    case Kind::InvalidConfig: return "Invalid plugin configuration: " + text_;
    case Kind::ConnectionFailed: return "Plugin connection failed: " + text_;
    case Kind::PairingCodeNotFound: return "Pairing code not found: " + text_;
    case Kind::PairingCodeExpired: return "Pairing code expired: " + text_;
    case Kind::PairingAlreadyProcessed: return "Pairing code already processed: " + text_;
    case Kind::UserNotFound: return "User not found: " + text_;
    case Kind::UserNotAuthorized: return "User not authorized: " + text_;
    case Kind::SessionNotFound: return "Session not found: " + text_;
    case Kind::EncryptionFailed: return "Credential encryption failed: " + text_;
    case Kind::DecryptionFailed: return "Credential decryption failed: " + text_;
    case Kind::PlatformApi: return "Platform API error: " + text_;
    case Kind::MessageSendFailed: return "Message send failed: " + text_;
    case Kind::Db: return text_;
    case Kind::Json: return "JSON error: " + text_;
  }
  return text_;
}

ApiError ChannelError::to_api_error() const {
  switch (kind_) {
    case Kind::PluginNotFound:
    case Kind::PairingCodeNotFound:
    case Kind::UserNotFound:
    case Kind::SessionNotFound: return ApiError::not_found(text_);
    case Kind::InvalidPluginType:
    case Kind::InvalidConfig:
    case Kind::PairingCodeExpired:
    case Kind::PairingAlreadyProcessed: return ApiError::bad_request(text_);
    case Kind::PluginAlreadyRunning: return ApiError::conflict(text_);
    case Kind::ConnectionFailed:
    case Kind::PlatformApi: return ApiError::bad_gateway(text_);
    case Kind::UserNotAuthorized: return ApiError::forbidden(text_);
    case Kind::EncryptionFailed:
    case Kind::DecryptionFailed:
    case Kind::MessageSendFailed: return ApiError::internal(text_);
    case Kind::Db: return db_error_to_api_error(*db_);
    case Kind::Json: return ApiError::internal("JSON error: " + text_);
  }
  return ApiError::internal(text_);
}

ApiError db_error_to_api_error(const db::DbError& error) { return auth::db_error_to_api_error(error); }

}  // namespace kalvex::channel
