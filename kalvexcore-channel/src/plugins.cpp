// The plugin factory and the WeChat login flow. No platform plugin is part of
// this build yet: every type gives none, and the login reports that it is not
// available, so the route answers with a stream that ends at once.
#include "kalvexcore-channel/plugin.hpp"
#include "kalvexcore-channel/weixin_login.hpp"

namespace kalvex::channel {

namespace plugins {
std::unique_ptr<ChannelPlugin> create_plugin(PluginType) { return nullptr; }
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
