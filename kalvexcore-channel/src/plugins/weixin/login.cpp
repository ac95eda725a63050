#include "kalvexcore-channel/plugins/weixin/login.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <stdexcept>

#include "kalvexcore-channel/plugins/weixin/api.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/shutdown.hpp"

namespace kalvex::channel {

namespace {
struct SseQrEvent {
  std::string qrcodeData;
};
KALVEX_RECORD(SseQrEvent);
struct SseDoneEvent {
  std::string accountId;
  std::string botToken;
  std::string baseUrl;
};
KALVEX_RECORD(SseDoneEvent);
struct SseErrorEvent {
  std::string message;
};
KALVEX_RECORD(SseErrorEvent);

KALVEX_RECORD_FIELDS(SseQrEvent) { f.field(&R::qrcodeData, "qrcodeData"); }
KALVEX_RECORD_FIELDS(SseDoneEvent) {
  f.field(&R::accountId, "accountId");
  f.field(&R::botToken, "botToken");
  f.field(&R::baseUrl, "baseUrl");
}
KALVEX_RECORD_FIELDS(SseErrorEvent) { f.field(&R::message, "message"); }
}  // namespace

WeixinLoginEvent WeixinLoginEvent::qr(std::string content) {
  WeixinLoginEvent e;
  e.kind = Kind::Qr;
  e.qrcode_data = std::move(content);
  return e;
}
WeixinLoginEvent WeixinLoginEvent::scanned() {
  WeixinLoginEvent e;
  e.kind = Kind::Scanned;
  return e;
}
WeixinLoginEvent WeixinLoginEvent::done(std::string account_id, std::string bot_token, std::string base_url) {
  WeixinLoginEvent e;
  e.kind = Kind::Done;
  e.account_id = std::move(account_id);
  e.bot_token = std::move(bot_token);
  e.base_url = std::move(base_url);
  return e;
}
WeixinLoginEvent WeixinLoginEvent::error(std::string message) {
  WeixinLoginEvent e;
  e.kind = Kind::Error;
  e.message = std::move(message);
  return e;
}

std::string_view WeixinLoginEvent::event_name() const {
  switch (kind) {
    case Kind::Qr: return "qr";
    case Kind::Scanned: return "scanned";
    case Kind::Done: return "done";
    case Kind::Error: return "error";
  }
  return "error";
}

std::string WeixinLoginEvent::to_json_data() const {
  switch (kind) {
    case Kind::Qr: return to_json_text(SseQrEvent{qrcode_data});
    case Kind::Scanned: return "{}";
    case Kind::Done: return to_json_text(SseDoneEvent{account_id, bot_token, base_url});
    case Kind::Error: return to_json_text(SseErrorEvent{message});
  }
  return "{}";
}

MpscReceiver<WeixinLoginEvent> weixin_login_stream(boost::asio::any_io_executor executor) {
  auto [tx, rx] = Mpsc<WeixinLoginEvent>::make(kWeixinLoginQueue);
  boost::asio::co_spawn(std::move(executor), weixin::login_flow(std::move(tx)), boost::asio::detached);
  return std::move(rx);
}

namespace weixin {

namespace {
namespace net = boost::asio;
namespace hc = kalvexcore_runtime::http_client;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kWeixinLoginLog = "kalvexcore_channel::plugins::weixin::login";

using LoginSender = MpscSender<WeixinLoginEvent>;

// The step's outcome, or none when the process shuts down or the reader
// leaves first: a browser that closed the page must not keep the flow
// polling for nobody until its deadline, as it sends nothing while the code
// waits for a scan.
template <class T>
net::awaitable<std::optional<T>> unless_flow_over(const LoginSender& tx, net::awaitable<T> step) {
  auto stop = process_shutdown().async_wait();
  auto reader_gone = tx.async_wait_closed();
  auto race = std::move(step) || std::move(stop) || std::move(reader_gone);
  auto won = co_await serialized(std::move(race));
  if (won.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(won));
}

// True once `d` has passed; false as soon as the process stops or the reader
// leaves.
net::awaitable<bool> pause_unless_flow_over(const LoginSender& tx, std::chrono::steady_clock::duration d) {
  if (process_shutdown().triggered() || tx.is_closed()) co_return false;
  net::steady_timer timer(co_await net::this_coro::executor, d);
  auto ticking = timer.async_wait(net::use_awaitable);
  auto stop = process_shutdown().async_wait();
  auto reader_gone = tx.async_wait_closed();
  auto race = std::move(ticking) || std::move(stop) || std::move(reader_gone);
  auto won = co_await serialized(std::move(race));
  co_return won.index() == 0;
}

// False once nobody reads the stream any more.
net::awaitable<bool> report(const LoginSender& tx, WeixinLoginEvent event) {
  auto sent = co_await tx.async_send(std::move(event));
  co_return sent.has_value();
}

bool is_time_limit(std::string_view text) {
  return text.find("timed out") != std::string_view::npos || text.find("Timeout") != std::string_view::npos;
}
}  // namespace

net::awaitable<void> login_flow(MpscSender<WeixinLoginEvent> tx, LoginFlowOptions options) {
  const std::string base = options.base_url.empty() ? weixin_default_base_url() : options.base_url;
  hc::ClientSettings settings;
  settings.timeout = options.request_limit;
  std::optional<WeixinApi> api;
  std::string unmade;
  try {
    api.emplace(hc::AsyncHttpClient(settings), base, "");
  } catch (const std::exception& e) {
    unmade = e.what();
  }
  if (!api) {
    (void)co_await report(tx, WeixinLoginEvent::error(unmade));
    co_return;
  }

  auto fetched = co_await unless_flow_over(tx, api->get_bot_qrcode());
  if (!fetched) co_return;
  auto& qr = *fetched;
  if (!qr) {
    const std::string shown = qr.error().to_string();
    log::error(kWeixinLoginLog, "Failed to fetch WeChat QR code", {{"error", shown}});
    (void)co_await report(tx, WeixinLoginEvent::error("Failed to fetch QR code: " + shown));
    co_return;
  }
  if (!qr->qrcode || qr->qrcode->empty()) {
    (void)co_await report(tx, WeixinLoginEvent::error("QR code response missing ticket"));
    co_return;
  }
  if (!qr->qrcode_img_content || qr->qrcode_img_content->empty()) {
    (void)co_await report(tx, WeixinLoginEvent::error("QR code response missing qrcode_img_content"));
    co_return;
  }
  const std::string ticket = *qr->qrcode;
  log::info(kWeixinLoginLog, "WeChat QR code generated, waiting for scan");
  const bool shown = co_await report(tx, WeixinLoginEvent::qr(std::move(*qr->qrcode_img_content)));
  if (!shown) co_return;

  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  bool scanned = false;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)co_await report(tx, WeixinLoginEvent::error("QR code login timeout"));
      co_return;
    }
    const bool paused = co_await pause_unless_flow_over(tx, options.poll_every);
    if (!paused) co_return;
    auto polled = co_await unless_flow_over(tx, api->get_qrcode_status(ticket));
    if (!polled) co_return;
    auto& status = *polled;
    if (!status) {
      const std::string text = status.error().to_string();
      if (is_time_limit(text)) {
        log::debug(kWeixinLoginLog, "QR status poll timeout, retrying");
        continue;
      }
      log::error(kWeixinLoginLog, "Failed to poll QR code status", {{"error", text}});
      (void)co_await report(tx, WeixinLoginEvent::error(text));
      co_return;
    }
    const std::string state = status->status.value_or("wait");
    log::debug(kWeixinLoginLog, "WeChat QR code status", {{"status", state}});
    if (state == "confirmed") {
      const std::string account = status->ilink_bot_id.value_or("");
      log::info(kWeixinLoginLog, "WeChat QR code login confirmed", {{"account_id", account}});
      (void)co_await report(tx, WeixinLoginEvent::done(account, status->bot_token.value_or(""),
                                                       status->baseurl.value_or(base)));
      co_return;
    }
    if (state == "scaned") {  // the service's spelling; "scanned" is not a step
      if (!scanned) {
        scanned = true;
        const bool told = co_await report(tx, WeixinLoginEvent::scanned());
        if (!told) co_return;
      }
      continue;
    }
    if (state == "expired") {
      (void)co_await report(tx, WeixinLoginEvent::error("QR code expired"));
      co_return;
    }
  }
}

}  // namespace weixin

}  // namespace kalvex::channel
