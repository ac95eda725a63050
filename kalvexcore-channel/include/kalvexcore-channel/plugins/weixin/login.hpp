#pragma once
// The QR login flow behind weixin_login_stream: fetch a code, report it, poll
// its status until it is confirmed, expires, fails or the time is up.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "kalvexcore-channel/weixin_login.hpp"

namespace kalvex::channel::weixin {

struct LoginFlowOptions {
  std::string base_url;  // empty: the built-in address
  std::chrono::steady_clock::duration poll_every = std::chrono::seconds(2);
  std::chrono::steady_clock::duration limit = std::chrono::seconds(300);
  std::chrono::milliseconds request_limit{40'000};
};

// Sends at most one qr and one scanned event, then one done or error event
// (none once the receiver is gone), and closes the queue by ending.
boost::asio::awaitable<void> login_flow(MpscSender<WeixinLoginEvent> tx, LoginFlowOptions options = {});

}  // namespace kalvex::channel::weixin
