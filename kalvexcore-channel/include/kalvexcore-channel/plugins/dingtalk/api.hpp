#pragma once
// The DingTalk open-API client of one plugin, shared by the plugin, its stream
// loop and the sends in progress; only its token cache changes after it is
// made, and its lock is never held across a call.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "kalvexcore-channel/plugins/dingtalk/types.hpp"
#include "kalvexcore-channel/types.hpp"
#include "kalvexcore-runtime/async_http.hpp"
#include "kalvexcore-runtime/async_rwlock.hpp"

namespace kalvex::channel::dingtalk {

// KALVEX_DINGTALK_BASE_URL (tests) or the public address.
std::string dingtalk_base_url();

class DingtalkApi {
 public:
  using Clock = std::chrono::steady_clock;

  DingtalkApi(kalvexcore_runtime::http_client::AsyncHttpClient client, std::string app_key, std::string app_secret,
              std::string base = dingtalk_base_url());

  boost::asio::awaitable<ChannelResult<std::string>> get_token();
  boost::asio::awaitable<ChannelResult<RobotInfoResponse>> get_bot_info();
  boost::asio::awaitable<ChannelResult<>> create_card_instance(CreateCardInstanceRequest request);
  boost::asio::awaitable<ChannelResult<DeliverCardResponse>> deliver_card(DeliverCardRequest request);
  boost::asio::awaitable<ChannelResult<SuccessResponse>> update_card(UpdateCardRequest request);
  boost::asio::awaitable<ChannelResult<SuccessResponse>> streaming_write(StreamingWriteRequest request);
  boost::asio::awaitable<ChannelResult<SendRobotMessageResponse>> send_robot_message(SendRobotMessageRequest request);
  // (endpoint, ticket); uses the credentials only.
  boost::asio::awaitable<ChannelResult<std::pair<std::string, std::string>>> register_stream();

  const std::string& app_key() const { return app_key_; }

 private:
  struct Reply {
    int status = 0;
    std::string body;
  };
  struct CallError {
    bool body = false;
    std::string text;
  };
  boost::asio::awaitable<std::expected<Reply, CallError>> call(std::string method, std::string path, std::string body,
                                                                std::optional<std::string> token);
  // A token-bearing call whose reply is read as T; failures carry `kind` and the texts.
  template <class T>
  boost::asio::awaitable<ChannelResult<T>> token_call(std::string method, std::string path, std::string body,
                                                      ChannelError::Kind kind, std::string_view exchange_text,
                                                      std::string_view parse_text);

  kalvexcore_runtime::http_client::AsyncHttpClient client_;
  std::string app_key_;
  std::string app_secret_;
  std::string base_;
  kalvexcore_runtime::AsyncRwLock token_lock_;
  struct TokenCache {
    std::string token;
    Clock::time_point fetched_at;
    std::chrono::seconds expires_in{0};
  };
  std::optional<TokenCache> token_cache_;
};

}  // namespace kalvex::channel::dingtalk
