#pragma once
// The WeChat iLink bot API client. The login flow holds one without a bot
// token; the plugin shares one between its poll task and the sends. It never
// changes after it is made.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kalvexcore-channel/plugins/weixin/types.hpp"
#include "kalvexcore-channel/types.hpp"
#include "kalvexcore-runtime/async_http.hpp"

namespace kalvex::channel::weixin {

// KALVEX_ILINK_BASE_URL (tests) or the public address, without a trailing "/".
std::string weixin_default_base_url();

class WeixinApi {
 public:
  // The UIN is four bytes of the kernel's random source: a failure of the
  // source throws std::runtime_error("RNG failure").
  WeixinApi(kalvexcore_runtime::http_client::AsyncHttpClient client, std::string base_url, std::string bot_token);

  // The ticket and image content: a bare record first, else the same request
  // read again as the envelope.
  boost::asio::awaitable<ChannelResult<QrCodeData>> get_bot_qrcode() const;
  boost::asio::awaitable<ChannelResult<QrCodeStatusData>> get_qrcode_status(std::string ticket) const;
  // The reply as it came: "ret", "errcode" and the messages are the caller's.
  boost::asio::awaitable<ChannelResult<GetUpdatesResponse>> get_updates(std::string cursor) const;
  boost::asio::awaitable<ChannelResult<>> send_message(std::string to_user_id, std::string text,
                                                       std::optional<std::string> context_token) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& uin() const { return uin_; }

 private:
  using Query = std::vector<std::pair<std::string, std::string>>;
  // The body of a 2xx reply, or the platform error naming the path.
  boost::asio::awaitable<ChannelResult<std::string>> ilink_get(std::string path, Query query) const;
  boost::asio::awaitable<ChannelResult<std::string>> authenticated_post(std::string path, std::string body,
                                                                        std::chrono::milliseconds limit) const;
  boost::asio::awaitable<ChannelResult<std::string>> exchange(std::string path,
                                                              kalvexcore_runtime::http_client::Request request,
                                                              const kalvexcore_runtime::http_client::AsyncHttpClient& client) const;

  kalvexcore_runtime::http_client::AsyncHttpClient client_;
  std::string base_url_;
  std::string bot_token_;
  std::string uin_;
};

}  // namespace kalvex::channel::weixin
