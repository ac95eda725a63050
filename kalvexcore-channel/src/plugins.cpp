// The plugin factory: the built-in platforms with a plugin.
#include "kalvexcore-channel/plugin.hpp"
#include "kalvexcore-channel/plugins/dingtalk/plugin.hpp"
#include "kalvexcore-channel/plugins/lark/plugin.hpp"
#include "kalvexcore-channel/plugins/telegram/plugin.hpp"
#include "kalvexcore-channel/plugins/weixin/plugin.hpp"

namespace kalvex::channel {

namespace plugins {
std::unique_ptr<ChannelPlugin> create_plugin(PluginType type) {
  switch (type) {
    case PluginType::Lark: return std::make_unique<lark::LarkPlugin>();
    case PluginType::Dingtalk: return std::make_unique<dingtalk::DingtalkPlugin>();
    case PluginType::Telegram: return std::make_unique<telegram::TelegramPlugin>();
    case PluginType::Weixin: return std::make_unique<weixin::WeixinPlugin>();
    default: return nullptr;
  }
}
}  // namespace plugins

}  // namespace kalvex::channel
