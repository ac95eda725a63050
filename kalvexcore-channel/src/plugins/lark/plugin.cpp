#include "kalvexcore-channel/plugins/lark/plugin.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>

#include "kalvexcore-channel/plugins/lark/helpers.hpp"
#include "kalvexcore-channel/plugins/lark/types.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-http/ws_client.hpp"
#include "../task_support.hpp"

namespace kalvex::channel::lark {

namespace {

namespace net = boost::asio;
namespace hc = kalvexcore_runtime::http_client;
using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "kalvexcore_channel::plugins::lark::plugin";
constexpr seconds kDefaultPing{120};
constexpr seconds kFragmentAge{300};
constexpr seconds kEventAge{300};
constexpr seconds kCleanupEvery{60};

ChannelError connection(std::string text) { return ChannelError(ChannelError::Kind::ConnectionFailed, std::move(text)); }

using plugins::deliver;
using plugins::sleep_unless_stopped;
using plugins::stopping;

std::int64_t unix_now() { return plugins::unix_seconds(); }

// The stream address names a one-time credential in its query: only
// "service_id" is shown.
std::string masked_url(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1);
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || param.substr(0, eq) == "service_id") {
      out += param;
    } else {
      out += param.substr(0, eq + 1);
      out += "***";
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::int64_t> read_create_time(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view v = *text;
  if (v.front() == '+') v.remove_prefix(1);
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms, 10);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return ms / 1000;
}

UnifiedUser user_of(const std::string& open_id) { return UnifiedUser{open_id, open_id, std::nullopt}; }

net::awaitable<bool> handle_message_event(const LarkLoopContext& ctx, std::string key, const json& event) {
  auto parsed = from_json<MessageEvent>(event);
  if (!parsed) {
    log::warn(kTarget, "Failed to parse Lark message event",
              {{"error", parsed.error().to_string()}, {"raw", dump_json(event)}});
    co_return true;
  }
  auto& m = parsed->message;
  UnifiedIncomingMessage out;
  out.content = extract_message_content(m.message_type, m.content, m.mentions);
  out.id = std::move(m.message_id);
  out.chat_id = std::move(m.chat_id);
  out.user = user_of(parsed->sender.sender_id.open_id);
  out.reply_to_id = std::move(m.parent_id);
  out.timestamp = read_create_time(m.create_time).value_or(unix_now());
  out.platform = PluginType::Lark;
  co_return co_await plugins::hand_on(ctx.message_tx, ctx.journal, std::move(key), std::move(out), *ctx.shutdown);
}

net::awaitable<bool> handle_bot_menu_event(const LarkLoopContext& ctx, std::string key, const json& event) {
  auto parsed = from_json<BotMenuEvent>(event);
  if (!parsed) {
    log::warn(kTarget, "Failed to parse Lark bot menu event", {{"error", parsed.error().to_string()}});
    co_return true;
  }
  const std::string& open_id = parsed->operator_.operator_id.open_id;
  UnifiedIncomingMessage out;
  out.id = "menu_" + std::to_string(unix_now());
  out.chat_id = open_id;
  out.user = user_of(open_id);
  out.content.text = "/" + parsed->event_key;
  out.content.content_type = MessageContentType::Command;
  out.timestamp = unix_now();
  out.platform = PluginType::Lark;
  co_return co_await plugins::hand_on(ctx.message_tx, ctx.journal, std::move(key), std::move(out), *ctx.shutdown);
}

net::awaitable<bool> handle_card_action(const LarkLoopContext& ctx, std::string key, const json& value) {
  auto parsed = from_json<CardActionEvent>(value);
  if (!parsed) {
    log::warn(kTarget, "Failed to parse Lark card action", {{"error", parsed.error().to_string()}});
    co_return true;
  }
  std::string callback;
  if (const auto& v = parsed->action.value; v && v->is_object()) {
    if (auto it = v->find("action"); it != v->end() && it->is_string()) callback = it->get<std::string>();
  }
  const std::string& open_id = parsed->operator_.open_id;
  const std::string chat = parsed->open_chat_id.value_or("");
  auto read = parse_lark_callback(callback);
  UnifiedIncomingMessage out;
  out.id = "card_" + std::to_string(unix_now());
  out.chat_id = chat;
  out.user = user_of(open_id);
  out.content.text = callback;
  out.content.content_type = MessageContentType::Callback;
  if (read) {
    UnifiedAction action;
    action.name = read->action;
    action.category = read->category == "platform" ? ActionCategory::Platform
                      : read->category == "chat"   ? ActionCategory::Chat
                                                   : ActionCategory::System;
    action.params = read->params;
    action.context = ActionContext{open_id, chat, parsed->open_message_id, PluginType::Lark};
    out.action = std::move(action);
  }
  out.timestamp = unix_now();
  out.platform = PluginType::Lark;
  if (ctx.journal && !key.empty()) {
    // Kept first: a press the platform sends again is not forwarded twice.
    auto kept = co_await ctx.journal->keep(out, std::move(key));
    if (!kept) {
      log::error(kTarget, "failed to keep a Lark card action, not acknowledging it", {{"error", kept.error().to_string()}});
      co_return false;
    }
    if (!*kept) co_return true;
  }
  if (read && read->action == "system.confirm") {
    auto param = [&](const char* name) {
      if (!read->params) return std::string();
      auto it = read->params->find(name);
      return it == read->params->end() ? std::string() : it->second;
    };
    ConfirmPair pair{param("callId"), param("value")};
    co_await deliver(ctx.confirm_tx, std::move(pair), *ctx.shutdown);
  }
  co_await deliver(ctx.message_tx, std::move(out), *ctx.shutdown);
  co_return true;
}

// The outcome of one connection that ended without a failure: true when
// the server closed it, false on shutdown.
using ListenResult = ChannelResult<bool>;

net::awaitable<ListenResult> connect_and_listen(const LarkLoopContext& ctx, std::string url, std::int32_t service_id,
                                                seconds initial_ping) {
  http::WsClientOptions options;
  options.alpn = {"http/1.1"};
  auto connected = co_await http::WsClientConnection::connect(url, options);
  if (!connected) {
    const auto& e = connected.error();
    co_return std::unexpected(connection("Lark WS connect failed: " + (e.timed_out ? std::string("timed out") : e.text)));
  }
  http::WsClientConnection ws = std::move(*connected);
  log::info(kTarget, "Lark WebSocket connected");
  FragmentCache fragments;
  // A zero interval would ping without pause.
  seconds interval = std::max(initial_ping, seconds(1));
  auto next_ping = Clock::now() + interval;
  const auto executor = co_await net::this_coro::executor;
  for (;;) {
    if (stopping(*ctx.shutdown)) {
      log::debug(kTarget, "Lark WS shutdown during listen");
      co_return false;
    }
    if (Clock::now() >= next_ping) {
      auto ping = encode_frame(build_ping_frame(service_id));
      if (!co_await ws.send_binary(std::move(ping))) {
        log::warn(kTarget, "Failed to send Lark ping frame", {{"error", "the connection is closed"}});
        co_return std::unexpected(connection("Lark ping send failed"));
      }
      log::debug(kTarget, "Lark ping sent");
      next_ping = Clock::now() + interval;
      fragments.remove_older_than(Clock::now(), kFragmentAge);
      continue;
    }
    // Races wait for a message without taking it, so none is lost to a
    // branch that wins at the same moment; the message is taken here.
    std::optional<http::WsMessage> taken = ws.try_receive();
    if (!taken) {
      net::steady_timer timer(executor, next_ping);
      auto ready = ws.wait_ready();
      auto ticking = timer.async_wait(net::use_awaitable);
      auto stop = ctx.shutdown->async_wait();
      auto process_stop = process_shutdown().async_wait();
      auto race = std::move(ready) || std::move(ticking) || std::move(stop) || std::move(process_stop);
      auto won = co_await serialized(std::move(race));
      if (won.index() == 2 || won.index() == 3) {
        log::debug(kTarget, "Lark WS shutdown during listen");
        co_return false;
      }
      continue;  // a message or the ping's time: both are taken at the top
    }
    http::WsMessage msg = std::move(*taken);
    switch (msg.kind) {
      case http::WsMessage::Kind::close:
        log::debug(kTarget, "Lark WS received close frame");
        co_return true;
      case http::WsMessage::Kind::error:
        if (msg.data.empty()) co_return std::unexpected(connection("Lark WS stream ended unexpectedly"));
        co_return std::unexpected(connection("Lark WS read error: " + msg.data));
      case http::WsMessage::Kind::text:
        continue;
      case http::WsMessage::Kind::binary:
        break;
    }
    auto frame = decode_frame(msg.data);
    if (!frame) {
      log::warn(kTarget, "Failed to decode Lark protobuf frame", {{"error", frame.error()}});
      continue;
    }
    if (frame->method == kControlFrame) {
      if (auto changed = handle_control_frame(*frame)) {
        interval = std::max(*changed, seconds(1));
        next_ping = Clock::now() + interval;
      }
      continue;
    }
    if (frame->method != kDataFrame) {
      log::warn(kTarget, "Lark unknown frame method", {{"method", frame->method}});
      continue;
    }
    // The platform sends again what is not acknowledged soon. The frame that
    // completes an event is acknowledged once the event is kept (or
    // queued); one that could not be kept is left for the platform to send
    // again.
    auto acknowledge = [&]() -> net::awaitable<void> {
      auto ack = encode_frame(build_ack_frame(*frame));
      if (!co_await ws.send_binary(std::move(ack)))
        log::warn(kTarget, "Failed to send Lark ack frame", {{"error", "the connection is closed"}});
    };
    const std::string* message_id = frame->header("message_id");
    const std::string frame_id = message_id ? *message_id : std::string();
    auto whole = fragments.push(frame_id, fragment_sum(*frame), fragment_seq(*frame), frame->payload);
    const std::string* type_header = frame->header("type");
    const std::string type = type_header ? *type_header : std::string();
    if (!whole || (type != "event" && type != "card")) {
      co_await acknowledge();
      continue;
    }
    if (!text::is_utf8(*whole)) {
      log::warn(kTarget, "Lark frame payload is not valid UTF-8");
      co_await acknowledge();
      continue;
    }
    if (co_await handle_ws_text(ctx, std::move(*whole), type, frame_id)) co_await acknowledge();
  }
}

net::awaitable<bool> default_backoff(seconds wait, ShutdownSignal& shutdown) {
  co_return co_await sleep_unless_stopped(wait, shutdown);
}

net::awaitable<void> cleanup_loop(std::shared_ptr<LarkEventCache> cache, std::shared_ptr<ShutdownSignal> shutdown) {
  while (co_await sleep_unless_stopped(kCleanupEvery, *shutdown)) {
    const auto removed = co_await cleanup_expired_events(*cache, kEventAge, Clock::now());
    if (removed > 0) {
      std::size_t remaining = 0;
      {
        auto guard = co_await cache->mu.lock();
        remaining = cache->seen.size();
      }
      log::debug(kTarget, "Lark dedup cache cleanup", {{"removed", removed}, {"remaining", remaining}});
    }
  }
}

}  // namespace

std::optional<PongPayload> parse_pong_config(std::string_view payload) {
  auto parsed = read_lark<PongPayload>(payload);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<seconds> handle_control_frame(const PbFrame& frame) {
  const std::string* type_header = frame.header("type");
  const std::string type = type_header ? *type_header : std::string();
  if (type == "pong") {
    if (frame.payload.empty()) return std::nullopt;
    auto pong = parse_pong_config(frame.payload);
    if (!pong) return std::nullopt;
    log::debug(kTarget, "Lark ping interval updated from pong", {{"interval_secs", pong->ping_interval}});
    return seconds(static_cast<seconds::rep>(std::min<std::uint64_t>(pong->ping_interval, 365ull * 24 * 3600)));
  }
  if (type == "ping") return std::nullopt;
  log::debug(kTarget, "Lark unknown control frame type", {{"frame_type", type}});
  return std::nullopt;
}

net::awaitable<std::size_t> cleanup_expired_events(LarkEventCache& cache, seconds age, Clock::time_point now) {
  auto guard = co_await cache.mu.lock();
  co_return std::erase_if(cache.seen, [&](const auto& entry) {
    return std::chrono::duration_cast<seconds>(now - entry.second) >= age;
  });
}

net::awaitable<bool> handle_ws_text(const LarkLoopContext& ctx, std::string text, std::string_view type,
                                    std::string frame_id) {
  if (type == "card") {
    auto value = from_json_text<json>(text);
    if (!value) {
      log::warn(kTarget, "Failed to parse Lark card action JSON", {{"error", value.error().to_string()}});
      co_return true;
    }
    // Named first: g++ 12 destroys a temporary made inside a co_await twice.
    std::string key = frame_id.empty() ? std::string() : "card:" + frame_id;
    co_return co_await handle_card_action(ctx, std::move(key), *value);
  }
  if (type != "event") {
    log::debug(kTarget, "Lark unhandled payload type", {{"frame_type", type}});
    co_return true;
  }
  // A key given twice in an event keeps its last value.
  auto value = from_json_text<json>(text);
  if (!value) {
    log::warn(kTarget, "Failed to parse Lark event JSON", {{"error", value.error().to_string()}});
    co_return true;
  }
  const json& envelope = *value;
  std::string event_type;
  std::string event_id;
  if (envelope.is_object()) {
    if (auto header = envelope.find("header"); header != envelope.end() && header->is_object()) {
      if (auto id = header->find("event_id"); id != header->end() && id->is_string()) {
        event_id = id->get<std::string>();
        bool seen_before = false;
        {
          auto guard = co_await ctx.events->mu.lock();
          seen_before = !ctx.events->seen.try_emplace(event_id, Clock::now()).second;
        }
        if (seen_before) {
          log::debug(kTarget, "Lark duplicate event, skipping", {{"event_id", event_id}});
          co_return true;
        }
      }
      if (auto t = header->find("event_type"); t != header->end() && t->is_string()) event_type = t->get<std::string>();
    }
  }
  if (event_type != "im.message.receive_v1" && event_type != "application.bot.menu_v6") {
    log::debug(kTarget, "Lark unhandled event type", {{"event_type", event_type}});
    co_return true;
  }
  if (!envelope.is_object()) co_return true;
  auto event = envelope.find("event");
  if (event == envelope.end()) co_return true;
  const json body = *event;
  bool kept = true;
  if (event_type == "im.message.receive_v1") {
    kept = co_await handle_message_event(ctx, event_id, body);
  } else {
    kept = co_await handle_bot_menu_event(ctx, event_id, body);
  }
  if (!kept && !event_id.empty()) {
    // Not acknowledged: the platform sends it again, and it must not count
    // as seen then.
    auto guard = co_await ctx.events->mu.lock();
    ctx.events->seen.erase(event_id);
  }
  co_return kept;
}

namespace {

// One round of the event stream: the endpoint, then the connection.
net::awaitable<plugins::StreamRound> lark_stream_round(const LarkLoopContext& ctx) {
  using plugins::StreamRound;
  auto endpoint = co_await ctx.api->get_ws_endpoint();
  if (!endpoint) co_return StreamRound::failed_setup(endpoint.error().to_string());
  seconds initial = kDefaultPing;
  if (endpoint->client_config && endpoint->client_config->ping_interval)
    initial = seconds(static_cast<seconds::rep>(
        std::min<std::uint64_t>(*endpoint->client_config->ping_interval, 365ull * 24 * 3600)));
  const std::int32_t service_id = extract_service_id(endpoint->url);
  log::debug(kTarget, "Connecting to Lark WebSocket",
             {{"url", masked_url(endpoint->url)}, {"service_id", service_id}, {"initial_ping_secs", initial.count()}});
  auto listened = co_await connect_and_listen(ctx, endpoint->url, service_id, initial);
  if (!listened) co_return StreamRound::failed_connection(listened.error().to_string());
  co_return StreamRound{*listened ? StreamRound::End::closed_by_server : StreamRound::End::stopped, {}};
}

}  // namespace

net::awaitable<void> ws_loop(LarkLoopContext ctx) {
  auto shared = std::make_shared<LarkLoopContext>(std::move(ctx));
  plugins::ReconnectLoop loop;
  loop.target = kTarget;
  loop.platform = "Lark";
  loop.setup_failed = "Lark WS endpoint fetch failed";
  loop.server_closed = "Lark event stream closed by the server";
  loop.over = [shared] { return stopping(*shared->shutdown); };
  loop.round = [shared]() { return lark_stream_round(*shared); };
  loop.wait = [shared](seconds wait) -> net::awaitable<bool> {
    if (shared->backoff_wait) co_return co_await shared->backoff_wait(wait, *shared->shutdown);
    co_return co_await default_backoff(wait, *shared->shutdown);
  };
  loop.live = shared->live;
  co_await plugins::reconnect_loop(std::move(loop));
}

// ---- the plugin

net::awaitable<ChannelResult<>> LarkPlugin::initialize(PluginConfig config, PluginCallbacks callbacks) {
  live_->status = PluginStatus::Initializing;
  const auto& creds = config.credentials;
  if (!creds.app_id || creds.app_id->empty())
    co_return fail(ChannelError(ChannelError::Kind::InvalidConfig, "Missing Lark app_id"), "Missing Lark app_id");
  if (!creds.app_secret || creds.app_secret->empty())
    co_return fail(ChannelError(ChannelError::Kind::InvalidConfig, "Missing Lark app_secret"),
                   "Missing Lark app_secret");
  hc::ClientSettings settings;
  settings.timeout = std::chrono::seconds(30);
  auto api = std::make_shared<LarkApi>(hc::AsyncHttpClient(settings), *creds.app_id, *creds.app_secret);
  auto token = co_await api->get_token();
  if (!token) co_return fail(token.error(), "Credential validation failed: " + token.error().to_string());
  auto bot = co_await api->get_bot_info(*token);
  if (!bot) co_return fail(bot.error(), "Credential validation failed: " + bot.error().to_string());
  bot_info_ = BotInfo{bot->open_id, bot->app_name, std::nullopt};
  log::info(kTarget, "Lark bot initialized", {{"bot_name", bot->app_name}, {"bot_id", bot->open_id}});
  // The tasks of an earlier start belong to the credentials being replaced;
  // a failed check above leaves them running, so a working bot stays up.
  end_tasks();
  api_ = std::move(api);
  // Its updates are kept under keys that name the bot: another bot of the
  // platform (a new token) has update ids of its own.
  if (callbacks.journal) callbacks.journal = callbacks.journal->for_bot(PluginType::Lark, *creds.app_id);
  callbacks_ = std::move(callbacks);
  live_->status = PluginStatus::Ready;
  co_return ChannelResult<>{};
}

net::awaitable<ChannelResult<>> LarkPlugin::start() {
  live_->status = PluginStatus::Starting;
  if (!callbacks_ || !api_) {
    live_->status = PluginStatus::Error;
    co_return std::unexpected(connection("Plugin not initialized"));
  }
  PluginCallbacks callbacks = std::move(*callbacks_);
  callbacks_.reset();
  end_tasks();
  shutdown_ = std::make_shared<ShutdownSignal>();
  LarkLoopContext ctx{api_,  callbacks.message_tx, callbacks.confirm_tx, events_,
                      shutdown_, live_,              backoff_wait_,       callbacks.journal};
  const auto executor = co_await net::this_coro::executor;
  plugins::spawn_reporting(executor, ws_loop(std::move(ctx)), ws_done_, kTarget, "event stream");
  plugins::spawn_reporting(executor, cleanup_loop(events_, shutdown_), cleanup_done_, kTarget, "clean-up");
  live_->status = PluginStatus::Running;
  log::info(kTarget, "Lark plugin started");
  co_return ChannelResult<>{};
}

net::awaitable<ChannelResult<>> LarkPlugin::stop() {
  live_->status = PluginStatus::Stopping;
  end_tasks();
  co_await plugins::wait_done(ws_done_, std::chrono::seconds(5));
  co_await plugins::wait_done(cleanup_done_, std::chrono::seconds(2));
  api_.reset();
  live_->status = PluginStatus::Stopped;
  log::info(kTarget, "Lark plugin stopped");
  co_return ChannelResult<>{};
}

net::awaitable<ChannelResult<std::string>> LarkPlugin::send_message(std::string chat_id,
                                                                    UnifiedOutgoingMessage message) {
  auto api = api_;
  if (!api) co_return std::unexpected(ChannelError(ChannelError::Kind::PlatformApi, "Plugin not initialized"));
  auto card = build_interactive_card(truncate_message(message.text.value_or("")), message.buttons);
  auto token = co_await api->get_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return co_await api->send_card(std::move(*token), std::move(chat_id), std::move(card));
}

net::awaitable<ChannelResult<>> LarkPlugin::edit_message(std::string, std::string message_id,
                                                         UnifiedOutgoingMessage message) {
  auto api = api_;
  if (!api) co_return std::unexpected(ChannelError(ChannelError::Kind::PlatformApi, "Plugin not initialized"));
  auto card = build_interactive_card(truncate_message(message.text.value_or("")), message.buttons);
  auto token = co_await api->get_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return co_await api->update_card(std::move(*token), std::move(message_id), std::move(card));
}

}  // namespace kalvex::channel::lark
