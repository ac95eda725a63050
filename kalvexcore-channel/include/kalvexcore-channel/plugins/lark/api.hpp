#pragma once
// The Lark open-platform client of one plugin, shared by the plugin, its event
// loop and the sends in progress. Only its token cache changes after it is
// made; the cache's lock is held for the check and the store, never across a
// call.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kalvexcore-channel/plugins/lark/types.hpp"
#include "kalvexcore-channel/types.hpp"
#include "kalvexcore-runtime/async_http.hpp"
#include "kalvexcore-runtime/async_rwlock.hpp"

namespace kalvex::channel::lark {

// The platform's root address: KALVEX_LARK_BASE_URL (tests) or the public one.
// The API base is the root followed by "/open-apis".
std::string lark_root_url();

class LarkApi {
 public:
  using Clock = std::chrono::steady_clock;

  LarkApi(kalvexcore_runtime::http_client::AsyncHttpClient client, std::string app_id, std::string app_secret,
          std::string root = lark_root_url());

  // The cached tenant token while it has more than 300 s to live, else a new one.
  boost::asio::awaitable<ChannelResult<std::string>> get_token();
  boost::asio::awaitable<ChannelResult<BotInfoData>> get_bot_info(std::string token);
  // Uses only the credentials, not the tenant token.
  boost::asio::awaitable<ChannelResult<WsEndpointData>> get_ws_endpoint();
  boost::asio::awaitable<ChannelResult<std::string>> send_card(std::string token, std::string chat_id,
                                                               std::string content);
  boost::asio::awaitable<ChannelResult<>> update_card(std::string token, std::string message_id, std::string content);

  const std::string& app_id() const { return app_id_; }

 private:
  struct TokenCache {
    std::string token;
    Clock::time_point fetched_at;
    std::chrono::seconds expires_in{0};
  };
  struct Reply {
    int status = 0;
    std::string body;
  };
  struct CallError {
    bool body = false;  // the reply came, its body did not
    std::string text;   // the client's error text
  };
  // The exchange and the whole body.
  boost::asio::awaitable<std::expected<Reply, CallError>> call(std::string method, std::string url,
                                                                 std::optional<std::string> token,
                                                                 std::string body, bool locale = false);
  boost::asio::awaitable<ChannelResult<std::string>> refresh_token();

  kalvexcore_runtime::http_client::AsyncHttpClient client_;
  std::string app_id_;
  std::string app_secret_;
  std::string root_;
  std::string base_;
  kalvexcore_runtime::AsyncRwLock token_lock_;
  std::optional<TokenCache> token_cache_;
};

}  // namespace kalvex::channel::lark
