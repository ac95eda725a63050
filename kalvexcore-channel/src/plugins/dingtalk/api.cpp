#include "kalvexcore-channel/plugins/dingtalk/api.hpp"

#include <cstdlib>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "../../utf8_prefix.hpp"

namespace kalvex::channel::dingtalk {

namespace {
namespace net = boost::asio;
namespace hc = kalvexcore_runtime::http_client;
constexpr std::string_view kDingtalkApiLog = "kalvexcore_channel::plugins::dingtalk::api";
constexpr std::size_t kDingtalkBodyLimit = 8u * 1024 * 1024;

ChannelError dingtalk_connection_failed(std::string text) {
  return ChannelError(ChannelError::Kind::ConnectionFailed, std::move(text));
}
}  // namespace

std::string dingtalk_base_url() {
  if (const char* v = std::getenv("KALVEX_DINGTALK_BASE_URL"); v && *v) {
    std::string base(v);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  return "https://api.dingtalk.com";
}

DingtalkApi::DingtalkApi(hc::AsyncHttpClient client, std::string app_key, std::string app_secret, std::string base)
    : client_(std::move(client)), app_key_(std::move(app_key)), app_secret_(std::move(app_secret)),
      base_(std::move(base)) {}

net::awaitable<std::expected<DingtalkApi::Reply, DingtalkApi::CallError>> DingtalkApi::call(
    std::string method, std::string path, std::string body, std::optional<std::string> token) {
  hc::Request request;
  request.method = std::move(method);
  request.url = base_ + path;
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json");
  if (token) request.headers.emplace_back("x-acs-dingtalk-access-token", *token);
  request.body = std::move(body);
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(CallError{false, std::move(response.error().text)});
  Reply reply;
  reply.status = response->status();
  auto text = co_await response->read_to_end(kDingtalkBodyLimit);
  if (!text) co_return std::unexpected(CallError{true, std::move(text.error().text)});
  reply.body = std::move(*text);
  co_return reply;
}

net::awaitable<ChannelResult<std::string>> DingtalkApi::get_token() {
  {
    auto guard = co_await token_lock_.read();
    if (token_cache_ && (Clock::now() - token_cache_->fetched_at) + std::chrono::seconds(300) < token_cache_->expires_in)
      co_return token_cache_->token;
  }
  const AccessTokenRequest body{app_key_, app_secret_};
  auto reply = co_await call("POST", "/v1.0/oauth2/accessToken", to_json_text(body), std::nullopt);
  if (!reply) {
    if (reply.error().body)
      co_return std::unexpected(dingtalk_connection_failed("DingTalk token parse failed: " + reply.error().text));
    co_return std::unexpected(dingtalk_connection_failed("DingTalk token request failed: " + reply.error().text));
  }
  auto parsed = read_dingtalk<AccessTokenResponse>(reply->body);
  if (!parsed)
    co_return std::unexpected(dingtalk_connection_failed("DingTalk token parse failed: " + parsed.error().to_string()));
  if (parsed->errcode && *parsed->errcode != 0)
    co_return std::unexpected(dingtalk_connection_failed("DingTalk token error (code=" + std::to_string(*parsed->errcode) +
                                                         "): " + parsed->errmsg.value_or("unknown")));
  if (!parsed->access_token)
    co_return std::unexpected(dingtalk_connection_failed("DingTalk token response missing token"));
  const std::chrono::seconds lifetime(parsed->expire_in.value_or(7200));
  log::debug(kDingtalkApiLog, "DingTalk token refreshed", {{"expires_in_secs", lifetime.count()}});
  {
    auto guard = co_await token_lock_.write();
    token_cache_ = TokenCache{*parsed->access_token, Clock::now(), lifetime};
  }
  co_return std::move(*parsed->access_token);
}

template <class T>
net::awaitable<ChannelResult<T>> DingtalkApi::token_call(std::string method, std::string path, std::string body,
                                                         ChannelError::Kind kind, std::string_view exchange_text,
                                                         std::string_view parse_text) {
  auto token = co_await get_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto reply = co_await call(std::move(method), std::move(path), std::move(body), std::move(*token));
  if (!reply) {
    const std::string_view what = reply.error().body ? parse_text : exchange_text;
    co_return std::unexpected(ChannelError(kind, std::string(what) + reply.error().text));
  }
  auto parsed = read_dingtalk<T>(reply->body);
  if (!parsed) co_return std::unexpected(ChannelError(kind, std::string(parse_text) + parsed.error().to_string()));
  co_return std::move(*parsed);
}

net::awaitable<ChannelResult<RobotInfoResponse>> DingtalkApi::get_bot_info() {
  co_return co_await token_call<RobotInfoResponse>("POST", "/v1.0/im/robot/info", "{}", ChannelError::Kind::PlatformApi,
                                                   "DingTalk bot info request failed: ",
                                                   "DingTalk bot info parse failed: ");
}

net::awaitable<ChannelResult<>> DingtalkApi::create_card_instance(CreateCardInstanceRequest request) {
  auto reply = co_await token_call<SuccessResponse>("POST", "/v1.0/card/instances", to_json_text(request),
                                                    ChannelError::Kind::MessageSendFailed,
                                                    "DingTalk create card failed: ", "DingTalk create card parse failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->success != true)
    co_return std::unexpected(
        ChannelError(ChannelError::Kind::MessageSendFailed, "DingTalk create card returned success=false"));
  co_return ChannelResult<>{};
}

net::awaitable<ChannelResult<DeliverCardResponse>> DingtalkApi::deliver_card(DeliverCardRequest request) {
  auto reply = co_await token_call<DeliverCardResponse>(
      "POST", "/v1.0/card/instances/deliver", to_json_text(request), ChannelError::Kind::MessageSendFailed,
      "DingTalk deliver card failed: ", "DingTalk deliver card parse failed: ");
  if (reply && reply->success != true) log::warn(kDingtalkApiLog, "DingTalk deliver card returned success=false");
  co_return reply;
}

net::awaitable<ChannelResult<SuccessResponse>> DingtalkApi::update_card(UpdateCardRequest request) {
  co_return co_await token_call<SuccessResponse>("PUT", "/v1.0/card/instances", to_json_text(request),
                                                 ChannelError::Kind::MessageSendFailed, "DingTalk update card failed: ",
                                                 "DingTalk update card parse failed: ");
}

net::awaitable<ChannelResult<SuccessResponse>> DingtalkApi::streaming_write(StreamingWriteRequest request) {
  co_return co_await token_call<SuccessResponse>("PUT", "/v1.0/card/streaming", to_json_text(request),
                                                 ChannelError::Kind::MessageSendFailed,
                                                 "DingTalk streaming write failed: ",
                                                 "DingTalk streaming write parse failed: ");
}

net::awaitable<ChannelResult<SendRobotMessageResponse>> DingtalkApi::send_robot_message(SendRobotMessageRequest request) {
  std::string path =
      request.open_conversation_id ? "/v1.0/robot/groupMessages/send" : "/v1.0/robot/oToMessages/batchSend";
  co_return co_await token_call<SendRobotMessageResponse>("POST", std::move(path), to_json_text(request),
                                                          ChannelError::Kind::MessageSendFailed,
                                                          "DingTalk robot message send failed: ",
                                                          "DingTalk robot message parse failed: ");
}

net::awaitable<ChannelResult<std::pair<std::string, std::string>>> DingtalkApi::register_stream() {
  RegisterStreamRequest body;
  body.client_id = app_key_;
  body.client_secret = app_secret_;
  body.subscriptions = {{"EVENT", "*"},
                        {"CALLBACK", "/v1.0/im/bot/messages/get"},
                        {"CALLBACK", "/v1.0/card/instances/callback"}};
  body.ua = "kalvexcore";
  auto reply = co_await call("POST", "/v1.0/gateway/connections/open", to_json_text(body), std::nullopt);
  if (!reply) {
    if (reply.error().body)
      co_return std::unexpected(
          dingtalk_connection_failed("DingTalk stream registration read body failed: " + reply.error().text));
    co_return std::unexpected(dingtalk_connection_failed("DingTalk stream registration failed: " + reply.error().text));
  }
  log::debug(kDingtalkApiLog, "DingTalk stream registration response received",
             {{"status", reply->status}, {"body_len", reply->body.size()}});
  auto parsed = read_dingtalk<RegisterStreamResponse>(reply->body);
  if (!parsed)
    co_return std::unexpected(dingtalk_connection_failed("DingTalk stream registration parse failed: " +
                                                         parsed.error().to_string() + ", body: " +
                                                         utf8_prefix(reply->body, 200)));
  co_return std::make_pair(std::move(parsed->endpoint), std::move(parsed->ticket));
}

}  // namespace kalvex::channel::dingtalk
