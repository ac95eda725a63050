#include "kalvexcore-channel/routes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <map>

#include "api-types/response.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-extension/registry.hpp"
#include "kalvexcore-http/extract.hpp"

namespace kalvex::channel {

using api::ChannelExtensionMetaView;

namespace {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using http::Request;
using http::Response;
using Reply = net::awaitable<Response>;
using State = ChannelRouterState;

constexpr std::string_view kRoutesTarget = "kalvexcore_channel::routes";

class NoChannelPlugins final : public ChannelPluginSource {
 public:
  net::awaitable<std::vector<ResolvedChannelPlugin>> get_channel_plugins() override {
    co_return std::vector<ResolvedChannelPlugin>{};
  }
};

Response api_failure(const ApiError& error) { return Response::from(error.into_response()); }
Response channel_failure(const ChannelError& error) { return api_failure(error.to_api_error()); }

template <class T>
Response ok(T data) {
  return Response::from(api::ApiResponse<T>::ok(std::move(data)).into_response());
}

Response bridge_ok(std::string message) {
  return ok(api::BridgeResponse{true, std::move(message), std::nullopt});
}
Response bridge_failed(const ChannelError& error) {
  return ok(api::BridgeResponse{false, std::nullopt, error.to_string()});
}

ChannelExtensionMetaView meta_from(const ResolvedChannelPlugin& p) {
  return ChannelExtensionMetaView{p.credential_fields, p.config_fields, p.description, p.extension_name, p.icon_url};
}

// The identifier a contribution serves.
const std::string& platform_of(const ResolvedChannelPlugin& p) { return p.id; }

api::PluginStatusResponse placeholder(std::string id, std::string name, bool extension) {
  api::PluginStatusResponse v;
  v.plugin_id = id;
  v.type = std::move(id);
  v.name = std::move(name);
  v.status = "stopped";
  v.is_extension = extension;
  return v;
}

Reply get_plugin_status(State& st, Request&) {
  auto stored = co_await st.manager->get_plugin_status();
  if (!stored) co_return channel_failure(stored.error());
  auto contributions = co_await st.extension_registry->get_channel_plugins();
  std::map<std::string, const ResolvedChannelPlugin*> by_platform;
  for (const auto& c : contributions) by_platform[platform_of(c)] = &c;
  static const std::vector<std::pair<std::string, std::string>> builtin{
      {"telegram", "Telegram"}, {"lark", "Lark"},       {"dingtalk", "DingTalk"}, {"slack", "Slack"},
      {"discord", "Discord"},   {"weixin", "WeChat"}, {"wecom", "WeCom"}};
  auto is_builtin = [&](const std::string& id) {
    return std::any_of(builtin.begin(), builtin.end(), [&](const auto& b) { return b.first == id; });
  };
  std::map<std::string, api::PluginStatusResponse> rows;
  for (auto& response : *stored) {
    const std::string platform = response.type;
    if (is_builtin(platform)) {
      rows.insert_or_assign(platform, std::move(response));
    } else if (auto it = by_platform.find(platform); it != by_platform.end()) {
      auto view = std::move(response);
      view.is_extension = true;
      view.extension_meta = meta_from(*it->second);
      rows.insert_or_assign(platform, std::move(view));
    }
  }
  for (const auto& [platform, contribution] : by_platform) {
    if (rows.contains(platform)) continue;
    auto view = placeholder(platform, contribution->name, true);
    view.extension_meta = meta_from(*contribution);
    rows.emplace(platform, std::move(view));
  }
  for (const auto& [id, name] : builtin)
    if (!rows.contains(id)) rows.emplace(id, placeholder(id, name, false));
  // std::map orders by type byte by byte.
  std::vector<api::PluginStatusResponse> out;
  out.reserve(rows.size());
  for (auto& [_, view] : rows) out.push_back(std::move(view));
  co_return ok(std::move(out));
}

Reply enable_plugin(State& st, Request& req) {
  auto body = http::record_body<api::EnablePluginRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto extension = co_await routes::resolve_extension_channel_plugin(*st.extension_registry, body->plugin_id)) {
    auto config = routes::build_extension_config(*extension, body->config);
    if (!config) co_return channel_failure(config.error());
    auto enabled = co_await st.manager->enable_extension_plugin(body->plugin_id, extension->name, std::move(*config));
    if (!enabled) {
      log::warn(kRoutesTarget, "enable extension plugin failed",
                {{"plugin_id", body->plugin_id}, {"error", enabled.error().to_string()}});
      co_return bridge_failed(enabled.error());
    }
    co_return bridge_ok("Plugin enabled");
  }
  auto enabled = co_await st.manager->enable_plugin(body->plugin_id, std::move(body->config), st.plugin_factory);
  if (!enabled) {
    log::warn(kRoutesTarget, "enable plugin failed",
              {{"plugin_id", body->plugin_id}, {"error", enabled.error().to_string()}});
    co_return bridge_failed(enabled.error());
  }
  co_return bridge_ok("Plugin enabled");
}

Reply disable_plugin(State& st, Request& req) {
  auto body = http::record_body<api::DisablePluginRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto extension = co_await routes::resolve_extension_channel_plugin(*st.extension_registry, body->plugin_id)) {
    auto row = co_await st.repository->get_plugin(body->plugin_id);
    if (!row) co_return api_failure(db_error_to_api_error(row.error()));
    if (!*row) co_return bridge_ok("Plugin disabled");
  }
  auto disabled = co_await st.manager->disable_plugin(body->plugin_id);
  if (!disabled) {
    log::warn(kRoutesTarget, "disable plugin failed",
              {{"plugin_id", body->plugin_id}, {"error", disabled.error().to_string()}});
    co_return bridge_failed(disabled.error());
  }
  co_return bridge_ok("Plugin disabled");
}

Reply test_plugin(State& st, Request& req) {
  auto body = http::record_body<api::TestPluginRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto extension = co_await routes::resolve_extension_channel_plugin(*st.extension_registry, body->plugin_id)) {
    auto config = routes::build_extension_test_config(*extension, *body);
    if (!config) co_return channel_failure(config.error());
    co_return ok(api::TestPluginResponse{true, std::nullopt, std::nullopt});
  }
  auto tested = co_await st.manager->test_plugin(body->plugin_id, routes::build_test_config(*body), st.plugin_factory);
  if (!tested) co_return ok(api::TestPluginResponse{false, std::nullopt, tested.error().to_string()});
  co_return ok(api::TestPluginResponse{true, std::move(*tested), std::nullopt});
}

Reply get_pending_pairings(State& st, Request&) {
  auto rows = co_await st.pairing_service->get_pending_pairings();
  if (!rows) co_return channel_failure(rows.error());
  std::vector<api::PairingRequestResponse> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    out.push_back(api::PairingRequestResponse{std::move(r.code), std::move(r.platform_user_id),
                                              std::move(r.platform_type), std::move(r.display_name), r.requested_at,
                                              r.expires_at});
  }
  co_return ok(std::move(out));
}

Reply approve_pairing(State& st, Request& req) {
  auto body = http::record_body<api::ApprovePairingRequest>(req);
  if (!body) co_return std::move(body.error());
  auto done = co_await st.pairing_service->approve_pairing(std::move(body->code));
  if (!done) co_return channel_failure(done.error());
  co_return bridge_ok("Pairing approved");
}

Reply reject_pairing(State& st, Request& req) {
  auto body = http::record_body<api::RejectPairingRequest>(req);
  if (!body) co_return std::move(body.error());
  auto done = co_await st.pairing_service->reject_pairing(std::move(body->code));
  if (!done) co_return channel_failure(done.error());
  co_return bridge_ok("Pairing rejected");
}

Reply get_authorized_users(State& st, Request&) {
  auto rows = co_await st.repository->get_all_users();
  if (!rows) co_return api_failure(db_error_to_api_error(rows.error()));
  std::vector<api::ChannelUserResponse> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    out.push_back(api::ChannelUserResponse{std::move(r.id), std::move(r.platform_user_id), std::move(r.platform_type),
                                           std::move(r.display_name), r.authorized_at, r.last_active});
  }
  co_return ok(std::move(out));
}

Reply revoke_user(State& st, Request& req) {
  auto body = http::record_body<api::RevokeUserRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto cleaned = co_await st.session_manager->cleanup_user_sessions(body->user_id); !cleaned)
    co_return channel_failure(cleaned.error());
  if (auto deleted = co_await st.repository->delete_user(body->user_id); !deleted)
    co_return api_failure(db_error_to_api_error(deleted.error()));
  co_return bridge_ok("User revoked");
}

Reply get_active_sessions(State& st, Request&) {
  auto rows = co_await st.session_manager->get_active_sessions();
  if (!rows) co_return channel_failure(rows.error());
  std::vector<api::ChannelSessionResponse> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    out.push_back(api::ChannelSessionResponse{std::move(r.id), std::move(r.user_id), std::move(r.agent_type),
                                              std::move(r.conversation_id), std::move(r.workspace),
                                              std::move(r.chat_id), r.created_at, r.last_activity});
  }
  co_return ok(std::move(out));
}

http::Extracted<PluginType> platform_of_path(const Request& req) {
  auto text = http::path_param(req, "platform");
  if (!text) return std::unexpected(std::move(text.error()));
  auto type = plugin_type_from_str_opt(*text);
  if (!type) return std::unexpected(api_failure(ApiError::bad_request("Invalid platform: " + *text)));
  return *type;
}

Reply get_channel_settings(State& st, Request& req) {
  auto platform = platform_of_path(req);
  if (!platform) co_return std::move(platform.error());
  auto settings = co_await st.settings_service->get_platform_settings(*platform);
  if (!settings) co_return channel_failure(settings.error());
  co_return ok(std::move(*settings));
}

Reply set_channel_assistant_setting(State& st, Request& req) {
  auto platform = platform_of_path(req);
  if (!platform) co_return std::move(platform.error());
  auto body = http::record_body<api::ChannelAssistantSettingRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto set = co_await st.settings_service->set_assistant_setting(*platform, std::move(*body)); !set)
    co_return channel_failure(set.error());
  // Every chat starts over with the new assistant.
  if (auto cleared = co_await st.session_manager->clear_all_sessions(); !cleared)
    co_return channel_failure(cleared.error());
  co_return bridge_ok("Assistant setting updated");
}

Reply set_channel_default_model_setting(State& st, Request& req) {
  auto platform = platform_of_path(req);
  if (!platform) co_return std::move(platform.error());
  auto body = http::record_body<api::ChannelDefaultModelSetting>(req);
  if (!body) co_return std::move(body.error());
  if (auto set = co_await st.settings_service->set_model_setting(*platform, std::move(*body)); !set)
    co_return channel_failure(set.error());
  if (auto cleared = co_await st.session_manager->clear_all_sessions(); !cleared)
    co_return channel_failure(cleared.error());
  co_return bridge_ok("Default model setting updated");
}

Reply sync_channel_settings(State& st, Request& req) {
  auto body = http::record_body<api::SyncChannelSettingsRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!plugin_type_from_str_opt(body->platform))
    co_return api_failure(ApiError::bad_request("Invalid platform: " + body->platform));
  if (auto cleared = co_await st.session_manager->clear_all_sessions(); !cleared)
    co_return channel_failure(cleared.error());
  co_return bridge_ok("Sessions cleared for " + body->platform);
}

constexpr auto kKeepAlive = std::chrono::seconds(15);

net::awaitable<void> relay_login_events(std::shared_ptr<MpscReceiver<WeixinLoginEvent>> events,
                                        http::BodyWriter& writer) {
  const auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor);
  while (!writer.stopping()) {
    timer.expires_after(kKeepAlive);
    auto next = co_await serialized(events->async_recv() || timer.async_wait(net::use_awaitable));
    std::string frame;
    if (next.index() == 0) {
      auto& got = std::get<0>(next);
      if (!got) break;  // the flow ended and everything is written
      frame = http::sse_event(got->event_name(), got->to_json_data());
    } else {
      frame = ":\n\n";
    }
    const bool written = co_await writer.write(frame);
    if (!written) break;
  }
  // A client that left ends the flow at once.
  events->close();
}

Reply weixin_login_sse(State& st, Request&) {
  const auto executor = co_await net::this_coro::executor;
  auto events = std::make_shared<MpscReceiver<WeixinLoginEvent>>(st.weixin_login(executor));
  http::BodyProducer producer = [events](http::BodyWriter& writer) { return relay_login_events(events, writer); };
  co_return Response::sse(std::move(producer));
}

}  // namespace

std::shared_ptr<ChannelPluginSource> no_channel_plugins() { return std::make_shared<NoChannelPlugins>(); }

namespace {
class RegistryChannelPlugins final : public ChannelPluginSource {
 public:
  explicit RegistryChannelPlugins(std::shared_ptr<kalvexcore_extension::ExtensionRegistry> registry)
      : registry_(std::move(registry)) {}
  net::awaitable<std::vector<ResolvedChannelPlugin>> get_channel_plugins() override {
    co_return co_await registry_->get_channel_plugins();
  }

 private:
  std::shared_ptr<kalvexcore_extension::ExtensionRegistry> registry_;
};
}  // namespace

std::shared_ptr<ChannelPluginSource> channel_plugins_of(std::shared_ptr<kalvexcore_extension::ExtensionRegistry> registry) {
  if (!registry) return no_channel_plugins();
  return std::make_shared<RegistryChannelPlugins>(std::move(registry));
}

namespace routes {

net::awaitable<std::optional<ResolvedChannelPlugin>> resolve_extension_channel_plugin(ChannelPluginSource& registry,
                                                                                     const std::string& plugin_id) {
  auto contributions = co_await registry.get_channel_plugins();
  for (auto& c : contributions)
    if (c.id == plugin_id) co_return std::move(c);
  co_return std::nullopt;
}

ChannelResult<PluginConfig> build_extension_config(const ResolvedChannelPlugin& plugin, const json& config) {
  if (!config.is_object())
    return std::unexpected(ChannelError(ChannelError::Kind::InvalidConfig, "Extension plugin config must be an object"));
  std::vector<std::string> credential_keys;
  for (const auto& field : plugin.credential_fields) {
    if (!field.is_object()) continue;
    auto key = field.find("key");
    if (key != field.end() && key->is_string()) credential_keys.push_back(key->get<std::string>());
  }
  std::map<std::string, json> options;
  for (const auto& field : plugin.config_fields) {
    if (!field.is_object()) continue;
    auto key = field.find("key");
    auto def = field.find("default");
    if (key != field.end() && key->is_string() && def != field.end()) options[key->get<std::string>()] = *def;
  }
  PluginConfig out;
  for (const auto& [key, value] : config.items()) {
    if (std::find(credential_keys.begin(), credential_keys.end(), key) != credential_keys.end()) {
      out.credentials.extra[key] = value;
    } else {
      options[key] = value;
    }
  }
  if (!options.empty()) {
    PluginConfigOptions o;
    o.extra = std::move(options);
    out.config = std::move(o);
  }
  return out;
}

PluginConfig build_test_config(const api::TestPluginRequest& request) {
  PluginConfig out;
  auto& c = out.credentials;
  const auto extra = [&](std::optional<std::string> api::TestPluginExtraConfig::*member) -> std::optional<std::string> {
    if (!request.extra_config) return std::nullopt;
    return (*request.extra_config).*member;
  };
  if (request.plugin_id == "lark") {
    c.token = request.token;
    c.app_id = extra(&api::TestPluginExtraConfig::app_id);
    c.app_secret = extra(&api::TestPluginExtraConfig::app_secret);
  } else if (request.plugin_id == "dingtalk") {
    c.client_id = request.token;
    c.client_secret = extra(&api::TestPluginExtraConfig::app_secret);
  } else if (request.plugin_id == "weixin") {
    c.bot_token = request.token;
    c.account_id = extra(&api::TestPluginExtraConfig::app_id);
  } else {
    c.token = request.token;
  }
  return out;
}

ChannelResult<PluginConfig> build_extension_test_config(const ResolvedChannelPlugin& plugin,
                                                        const api::TestPluginRequest& request) {
  json object = json::object();
  if (!request.token.empty()) object["token"] = request.token;
  if (request.extra_config && request.extra_config->app_id) object["appId"] = *request.extra_config->app_id;
  if (request.extra_config && request.extra_config->app_secret)
    object["appSecret"] = *request.extra_config->app_secret;
  return build_extension_config(plugin, object);
}

http::RouteGroup channel_routes(std::shared_ptr<ChannelRouterState> state) {
  using http::with_state;
  http::RouteGroup g;
  g.get("/api/channel/plugins", with_state(state, get_plugin_status));
  g.post("/api/channel/plugins/enable", with_state(state, enable_plugin));
  g.post("/api/channel/plugins/disable", with_state(state, disable_plugin));
  g.post("/api/channel/plugins/test", with_state(state, test_plugin));
  g.get("/api/channel/pairings", with_state(state, get_pending_pairings));
  g.post("/api/channel/pairings/approve", with_state(state, approve_pairing));
  g.post("/api/channel/pairings/reject", with_state(state, reject_pairing));
  g.get("/api/channel/users", with_state(state, get_authorized_users));
  g.post("/api/channel/users/revoke", with_state(state, revoke_user));
  g.get("/api/channel/sessions", with_state(state, get_active_sessions));
  g.get("/api/channel/settings/{platform}", with_state(state, get_channel_settings));
  g.put("/api/channel/settings/{platform}/assistant", with_state(state, set_channel_assistant_setting));
  g.put("/api/channel/settings/{platform}/default-model", with_state(state, set_channel_default_model_setting));
  g.post("/api/channel/settings/sync", with_state(state, sync_channel_settings));
  return g;
}

http::RouteGroup weixin_login_route(std::shared_ptr<ChannelRouterState> state) {
  http::RouteGroup g;
  g.get("/api/channel/weixin/login", http::with_state(std::move(state), weixin_login_sse));
  return g;
}

}  // namespace routes
}  // namespace kalvex::channel
