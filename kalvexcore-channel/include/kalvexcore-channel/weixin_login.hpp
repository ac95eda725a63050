#pragma once
// The WeChat QR login: a flow task fills a queue of login steps, which the
// login route relays as server-sent events.
#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "kalvexcore-common/mpsc.hpp"

namespace kalvex::channel {

struct WeixinLoginEvent {
  enum class Kind { Qr, Scanned, Done, Error };
  Kind kind = Kind::Error;
  std::string qrcode_data;  // Qr: the content the QR image shows
  std::string account_id;   // Done: the linked account
  std::string bot_token;
  std::string base_url;
  std::string message;  // Error

  static WeixinLoginEvent qr(std::string content);
  static WeixinLoginEvent scanned();
  static WeixinLoginEvent done(std::string account_id, std::string bot_token, std::string base_url);
  static WeixinLoginEvent error(std::string message);

  // "qr", "scanned", "done", "error".
  std::string_view event_name() const;
  // {"qrcodeData"}, {}, {"accountId","botToken","baseUrl"}, {"message"}.
  std::string to_json_data() const;
};

inline constexpr std::size_t kWeixinLoginQueue = 16;

// Starts one login flow on the executor and returns what it reports; the
// queue closes when the flow ends, and a closed receiver ends the flow at
// once, whether it waits between polls or for a reply.
using WeixinLoginStarter = std::function<MpscReceiver<WeixinLoginEvent>(boost::asio::any_io_executor)>;
MpscReceiver<WeixinLoginEvent> weixin_login_stream(boost::asio::any_io_executor executor);

}  // namespace kalvex::channel
