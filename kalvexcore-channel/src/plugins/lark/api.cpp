#include "kalvexcore-channel/plugins/lark/api.hpp"

#include <cstdlib>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::channel::lark {

namespace {
namespace net = boost::asio;
namespace hc = kalvexcore_runtime::http_client;
constexpr std::string_view kApiLog = "kalvexcore_channel::plugins::lark::api";
constexpr std::size_t kBodyLimit = 8u * 1024 * 1024;

ChannelError api_connection_failed(std::string text) { return ChannelError(ChannelError::Kind::ConnectionFailed, std::move(text)); }
ChannelError api_platform_error(std::string text) { return ChannelError(ChannelError::Kind::PlatformApi, std::move(text)); }
ChannelError api_send_failed(std::string text) {
  return ChannelError(ChannelError::Kind::MessageSendFailed, std::move(text));
}

// An identifier placed into a path stays one segment: "/", "?", "#" and
// "%" are escaped, so "..", a query or another route cannot come of it.
std::string encode_path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : id) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string code_text(std::string_view what, std::int32_t code, const std::string& msg) {
  return std::string(what) + " (code=" + std::to_string(code) + "): " + msg;
}
}  // namespace

std::string lark_root_url() {
  if (const char* v = std::getenv("KALVEX_LARK_BASE_URL"); v && *v) {
    std::string root(v);
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
  }
  return "https://open.larksuite.com";
}

LarkApi::LarkApi(hc::AsyncHttpClient client, std::string app_id, std::string app_secret, std::string root)
    : client_(std::move(client)),
      app_id_(std::move(app_id)),
      app_secret_(std::move(app_secret)),
      root_(std::move(root)),
      base_(root_ + "/open-apis") {}

net::awaitable<std::expected<LarkApi::Reply, LarkApi::CallError>> LarkApi::call(std::string method, std::string url,
                                                                          std::optional<std::string> token,
                                                                          std::string body, bool locale) {
  hc::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (request.method != "GET") request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (locale) request.headers.emplace_back("locale", "zh");
  request.body = std::move(body);
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(CallError{false, std::move(response.error().text)});
  Reply reply;
  reply.status = response->status();
  auto text = co_await response->read_to_end(kBodyLimit);
  if (!text) co_return std::unexpected(CallError{true, std::move(text.error().text)});
  reply.body = std::move(*text);
  co_return reply;
}

net::awaitable<ChannelResult<std::string>> LarkApi::get_token() {
  {
    auto guard = co_await token_lock_.read();
    if (token_cache_ && (Clock::now() - token_cache_->fetched_at) + std::chrono::seconds(300) < token_cache_->expires_in)
      co_return token_cache_->token;
  }
  co_return co_await refresh_token();
}

net::awaitable<ChannelResult<std::string>> LarkApi::refresh_token() {
  // Bodies are named before they meet a co_await (the g++ 12 pitfall, ARCHITECTURE.md).
  const TenantAccessTokenRequest request{app_id_, app_secret_};
  auto reply = co_await call("POST", base_ + "/auth/v3/tenant_access_token/internal", std::nullopt,
                             to_json_text(request));
  if (!reply) co_return std::unexpected(api_connection_failed((reply.error().body ? "Lark token parse failed: " : "Lark token request failed: ") + reply.error().text));
  auto parsed = read_lark<TenantAccessTokenResponse>(reply->body);
  if (!parsed) co_return std::unexpected(api_connection_failed("Lark token parse failed: " + parsed.error().to_string()));
  if (parsed->code != 0) co_return std::unexpected(api_connection_failed(code_text("Lark token error", parsed->code, parsed->msg)));
  if (!parsed->tenant_access_token) co_return std::unexpected(api_connection_failed("Lark token response missing token"));
  const std::chrono::seconds lifetime(parsed->expire.value_or(7200));
  log::debug(kApiLog, "Lark token refreshed", {{"expires_in_secs", lifetime.count()}});
  {
    auto guard = co_await token_lock_.write();
    token_cache_ = TokenCache{*parsed->tenant_access_token, Clock::now(), lifetime};
  }
  co_return std::move(*parsed->tenant_access_token);
}

net::awaitable<ChannelResult<BotInfoData>> LarkApi::get_bot_info(std::string token) {
  auto reply = co_await call("GET", base_ + "/bot/v3/info", std::move(token), {});
  if (!reply) co_return std::unexpected(api_platform_error((reply.error().body ? "Lark bot info parse failed: " : "Lark bot info request failed: ") + reply.error().text));
  auto parsed = read_lark<BotInfoResponse>(reply->body);
  if (!parsed) co_return std::unexpected(api_platform_error("Lark bot info parse failed: " + parsed.error().to_string()));
  if (parsed->code != 0)
    co_return std::unexpected(api_connection_failed(code_text("Lark bot info error", parsed->code, parsed->msg)));
  if (!parsed->bot) co_return std::unexpected(api_platform_error("Lark bot info returned no data"));
  co_return std::move(*parsed->bot);
}

net::awaitable<ChannelResult<WsEndpointData>> LarkApi::get_ws_endpoint() {
  const WsEndpointRequest request{app_id_, app_secret_};
  auto reply = co_await call("POST", root_ + "/callback/ws/endpoint", std::nullopt, to_json_text(request), true);
  if (!reply) {
    if (reply.error().body)
      co_return std::unexpected(api_connection_failed("Lark WS endpoint read body failed: " + reply.error().text));
    co_return std::unexpected(api_connection_failed("Lark WS endpoint request failed: " + reply.error().text));
  }
  log::debug(kApiLog, "Lark WS endpoint response received",
             {{"status", reply->status}, {"body_len", reply->body.size()}});
  auto parsed = read_lark<WsEndpointResponse>(reply->body);
  if (!parsed) co_return std::unexpected(api_connection_failed("Lark WS endpoint parse failed: " + parsed.error().to_string()));
  if (parsed->code != 0)
    co_return std::unexpected(api_connection_failed(code_text("Lark WS endpoint error", parsed->code, parsed->msg)));
  if (!parsed->data) co_return std::unexpected(api_connection_failed("Lark WS endpoint returned no URL"));
  co_return std::move(*parsed->data);
}

net::awaitable<ChannelResult<std::string>> LarkApi::send_card(std::string token, std::string chat_id,
                                                              std::string content) {
  log::debug(kApiLog, "Sending Lark card message", {{"chat_id", chat_id}});
  SendCardRequest body;
  body.receive_id = std::move(chat_id);
  body.content = std::move(content);
  auto reply = co_await call("POST", base_ + "/im/v1/messages?receive_id_type=chat_id", std::move(token),
                             to_json_text(body));
  if (!reply) co_return std::unexpected(api_send_failed((reply.error().body ? "Lark send card parse failed: " : "Lark send card request failed: ") + reply.error().text));
  auto parsed = read_lark<SendMessageResponse>(reply->body);
  if (!parsed) co_return std::unexpected(api_send_failed("Lark send card parse failed: " + parsed.error().to_string()));
  if (parsed->code != 0)
    co_return std::unexpected(api_send_failed(code_text("Lark send card error", parsed->code, parsed->msg)));
  if (!parsed->data) co_return std::unexpected(api_send_failed("Lark send card returned no data"));
  co_return std::move(parsed->data->message_id);
}

net::awaitable<ChannelResult<>> LarkApi::update_card(std::string token, std::string message_id, std::string content) {
  log::debug(kApiLog, "Updating Lark card message", {{"message_id", message_id}});
  const std::string url = base_ + "/im/v1/messages/" + encode_path_segment(message_id);
  const UpdateCardRequest request{std::move(content)};
  auto reply = co_await call("PATCH", url, std::move(token), to_json_text(request));
  if (!reply) co_return std::unexpected(api_send_failed((reply.error().body ? "Lark update card parse failed: " : "Lark update card request failed: ") + reply.error().text));
  auto parsed = read_lark<GenericResponse>(reply->body);
  if (!parsed) co_return std::unexpected(api_send_failed("Lark update card parse failed: " + parsed.error().to_string()));
  if (parsed->code != 0) {
    log::warn(kApiLog, "Lark update card error", {{"code", parsed->code}, {"msg", parsed->msg}});
    co_return std::unexpected(api_send_failed(code_text("Lark update card error", parsed->code, parsed->msg)));
  }
  co_return ChannelResult<>{};
}

}  // namespace kalvex::channel::lark
