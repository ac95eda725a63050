#pragma once
// The channel routes under /api/channel: plugin status and management,
// pairing, users, sessions and settings; and the WeChat QR login stream.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-channel/manager.hpp"
#include "kalvexcore-channel/services.hpp"
#include "kalvexcore-channel/weixin_login.hpp"
#include "kalvexcore-extension/resolvers.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvexcore_extension {
class ExtensionRegistry;
}

namespace kalvex::channel {

using kalvexcore_extension::ResolvedChannelPlugin;

// The channel-plugin contributions of the enabled extensions, in the
// registry's order. The program wires it to the extension registry; until
// then it lists none.
class ChannelPluginSource {
 public:
  virtual ~ChannelPluginSource() = default;
  virtual boost::asio::awaitable<std::vector<ResolvedChannelPlugin>> get_channel_plugins() = 0;
};
std::shared_ptr<ChannelPluginSource> no_channel_plugins();
// The channel plugins of the registry's enabled extensions.
std::shared_ptr<ChannelPluginSource> channel_plugins_of(std::shared_ptr<kalvexcore_extension::ExtensionRegistry> registry);

struct ChannelRouterState {
  std::shared_ptr<ChannelPluginSource> extension_registry;
  std::shared_ptr<ChannelManager> manager;
  std::shared_ptr<PairingService> pairing_service;
  std::shared_ptr<SessionManager> session_manager;
  std::shared_ptr<db::IChannelRepository> repository;
  PluginFactory plugin_factory;
  std::shared_ptr<ChannelSettingsService> settings_service;
  // The QR login flow behind GET /api/channel/weixin/login.
  WeixinLoginStarter weixin_login = weixin_login_stream;
};

namespace routes {

http::RouteGroup channel_routes(std::shared_ptr<ChannelRouterState> state);
http::RouteGroup weixin_login_route(std::shared_ptr<ChannelRouterState> state);

boost::asio::awaitable<std::optional<ResolvedChannelPlugin>> resolve_extension_channel_plugin(
    ChannelPluginSource& registry, const std::string& plugin_id);
ChannelResult<PluginConfig> build_extension_config(const ResolvedChannelPlugin& plugin, const json& config);
PluginConfig build_test_config(const api::TestPluginRequest& request);
ChannelResult<PluginConfig> build_extension_test_config(const ResolvedChannelPlugin& plugin,
                                                        const api::TestPluginRequest& request);

}  // namespace routes
}  // namespace kalvex::channel
