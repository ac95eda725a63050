#include "kalvexcore-channel/plugins/weixin/api.hpp"

#include <boost/beast/http/status.hpp>

#include <array>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/os_random.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-http/request.hpp"

namespace kalvex::channel::weixin {

namespace {
namespace net = boost::asio;
namespace hc = kalvexcore_runtime::http_client;

constexpr std::string_view kWeixinApiLog = "kalvexcore_channel::plugins::weixin::api";
constexpr std::size_t kWeixinBodyLimit = 16u * 1024 * 1024;
constexpr std::chrono::milliseconds kUpdatesLimit{45'000};
constexpr std::chrono::milliseconds kSendLimit{15'000};

ChannelError ilink_failure(std::string text) { return ChannelError(ChannelError::Kind::PlatformApi, std::move(text)); }

std::string strip_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// "404 Not Found", as a status is shown with its standard reason.
std::string status_text(int status) {
  namespace bh = boost::beast::http;
  const auto reason = bh::obsolete_reason(bh::int_to_status(static_cast<unsigned>(status)));
  if (reason.empty() || reason.front() == '<') return std::to_string(status) + " <unknown status code>";
  return std::to_string(status) + " " + std::string(reason.data(), reason.size());
}

std::string make_uin() {
  std::array<std::uint8_t, 4> bytes{};
  if (!fill_os_random(bytes)) throw std::runtime_error("RNG failure");
  return base64::encode(bytes);
}

template <class T>
ChannelResult<T> decode_reply(std::string_view path, const std::string& body) {
  auto read = read_reply<T>(body);
  if (!read) return std::unexpected(ilink_failure(std::string(path) + " parse failed: " + read.error().to_string()));
  return std::move(*read);
}

// The bare record when it carries `present`, else the same request again read
// as the envelope around it: the service answers in either form.
template <class T, class Present>
net::awaitable<ChannelResult<T>> read_bare_or_wrapped(std::function<net::awaitable<ChannelResult<std::string>>()> get,
                                                      std::string_view path, Present present,
                                                      std::string_view no_data) {
  auto first = co_await get();
  if (first) {
    auto bare = decode_reply<T>(path, *first);
    if (bare && present(*bare)) co_return std::move(*bare);
  }
  auto second = co_await get();
  if (!second) co_return std::unexpected(std::move(second.error()));
  auto wrapped = decode_reply<ILinkResponse<T>>(path, *second);
  if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
  if (!wrapped->data) co_return std::unexpected(ilink_failure(std::string(no_data)));
  co_return std::move(*wrapped->data);
}
}  // namespace

std::string weixin_default_base_url() {
  if (const char* v = std::getenv("KALVEX_ILINK_BASE_URL"); v && *v) return strip_trailing_slashes(v);
  return "https://ilinkai.weixin.qq.com";
}

WeixinApi::WeixinApi(hc::AsyncHttpClient client, std::string base_url, std::string bot_token)
    : client_(std::move(client)),
      base_url_(strip_trailing_slashes(std::move(base_url))),
      bot_token_(std::move(bot_token)),
      uin_(make_uin()) {}

net::awaitable<ChannelResult<std::string>> WeixinApi::exchange(std::string path, hc::Request request,
                                                               const hc::AsyncHttpClient& client) const {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(ilink_failure(path + " request failed: " + response.error().text));
  const int status = response->status();
  if (status < 200 || status > 299) {
    auto body = co_await response->read_to_end(kWeixinBodyLimit);
    const std::string text = body ? text::lossy_utf8(std::move(*body)) : std::string();
    co_return std::unexpected(ilink_failure(path + " HTTP " + status_text(status) + ": " + text));
  }
  auto body = co_await response->read_to_end(kWeixinBodyLimit);
  if (!body) co_return std::unexpected(ilink_failure(path + " parse failed: " + body.error().text));
  co_return std::move(*body);
}

net::awaitable<ChannelResult<std::string>> WeixinApi::ilink_get(std::string path, Query query) const {
  hc::Request request;
  request.method = "GET";
  request.url = base_url_ + "/" + path;
  char sep = '?';
  for (const auto& [name, value] : query) {
    request.url += sep;
    request.url += http::percent_encode(name, true) + "=" + http::percent_encode(value, true);
    sep = '&';
  }
  request.headers.emplace_back("iLink-App-ClientVersion", "1");
  co_return co_await exchange(std::move(path), std::move(request), client_);
}

net::awaitable<ChannelResult<std::string>> WeixinApi::authenticated_post(std::string path, std::string body,
                                                                         std::chrono::milliseconds limit) const {
  hc::Request request;
  request.method = "POST";
  request.url = base_url_ + "/" + path;
  request.headers = {{"Content-Type", "application/json"},
                     {"AuthorizationType", "ilink_bot_token"},
                     {"Authorization", "Bearer " + bot_token_},
                     {"X-WECHAT-UIN", uin_}};
  request.body = std::move(body);
  // This request's own limit replaces the client's.
  hc::ClientSettings settings = client_.settings();
  settings.timeout = limit;
  const hc::AsyncHttpClient limited(std::move(settings));
  co_return co_await exchange(std::move(path), std::move(request), limited);
}

net::awaitable<ChannelResult<QrCodeData>> WeixinApi::get_bot_qrcode() const {
  log::debug(kWeixinApiLog, "Fetching WeChat QR code");
  constexpr std::string_view path = "ilink/bot/get_bot_qrcode";
  std::function<net::awaitable<ChannelResult<std::string>>()> get = [this, path] {
    return ilink_get(std::string(path), Query{{"bot_type", "3"}});
  };
  auto has_ticket = [](const QrCodeData& d) { return d.qrcode.has_value(); };
  co_return co_await read_bare_or_wrapped<QrCodeData>(std::move(get), path, has_ticket,
                                                      "get_bot_qrcode returned no data");
}

net::awaitable<ChannelResult<QrCodeStatusData>> WeixinApi::get_qrcode_status(std::string ticket) const {
  constexpr std::string_view path = "ilink/bot/get_qrcode_status";
  std::function<net::awaitable<ChannelResult<std::string>>()> get = [this, path, ticket] {
    return ilink_get(std::string(path), Query{{"qrcode", ticket}});
  };
  auto has_status = [](const QrCodeStatusData& d) { return d.status.has_value(); };
  co_return co_await read_bare_or_wrapped<QrCodeStatusData>(std::move(get), path, has_status,
                                                            "get_qrcode_status returned no data");
}

net::awaitable<ChannelResult<GetUpdatesResponse>> WeixinApi::get_updates(std::string cursor) const {
  constexpr std::string_view path = "ilink/bot/getupdates";
  const GetUpdatesRequest request{std::move(cursor), {}};
  auto body = co_await authenticated_post(std::string(path), to_json_text(request), kUpdatesLimit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return decode_reply<GetUpdatesResponse>(path, *body);
}

net::awaitable<ChannelResult<>> WeixinApi::send_message(std::string to_user_id, std::string text,
                                                        std::optional<std::string> context_token) const {
  log::debug(kWeixinApiLog, "Sending WeChat message", {{"to_user_id", to_user_id}});
  constexpr std::string_view path = "ilink/bot/sendmessage";
  auto failed = [&](const ChannelError& error) {
    const std::string shown = error.to_string();
    log::warn(kWeixinApiLog, "sendmessage failed", {{"to_user_id", to_user_id}, {"error", shown}});
    return ChannelError(ChannelError::Kind::MessageSendFailed, "sendmessage failed: " + shown);
  };
  auto client_id = uuid_v4();
  if (!client_id) co_return std::unexpected(failed(ilink_failure("RNG failure")));
  SendMessageRequest request;
  request.msg.to_user_id = to_user_id;
  request.msg.client_id = std::move(*client_id);
  request.msg.item_list.push_back(SendMessageItem{1, SendTextItem{std::move(text)}});
  request.msg.context_token = std::move(context_token);
  auto body = co_await authenticated_post(std::string(path), to_json_text(request), kSendLimit);
  if (!body) co_return std::unexpected(failed(body.error()));
  // Any well-formed JSON is success: nothing in it is used.
  if (auto value = from_json_text<json>(*body); !value)
    co_return std::unexpected(failed(ilink_failure(std::string(path) + " parse failed: " + value.error().to_string())));
  co_return ChannelResult<>{};
}

}  // namespace kalvex::channel::weixin
