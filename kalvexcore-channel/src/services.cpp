#include "kalvexcore-channel/services.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "kalvexcore-channel/inbound.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-db/agent_binding.hpp"
#include "keyed_locks.hpp"

namespace kalvex::channel {
namespace {

constexpr std::string_view kPairingTarget = "kalvexcore_channel::pairing";
constexpr std::string_view kSessionTarget = "kalvexcore_channel::session";
constexpr std::string_view kSettingsTarget = "kalvexcore_channel::channel_settings";
constexpr std::string_view kActionTarget = "kalvexcore_channel::action";

// A draw that meets a stored code is drawn again: codes are never freed, so
// without this a clash would leave the sender without a reply.
constexpr int kPairingDraws = 5;

bool non_blank(const std::optional<std::string>& v) { return v && !text::trim(*v).empty(); }

json null_when_not_json(std::string_view stored) {
  auto value = from_json_text<json>(stored);
  return value ? std::move(*value) : json();
}

std::string first_chars(std::string_view text, std::size_t count) {
  // Session ids are ASCII; a cut never splits a character all the same.
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

ActionResponse text_reply(std::string text, std::optional<ButtonRows> buttons = std::nullopt) {
  ActionResponse r;
  r.text = std::move(text);
  r.buttons = std::move(buttons);
  return r;
}

ActionResponse notice_reply(std::string notice, ActionBehavior behavior) {
  ActionResponse r;
  r.toast = std::move(notice);
  r.behavior = behavior;
  return r;
}

}  // namespace

// ---- pairing

std::string pairing_code_from_value(std::uint32_t value) {
  std::string digits = std::to_string(value % 1000000U);
  return std::string(6 - digits.size(), '0') + digits;
}

ChannelResult<std::string> generate_pairing_code() {
  std::uint32_t value = 0;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&value);
  std::size_t done = 0;
  while (done < sizeof(value)) {
    const ssize_t n = getrandom(bytes + done, sizeof(value) - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          ChannelError(ChannelError::Kind::InvalidConfig, std::string("RNG failure: ") + std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return pairing_code_from_value(value);
}

boost::asio::awaitable<ChannelResult<std::optional<std::string>>> PairingService::is_user_authorized(
    std::string platform_user_id, std::string platform_type) {
  auto user = co_await repository_->get_user_by_platform(std::move(platform_user_id), std::move(platform_type));
  if (!user) co_return std::unexpected(ChannelError(std::move(user.error())));
  if (!*user) co_return std::optional<std::string>();
  co_return std::optional<std::string>((*user)->id);
}

boost::asio::awaitable<ChannelResult<std::string>> PairingService::request_pairing(
    std::string platform_user_id, std::string platform_type, std::optional<std::string> display_name) {
  // The user's earlier pending codes are expired in the transaction that
  // stores the new one, found by the user: a flood of messages from one
  // stranger leaves one pending code, and no request reads anyone else's.
  db::PairingCodeRow row;
  for (int draw = 1;; ++draw) {
    auto code = codes_();
    if (!code) co_return std::unexpected(std::move(code.error()));
    const auto now = timestamp::now_ms();
    row = db::PairingCodeRow{*code, platform_user_id, platform_type, display_name, now, now + kPairingValidityMs,
                             std::string(to_string(PairingStatus::Pending))};
    auto stored = co_await repository_->replace_user_pairing(row);
    if (stored) {
      for (const auto& old : *stored) log::debug(kPairingTarget, "expired old pending code for user", {{"code", old.code}});
      break;
    }
    if (stored.error().kind() != db::DbError::Kind::Conflict || draw == kPairingDraws)
      co_return std::unexpected(ChannelError(std::move(stored.error())));
  }
  log::info(kPairingTarget, "pairing code created",
            {{"code", row.code}, {"platform_user_id", row.platform_user_id}, {"platform_type", row.platform_type}});
  api::PairingRequestedPayload payload{row.code, row.platform_user_id, row.platform_type, row.display_name,
                                       row.expires_at};
  broadcaster_->broadcast(realtime::WebSocketMessage::create("channel.pairing-requested", to_json_value(payload)));
  co_return row.code;
}

boost::asio::awaitable<ChannelResult<std::string>> PairingService::request_pairing_again(
    std::string platform_user_id, std::string platform_type, std::optional<std::string> display_name) {
  auto pending = co_await repository_->get_user_pending_pairing(platform_user_id, platform_type);
  if (!pending) co_return std::unexpected(ChannelError(std::move(pending.error())));
  if (*pending && (*pending)->expires_at > timestamp::now_ms()) {
    log::debug(kPairingTarget, "pending code kept for an update handed on again",
               {{"code", (*pending)->code}, {"platform_user_id", platform_user_id}});
    co_return std::move((*pending)->code);
  }
  co_return co_await request_pairing(std::move(platform_user_id), std::move(platform_type), std::move(display_name));
}

boost::asio::awaitable<ChannelResult<db::PairingCodeRow>> PairingService::get_valid_pending_pairing(std::string code) {
  auto row = co_await repository_->get_pairing_by_code(code);
  if (!row) co_return std::unexpected(ChannelError(std::move(row.error())));
  if (!*row) co_return std::unexpected(ChannelError(ChannelError::Kind::PairingCodeNotFound, code));
  if ((*row)->status != to_string(PairingStatus::Pending))
    co_return std::unexpected(ChannelError(ChannelError::Kind::PairingAlreadyProcessed, code));
  if (timestamp::now_ms() >= (*row)->expires_at) {
    (void)co_await repository_->update_pairing_status(code, "expired");
    co_return std::unexpected(ChannelError(ChannelError::Kind::PairingCodeExpired, code));
  }
  co_return std::move(**row);
}

boost::asio::awaitable<ChannelResult<>> PairingService::approve_pairing(std::string code) {
  auto pending = co_await get_valid_pending_pairing(code);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  db::AssistantUserRow user{id::generate_id(),     pending->platform_user_id, pending->platform_type,
                            pending->display_name, timestamp::now_ms(),       std::nullopt,
                            std::nullopt};
  if (auto created = co_await repository_->create_user(user); !created)
    co_return std::unexpected(ChannelError(std::move(created.error())));
  if (auto marked = co_await repository_->update_pairing_status(code, "approved"); !marked)
    co_return std::unexpected(ChannelError(std::move(marked.error())));
  log::info(kPairingTarget, "pairing approved, user created",
            {{"code", code}, {"user_id", user.id}, {"platform_user_id", user.platform_user_id}});
  api::UserAuthorizedPayload payload{user.id, user.platform_user_id, user.platform_type, user.display_name};
  broadcaster_->broadcast(realtime::WebSocketMessage::create("channel.user-authorized", to_json_value(payload)));
  co_return ChannelResult<>{};
}

boost::asio::awaitable<ChannelResult<>> PairingService::reject_pairing(std::string code) {
  auto pending = co_await get_valid_pending_pairing(code);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  if (auto marked = co_await repository_->update_pairing_status(code, "rejected"); !marked)
    co_return std::unexpected(ChannelError(std::move(marked.error())));
  log::info(kPairingTarget, "pairing rejected", {{"code", code}});
  co_return ChannelResult<>{};
}

boost::asio::awaitable<ChannelResult<std::vector<db::PairingCodeRow>>> PairingService::get_pending_pairings() {
  auto rows = co_await repository_->get_pending_pairings();
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  const auto now = timestamp::now_ms();
  std::erase_if(*rows, [&](const db::PairingCodeRow& r) { return r.expires_at <= now; });
  co_return std::move(*rows);
}

// ---- sessions

SessionManager::SessionManager(std::shared_ptr<db::IChannelRepository> repository)
    : repository_(std::move(repository)), chat_locks_(std::make_shared<KeyedLocks>()) {}

boost::asio::awaitable<ChannelResult<db::AssistantSessionRow>> SessionManager::get_or_create_session(
    std::string user_id, std::string chat_id, std::string agent_type, std::optional<std::string> workspace) {
  auto lock = chat_locks_->get(user_id + '\n' + chat_id);
  auto guard = co_await lock->write();
  const auto now = timestamp::now_ms();
  db::AssistantSessionRow candidate{id::generate_id(), user_id, std::move(agent_type), std::nullopt,
                                    std::move(workspace), chat_id, now, now};
  auto row = co_await repository_->get_or_create_session(user_id, chat_id, std::move(candidate));
  if (!row) co_return std::unexpected(ChannelError(std::move(row.error())));
  log::debug(kSessionTarget, "session resolved", {{"session_id", row->id}, {"user_id", user_id}, {"chat_id", chat_id}});
  co_return std::move(*row);
}

boost::asio::awaitable<ChannelResult<db::AssistantSessionRow>> SessionManager::reset_session(
    std::string user_id, std::string chat_id, std::string agent_type, std::optional<std::string> workspace) {
  auto lock = chat_locks_->get(user_id + '\n' + chat_id);
  auto guard = co_await lock->write();
  if (auto deleted = co_await repository_->delete_session_by_user_chat(user_id, chat_id); !deleted)
    co_return std::unexpected(ChannelError(std::move(deleted.error())));
  const auto now = timestamp::now_ms();
  db::AssistantSessionRow candidate{id::generate_id(), user_id, std::move(agent_type), std::nullopt,
                                    std::move(workspace), chat_id, now, now};
  auto row = co_await repository_->get_or_create_session(user_id, chat_id, std::move(candidate));
  if (!row) co_return std::unexpected(ChannelError(std::move(row.error())));
  log::info(kSessionTarget, "session reset", {{"session_id", row->id}, {"user_id", user_id}, {"chat_id", chat_id}});
  co_return std::move(*row);
}

boost::asio::awaitable<ChannelResult<>> SessionManager::bind_conversation(std::string session_id,
                                                                         std::string conversation_id) {
  if (auto bound = co_await repository_->update_session_conversation(session_id, conversation_id); !bound)
    co_return std::unexpected(ChannelError(std::move(bound.error())));
  log::debug(kSessionTarget, "session bound to conversation",
             {{"session_id", session_id}, {"conversation_id", conversation_id}});
  co_return ChannelResult<>{};
}

boost::asio::awaitable<ChannelResult<std::optional<db::AssistantSessionRow>>> SessionManager::get_session_by_id(
    std::string session_id) {
  auto row = co_await repository_->get_session(std::move(session_id));
  if (!row) co_return std::unexpected(ChannelError(std::move(row.error())));
  co_return std::move(*row);
}

boost::asio::awaitable<ChannelResult<std::vector<db::AssistantSessionRow>>> SessionManager::get_active_sessions() {
  auto rows = co_await repository_->get_all_sessions();
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  co_return std::move(*rows);
}

boost::asio::awaitable<ChannelResult<>> SessionManager::cleanup_user_sessions(std::string user_id) {
  if (auto deleted = co_await repository_->delete_sessions_by_user(user_id); !deleted)
    co_return std::unexpected(ChannelError(std::move(deleted.error())));
  log::info(kSessionTarget, "cleaned up user sessions", {{"user_id", user_id}});
  co_return ChannelResult<>{};
}

boost::asio::awaitable<ChannelResult<>> SessionManager::clear_all_sessions() {
  auto rows = co_await repository_->get_all_sessions();
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  std::set<std::string> handled;
  for (const auto& row : *rows) {
    if (!handled.insert(row.user_id).second) continue;
    if (auto deleted = co_await repository_->delete_sessions_by_user(row.user_id); !deleted)
      co_return std::unexpected(ChannelError(std::move(deleted.error())));
  }
  log::info(kSessionTarget, "cleared all channel sessions", {{"count", rows->size()}});
  co_return ChannelResult<>{};
}

// ---- settings

std::string agent_key(PluginType platform) { return "assistant." + std::string(to_string(platform)) + ".agent"; }
std::string model_key(PluginType platform) {
  return "assistant." + std::string(to_string(platform)) + ".defaultModel";
}
ResolvedAgentConfig default_agent_config() { return ResolvedAgentConfig{"kalvexng", std::nullopt}; }

std::string backend_to_agent_type(std::string_view backend) {
  if (backend == "remote" || backend == "nanobot" || backend == "kalvexng" || backend == "openclaw-gateway")
    return std::string(backend);
  if (backend == "kalvexcore-cli") return "kalvexng";
  return "acp";
}

std::optional<api::ChannelAssistantSettingResponse> parse_channel_assistant_setting(std::string_view stored) {
  auto value = from_json_text<json>(stored);
  if (!value) return std::nullopt;
  api::ChannelAssistantSettingResponse out;
  if (value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    out.backend = s;
    out.agent_type = backend_to_agent_type(s);
    return out;
  }
  if (!value->is_object()) return out;
  auto take = [&](std::string_view key, std::optional<std::string>& member) {
    auto it = value->find(key);
    if (it != value->end() && it->is_string()) member = it->get<std::string>();
  };
  take("assistant_id", out.assistant_id);
  take("custom_agent_id", out.custom_agent_id);
  take("backend", out.backend);
  take("agent_type", out.agent_type);
  take("name", out.name);
  return out;
}

std::optional<api::ChannelDefaultModelSetting> parse_channel_model_setting(std::string_view stored) {
  const json value = null_when_not_json(stored);
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  auto use_model = value.find("use_model");
  if (id == value.end() || !id->is_string() || use_model == value.end() || !use_model->is_string())
    return std::nullopt;
  return api::ChannelDefaultModelSetting{id->get<std::string>(), use_model->get<std::string>()};
}

api::ChannelAssistantSettingResponse normalize_channel_assistant_setting_for_write(
    const api::ChannelAssistantSettingRequest& request) {
  api::ChannelAssistantSettingResponse out;
  out.assistant_id = std::string(text::trim(request.assistant_id));
  out.name = request.name;
  return out;
}

ProviderWithModel resolved_model_to_provider(const std::optional<ResolvedModelConfig>& model) {
  if (!model) return ProviderWithModel{};
  return ProviderWithModel{model->provider_id, model->model, model->use_model};
}

ChannelSettingsService ChannelSettingsService::with_agent_metadata_repo(
    std::shared_ptr<db::IAgentMetadataRepository> repo) && {
  agent_metadata_ = std::move(repo);
  return std::move(*this);
}

ChannelSettingsService ChannelSettingsService::with_assistant_repos(
    std::shared_ptr<db::IAssistantDefinitionRepository> definitions,
    std::shared_ptr<db::IAssistantOverlayRepository> overlays) && {
  definitions_ = std::move(definitions);
  overlays_ = std::move(overlays);
  return std::move(*this);
}

boost::asio::awaitable<ChannelResult<std::optional<std::string>>> ChannelSettingsService::read_value(
    std::string key) const {
  std::vector<std::string> keys{std::move(key)};
  auto rows = co_await preferences_->get_by_keys(std::move(keys));
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  if (rows->empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(rows->front().value));
}

boost::asio::awaitable<ChannelResult<std::string>> ChannelSettingsService::runtime_backend_for_agent_id(
    std::string agent_id) const {
  if (!agent_metadata_) co_return agent_id;
  auto rows = co_await agent_metadata_->list_all();
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  auto binding = db::resolve_agent_binding_from_rows(*rows, agent_id);
  if (!binding) co_return agent_id;
  co_return std::move(binding->runtime_backend);
}

boost::asio::awaitable<ChannelResult<std::string>> ChannelSettingsService::effective_assistant_backend(
    const db::AssistantDefinitionRow& definition, const std::vector<db::AssistantOverlayRow>& overlays) const {
  std::string agent_id = definition.agent_id;
  for (const auto& overlay : overlays) {
    if (overlay.assistant_definition_id != definition.id) continue;
    if (overlay.agent_id_override) agent_id = *overlay.agent_id_override;
    break;
  }
  co_return co_await runtime_backend_for_agent_id(std::move(agent_id));
}

boost::asio::awaitable<ChannelResult<ResolvedAgentConfig>> ChannelSettingsService::get_agent_config(
    PluginType platform) const {
  auto stored = co_await read_value(agent_key(platform));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return default_agent_config();
  auto setting = parse_channel_assistant_setting(**stored);
  if (!setting) co_return default_agent_config();
  const std::string_view platform_text = to_string(platform);
  if (setting->assistant_id) {
    const std::string& assistant_id = *setting->assistant_id;
    const ChannelError unresolved(
        ChannelError::Kind::InvalidConfig,
        "Channel assistant binding references unresolved assistant identity: " + assistant_id);
    if (!definitions_ || !overlays_) co_return std::unexpected(unresolved);
    auto definition = co_await definitions_->get_by_assistant_id(assistant_id);
    if (!definition) co_return std::unexpected(ChannelError(std::move(definition.error())));
    if (!*definition) co_return std::unexpected(unresolved);
    auto overlay = co_await overlays_->get((*definition)->id);
    if (!overlay) co_return std::unexpected(ChannelError(std::move(overlay.error())));
    std::string agent_id = (*overlay && (*overlay)->agent_id_override) ? *(*overlay)->agent_id_override
                                                                       : (*definition)->agent_id;
    auto backend = co_await runtime_backend_for_agent_id(std::move(agent_id));
    if (!backend) co_return std::unexpected(std::move(backend.error()));
    ResolvedAgentConfig out{backend_to_agent_type(*backend), std::nullopt};
    if (out.agent_type == "acp") out.backend = std::move(*backend);
    log::debug(kSettingsTarget, "resolved channel agent config from assistant identity",
               {{"platform", platform_text},
                {"assistant_id", assistant_id},
                {"agent_type", out.agent_type},
                {"backend", out.backend ? json(*out.backend) : json()}});
    co_return out;
  }
  if (setting->agent_type) {
    ResolvedAgentConfig out{*setting->agent_type, std::nullopt};
    if (out.agent_type == "acp") out.backend = setting->backend;
    log::debug(kSettingsTarget, "resolved channel agent config (new format)",
               {{"platform", platform_text},
                {"agent_type", out.agent_type},
                {"backend", out.backend ? json(*out.backend) : json()}});
    co_return out;
  }
  if (setting->backend) {
    ResolvedAgentConfig out{backend_to_agent_type(*setting->backend), std::nullopt};
    if (out.agent_type == "acp") out.backend = setting->backend;
    log::debug(kSettingsTarget, "resolved channel agent config (legacy format)",
               {{"platform", platform_text},
                {"agent_type", out.agent_type},
                {"backend", out.backend ? json(*out.backend) : json()}});
    co_return out;
  }
  co_return default_agent_config();
}

boost::asio::awaitable<ChannelResult<api::ChannelAssistantSettingResponse>>
ChannelSettingsService::normalize_for_response(api::ChannelAssistantSettingResponse setting) const {
  if (non_blank(setting.assistant_id)) {
    api::ChannelAssistantSettingResponse out;
    out.assistant_id = setting.assistant_id;
    out.name = setting.name;
    co_return out;
  }
  if (non_blank(setting.custom_agent_id)) {
    api::ChannelAssistantSettingResponse out;
    out.assistant_id = setting.custom_agent_id;
    out.name = setting.name;
    co_return out;
  }
  std::optional<std::string> legacy;
  if (non_blank(setting.backend)) {
    legacy = setting.backend;
  } else if (non_blank(setting.agent_type)) {
    legacy = setting.agent_type;
  }
  if (legacy && definitions_ && overlays_) {
    auto definitions = co_await definitions_->list();
    if (!definitions) co_return std::unexpected(ChannelError(std::move(definitions.error())));
    for (const auto& definition : *definitions) {
      if (definition.source != "generated") continue;
      auto backend = co_await runtime_backend_for_agent_id(definition.agent_id);
      if (!backend) co_return std::unexpected(std::move(backend.error()));
      if (*backend != *legacy) continue;
      api::ChannelAssistantSettingResponse out;
      out.assistant_id = definition.assistant_id;
      out.name = setting.name;
      co_return out;
    }
  }
  co_return setting;
}

boost::asio::awaitable<ChannelResult<std::optional<api::ChannelAssistantSettingResponse>>>
ChannelSettingsService::resolve_default_assistant_identity() const {
  using Out = std::optional<api::ChannelAssistantSettingResponse>;
  if (!definitions_ || !overlays_) co_return Out();
  auto definitions = co_await definitions_->list();
  if (!definitions) co_return std::unexpected(ChannelError(std::move(definitions.error())));
  auto overlays = co_await overlays_->list();
  if (!overlays) co_return std::unexpected(ChannelError(std::move(overlays.error())));
  for (const bool generated_only : {true, false}) {
    for (const auto& definition : *definitions) {
      if (generated_only && definition.source != "generated") continue;
      auto backend = co_await effective_assistant_backend(definition, *overlays);
      if (!backend) co_return std::unexpected(std::move(backend.error()));
      if (*backend != "kalvexng") continue;
      api::ChannelAssistantSettingResponse out;
      out.assistant_id = definition.assistant_id;
      co_return Out(std::move(out));
    }
  }
  co_return Out();
}

boost::asio::awaitable<ChannelResult<std::optional<api::ChannelAssistantSettingResponse>>>
ChannelSettingsService::get_assistant_setting(PluginType platform) const {
  using Out = std::optional<api::ChannelAssistantSettingResponse>;
  auto stored = co_await read_value(agent_key(platform));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return co_await resolve_default_assistant_identity();
  auto setting = parse_channel_assistant_setting(**stored);
  if (!setting) co_return Out();
  auto normalized = co_await normalize_for_response(std::move(*setting));
  if (!normalized) co_return std::unexpected(std::move(normalized.error()));
  co_return Out(std::move(*normalized));
}

boost::asio::awaitable<ChannelResult<std::optional<ResolvedModelConfig>>> ChannelSettingsService::get_model_config(
    PluginType platform) const {
  using Out = std::optional<ResolvedModelConfig>;
  auto stored = co_await read_value(model_key(platform));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return Out();
  const json value = null_when_not_json(**stored);
  std::string id;
  std::optional<std::string> use_model;
  if (value.is_object()) {
    if (auto it = value.find("id"); it != value.end() && it->is_string()) id = it->get<std::string>();
    if (auto it = value.find("use_model"); it != value.end() && it->is_string()) use_model = it->get<std::string>();
  }
  if (!use_model && id.empty()) co_return Out();
  log::debug(kSettingsTarget, "resolved channel model config",
             {{"platform", to_string(platform)},
              {"provider_id", id},
              {"use_model", use_model ? json(*use_model) : json()}});
  co_return Out(ResolvedModelConfig{id, use_model.value_or(""), use_model});
}

boost::asio::awaitable<ChannelResult<api::ChannelPlatformSettingsResponse>>
ChannelSettingsService::get_platform_settings(PluginType platform) const {
  api::ChannelPlatformSettingsResponse out;
  out.platform = std::string(to_string(platform));
  const std::string assistant_key = agent_key(platform);
  const std::string default_key = model_key(platform);
  std::vector<std::string> keys{assistant_key, default_key};
  auto rows = co_await preferences_->get_by_keys(std::move(keys));
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  for (const auto& row : *rows) {
    if (row.key == assistant_key) {
      if (auto setting = parse_channel_assistant_setting(row.value)) {
        auto normalized = co_await normalize_for_response(std::move(*setting));
        if (!normalized) co_return std::unexpected(std::move(normalized.error()));
        out.assistant = std::move(*normalized);
      }
    } else if (row.key == default_key) {
      out.default_model = parse_channel_model_setting(row.value);
    }
  }
  if (!out.assistant) {
    auto identity = co_await resolve_default_assistant_identity();
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    out.assistant = std::move(*identity);
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<>> ChannelSettingsService::set_assistant_setting(
    PluginType platform, api::ChannelAssistantSettingRequest request) const {
  const auto stored = normalize_channel_assistant_setting_for_write(request);
  std::vector<std::pair<std::string, std::string>> entries{{agent_key(platform), to_json_text(stored)}};
  if (auto up = co_await preferences_->upsert_batch(std::move(entries)); !up)
    co_return std::unexpected(ChannelError(std::move(up.error())));
  co_return ChannelResult<>{};
}

boost::asio::awaitable<ChannelResult<>> ChannelSettingsService::set_model_setting(
    PluginType platform, api::ChannelDefaultModelSetting setting) const {
  std::vector<std::pair<std::string, std::string>> entries{{model_key(platform), to_json_text(setting)}};
  if (auto up = co_await preferences_->upsert_batch(std::move(entries)); !up)
    co_return std::unexpected(ChannelError(std::move(up.error())));
  co_return ChannelResult<>{};
}

// ---- actions

ActionResponse build_help_response() {
  return text_reply("How can I help?\nChoose an option below or just send me a message.",
                    ButtonRows{{{"New Session", "session.new", std::nullopt},
                                {"Session Status", "session.status", std::nullopt}},
                               {{"Features", "help.features", std::nullopt}, {"Tips", "help.tips", std::nullopt}}});
}

ActionResponse build_pairing_response(std::string_view code) {
  return text_reply(
      "Welcome! To use this bot, you need authorization.\n\nYour pairing code: *" + std::string(code) +
          "*\n\nShare this code with the admin, who can approve it in Settings → Channel → Pairing Requests.\nThe "
          "code expires in 10 minutes.",
      ButtonRows{{{"Refresh Code", "pairing.refresh", std::nullopt},
                  {"Check Status", "pairing.check", std::nullopt},
                  {"Help", "pairing.help", std::nullopt}}});
}

ActionResponse build_unknown_action_response(std::string_view action) {
  return text_reply("Unknown action: " + std::string(action));
}

boost::asio::awaitable<ChannelResult<IncomingOutcome>> ActionExecutor::handle_incoming_message(
    const UnifiedIncomingMessage& msg) {
  const std::string platform(to_string(msg.platform));
  auto user = co_await pairing_->is_user_authorized(msg.user.id, platform);
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (!*user) {
    co_return IncomingOutcome(
        UnknownSender{msg.user.id, platform, msg.user.display_name, msg.receipt && msg.receipt->hand_ons > 0});
  }
  if (msg.action) {
    auto reply = co_await route_action(*msg.action, **user);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return IncomingOutcome(std::move(*reply));
  }
  auto config = co_await settings_->get_agent_config(msg.platform);
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto session = co_await sessions_->get_or_create_session(**user, msg.chat_id, config->agent_type, std::nullopt);
  if (!session) co_return std::unexpected(std::move(session.error()));
  log::info(kActionTarget, "message dispatched to agent",
            {{"session_id", session->id},
             {"user_id", msg.user.id},
             {"chat_id", msg.chat_id},
             {"text_len", msg.content.text.size()}});
  co_return IncomingOutcome(DispatchOutcome{std::move(*session), **user, msg.chat_id, msg.content.text});
}

boost::asio::awaitable<ChannelResult<ActionResponse>> ActionExecutor::pairing_reply(const UnknownSender& stranger) {
  // An update handed on again may have had its code stored (and sent) by
  // its first road: that code stays the one that works.
  ChannelResult<std::string> code;
  if (stranger.again) {
    code = co_await pairing_->request_pairing_again(stranger.platform_user_id, stranger.platform,
                                                    stranger.display_name);
  } else {
    code = co_await pairing_->request_pairing(stranger.platform_user_id, stranger.platform, stranger.display_name);
  }
  if (!code) co_return std::unexpected(std::move(code.error()));
  log::debug(kActionTarget, "pairing code generated for unauthorized user",
             {{"platform_user_id", stranger.platform_user_id}, {"code", *code}});
  co_return build_pairing_response(*code);
}

boost::asio::awaitable<ChannelResult<ActionResponse>> ActionExecutor::route_action(const UnifiedAction& action,
                                                                                  std::string user_id) {
  switch (action.category) {
    case ActionCategory::Platform: co_return co_await handle_platform_action(action);
    case ActionCategory::System: co_return co_await handle_system_action(action, user_id);
    case ActionCategory::Chat: co_return handle_chat_action(action);
  }
  co_return build_unknown_action_response(action.name);
}

boost::asio::awaitable<ChannelResult<ActionResponse>> ActionExecutor::handle_platform_action(
    const UnifiedAction& action) {
  const std::string platform(to_string(action.context.platform));
  if (action.name == "pairing.show" || action.name == "pairing.refresh") {
    auto code = co_await pairing_->request_pairing(action.context.user_id, platform, std::nullopt);
    if (!code) co_return std::unexpected(std::move(code.error()));
    co_return build_pairing_response(*code);
  }
  if (action.name == "pairing.help") {
    co_return text_reply(
        "To use this bot, you need authorization:\n1. Send any message to get a 6-digit pairing code\n2. Share this "
        "code with the admin\n3. Admin approves in Settings → Channel\n4. You're ready to chat!");
  }
  if (action.name == "pairing.check") {
    auto user = co_await pairing_->is_user_authorized(action.context.user_id, platform);
    if (!user) co_return std::unexpected(std::move(user.error()));
    if (*user) co_return text_reply("You are authorized! Send a message to start chatting.");
    co_return text_reply("Still waiting for approval. Ask the admin to check Settings → Channel.",
                         ButtonRows{{{"Refresh", "pairing.refresh", std::nullopt},
                                     {"Check Again", "pairing.check", std::nullopt}}});
  }
  log::warn(kActionTarget, "unknown platform action", {{"action", action.name}});
  co_return build_unknown_action_response(action.name);
}

boost::asio::awaitable<ChannelResult<ActionResponse>> ActionExecutor::handle_system_action(
    const UnifiedAction& action, const std::string& user_id) {
  const auto& name = action.name;
  if (name == "help.show") co_return build_help_response();
  if (name == "help.tips") {
    co_return text_reply(
        "Tips:\n• Start a new session to clear context\n• Use /help to see available commands\n• In group chats, "
        "@mention the bot");
  }
  if (name == "help.pairing")
    co_return text_reply("Pairing:\nSend any message → get a 6-digit code → admin approves → you're in!");
  if (name == "help.features") {
    co_return text_reply(
        "Features:\n• AI chat through your configured assistant\n• Tool execution with auto-approval\n• Session "
        "isolation per chat");
  }
  if (name == "settings.show") {
    co_return text_reply(
        "Settings are managed in the desktop app.\nGo to Settings → Channel to configure plugins and manage users.");
  }
  if (name == "session.new" || name == "session.status") {
    auto config = co_await settings_->get_agent_config(action.context.platform);
    if (!config) co_return std::unexpected(std::move(config.error()));
    if (name == "session.new") {
      auto session = co_await sessions_->reset_session(user_id, action.context.chat_id, config->agent_type,
                                                       std::nullopt);
      if (!session) co_return std::unexpected(std::move(session.error()));
      co_return text_reply(
          "New session created.\nAgent: " + session->agent_type + "\nSession: " + first_chars(session->id, 8),
          ButtonRows{{{"Help", "help.show", std::nullopt}}});
    }
    auto session = co_await sessions_->get_or_create_session(user_id, action.context.chat_id, config->agent_type,
                                                             std::nullopt);
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return text_reply("Session: " + first_chars(session->id, 8) + "\nAgent: " + session->agent_type +
                             "\nCreated: " + std::to_string(session->created_at) +
                             "\nLast active: " + std::to_string(session->last_activity),
                         ButtonRows{{{"New Session", "session.new", std::nullopt}}});
  }
  log::warn(kActionTarget, "unknown system action", {{"action", name}});
  co_return build_unknown_action_response(name);
}

ChannelResult<ActionResponse> ActionExecutor::handle_chat_action(const UnifiedAction& action) {
  const auto& name = action.name;
  if (name == "chat.send" || name == "chat.continue" || name == "chat.regenerate")
    return notice_reply("Processing...", ActionBehavior::Send);
  if (name == "action.copy") return notice_reply("Copied to clipboard", ActionBehavior::Notice);
  if (name == "system.confirm") {
    std::string call_id;
    std::string value = "true";
    if (action.params) {
      if (auto it = action.params->find("callId"); it != action.params->end()) call_id = it->second;
      if (auto it = action.params->find("value"); it != action.params->end()) value = it->second;
    }
    log::debug(kActionTarget, "tool confirmation received", {{"call_id", call_id}, {"value", value}});
    return notice_reply("Confirmed", ActionBehavior::Notice);
  }
  log::warn(kActionTarget, "unknown chat action", {{"action", name}});
  return build_unknown_action_response(name);
}

}  // namespace kalvex::channel
