// The plugin factory and the WeChat login flow. The login reports that it is
// not available yet, so the route answers with a stream that ends at once.
#include "kalvexcore-channel/plugin.hpp"
#include "kalvexcore-channel/plugins/dingtalk/plugin.hpp"
#include "kalvexcore-channel/plugins/lark/plugin.hpp"
#include "kalvexcore-channel/plugins/telegram/plugin.hpp"
#include "kalvexcore-channel/weixin_login.hpp"

namespace kalvex::channel {

namespace plugins {
std::unique_ptr<ChannelPlugin> create_plugin(PluginType type) {
  switch (type) {
    case PluginType::Lark: return std::make_unique<lark::LarkPlugin>();
    case PluginType::Dingtalk: return std::make_unique<dingtalk::DingtalkPlugin>();
    case PluginType::Telegram: return std::make_unique<telegram::TelegramPlugin>();
    default: return nullptr;
  }
}
}  // namespace plugins

std::string_view WeixinLoginEvent::event_name() const {
  switch (kind) {
    case Kind::Qr: return "qr";
    case Kind::Scanned: return "scanned";
    case Kind::Done: return "done";
    case Kind::Error: return "error";
  }
  return "error";
}

MpscReceiver<WeixinLoginEvent> weixin_login_stream() {
  auto [tx, rx] = Mpsc<WeixinLoginEvent>::make(kWeixinLoginQueue);
  (void)tx.try_send(WeixinLoginEvent{WeixinLoginEvent::Kind::Error, R"({"message":"WeChat login is not available"})"});
  return std::move(rx);
}

}  // namespace kalvex::channel
