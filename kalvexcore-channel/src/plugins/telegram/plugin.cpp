#include "kalvexcore-channel/plugins/telegram/plugin.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdlib>

#include "../task_support.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::channel::telegram {

namespace {
namespace net = boost::asio;
namespace hc = kalvexcore_runtime::http_client;
using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::seconds;

constexpr std::string_view kTelegramLog = "kalvexcore_channel::plugins::telegram::plugin";
constexpr std::size_t kTelegramBodyLimit = 32u * 1024 * 1024;
constexpr int kPollSeconds = 25;

ChannelError tg_error(ChannelError::Kind kind, std::string text) { return ChannelError(kind, std::move(text)); }

constexpr auto kPlatform = ChannelError::Kind::PlatformApi;
constexpr auto kSend = ChannelError::Kind::MessageSendFailed;

// A send or edit the platform refused, with the wait it asked for under its
// flood control.
template <class T>
ChannelError tg_refusal(const TgResponse<T>& reply, std::string text) {
  ChannelError error = tg_error(kSend, std::move(text) + reply.description.value_or(""));
  if (reply.parameters && reply.parameters->retry_after && *reply.parameters->retry_after > 0)
    return std::move(error).with_retry_after(std::chrono::seconds(*reply.parameters->retry_after));
  return error;
}

std::string display_name(const TgUser& user) {
  if (user.last_name && !user.last_name->empty()) return user.first_name + " " + *user.last_name;
  return user.first_name;
}

std::optional<std::string> mode_text(const std::optional<ParseMode>& mode) {
  if (!mode) return std::nullopt;
  return std::string(to_string(*mode));
}

std::optional<ReplyMarkup> inline_markup(const std::optional<ButtonRows>& rows) {
  if (!rows || rows->empty()) return std::nullopt;
  std::vector<std::vector<InlineKeyboardButton>> keyboard;
  for (const auto& row : *rows) {
    auto& out = keyboard.emplace_back();
    for (const auto& b : row) out.push_back(InlineKeyboardButton{b.label, format_callback_data(b), std::nullopt});
  }
  ReplyMarkup markup;
  markup.inline_keyboard = std::move(keyboard);
  return markup;
}

std::optional<ReplyMarkup> keyboard_markup(const std::optional<ButtonRows>& rows) {
  if (!rows || rows->empty()) return std::nullopt;
  std::vector<std::vector<KeyboardButton>> keyboard;
  for (const auto& row : *rows) {
    auto& out = keyboard.emplace_back();
    for (const auto& b : row) out.push_back(KeyboardButton{b.label});
  }
  ReplyMarkup markup;
  markup.keyboard = std::move(keyboard);
  markup.resize_keyboard = true;
  return markup;
}

net::awaitable<bool> handle_message(const TelegramLoopContext& ctx, std::string key, TgMessage m) {
  if (!m.from) co_return true;
  UnifiedIncomingMessage out;
  out.id = std::to_string(m.message_id);
  out.chat_id = std::to_string(m.chat.id);
  out.user = UnifiedUser{std::to_string(m.from->id), display_name(*m.from), m.from->username};
  out.content = extract_content(m);
  if (m.reply_to_message.message) out.reply_to_id = std::to_string(m.reply_to_message.message->message_id);
  out.timestamp = m.date;
  out.platform = PluginType::Telegram;
  co_return co_await plugins::hand_on(ctx.message_tx, ctx.journal, std::move(key), std::move(out), *ctx.shutdown);
}

net::awaitable<bool> handle_callback_query(const TelegramLoopContext& ctx, std::string key, TgCallbackQuery q) {
  const std::string data = q.data.value_or("");
  auto parsed = parse_callback_data(data);
  UnifiedIncomingMessage out;
  out.id = q.id;
  out.chat_id = std::to_string(q.message ? q.message->chat.id : q.from.id);
  out.user = UnifiedUser{std::to_string(q.from.id), display_name(q.from), q.from.username};
  out.content.text = data;
  out.content.content_type = MessageContentType::Callback;
  if (parsed) {
    UnifiedAction action;
    action.name = parsed->action;
    action.params = parsed->params;
    action.category = parsed->category;
    action.context.user_id = std::to_string(q.from.id);
    action.context.chat_id = out.chat_id;
    if (q.message) action.context.message_id = std::to_string(q.message->message_id);
    action.context.platform = PluginType::Telegram;
    out.action = std::move(action);
  }
  out.timestamp = plugins::unix_seconds();
  out.platform = PluginType::Telegram;
  if (ctx.journal) {
    // Kept first: a press the platform sends again is neither forwarded nor
    // answered twice.
    auto kept = co_await ctx.journal->keep(out, std::move(key));
    if (!kept) {
      log::error(kTelegramLog, "failed to keep a Telegram update, not confirming it",
                 {{"error", kept.error().to_string()}});
      co_return false;
    }
    if (!*kept) co_return true;
  }
  if (parsed && parsed->action == "system.confirm" && parsed->params) {
    auto param = [&](const char* name) {
      auto it = parsed->params->find(name);
      return it == parsed->params->end() ? std::string() : it->second;
    };
    ConfirmPair pair{param("callId"), param("value")};
    if (!pair.first.empty()) co_await plugins::deliver(ctx.confirm_tx, std::move(pair), *ctx.shutdown);
  }
  co_await plugins::deliver(ctx.message_tx, std::move(out), *ctx.shutdown);
  (void)co_await ctx.api->answer_callback_query(q.id);
  co_return true;
}

}  // namespace

std::string telegram_base_url() {
  if (const char* v = std::getenv("KALVEX_TELEGRAM_BASE_URL"); v && *v) {
    std::string base(v);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  return "https://api.telegram.org";
}

TelegramApi::TelegramApi(hc::AsyncHttpClient client, std::string token, std::string base)
    : client_(std::move(client)), method_base_(std::move(base) + "/bot" + std::move(token)) {}

net::awaitable<std::expected<std::string, TelegramApi::CallError>> TelegramApi::call(std::string method,
                                                                                      std::string name,
                                                                                      std::string query,
                                                                                      std::string body) {
  hc::Request request;
  request.method = std::move(method);
  request.url = method_base_ + "/" + name + query;
  if (request.method != "GET") request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  // The client's texts name no path, so the token never reaches an error.
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(CallError{false, std::move(response.error().text)});
  auto text = co_await response->read_to_end(kTelegramBodyLimit);
  if (!text) co_return std::unexpected(CallError{true, std::move(text.error().text)});
  co_return std::move(*text);
}

net::awaitable<ChannelResult<TgUser>> TelegramApi::get_me() {
  auto body = co_await call("GET", "getMe", "", "");
  if (!body) co_return std::unexpected(tg_error(kPlatform, (body.error().body ? "getMe parse failed: " : "getMe request failed: ") + body.error().text));
  auto reply = read_reply<TgResponse<TgUser>>(*body);
  if (!reply) co_return std::unexpected(tg_error(kPlatform, "getMe parse failed: " + reply.error().to_string()));
  if (!reply->ok)
    co_return std::unexpected(tg_error(ChannelError::Kind::ConnectionFailed,
                                       "Telegram getMe failed: " + reply->description.value_or("")));
  if (!reply->result) co_return std::unexpected(tg_error(kPlatform, "getMe returned no result"));
  co_return std::move(*reply->result);
}

net::awaitable<ChannelResult<std::vector<PolledUpdate>>> TelegramApi::get_updates(std::optional<std::int64_t> offset,
                                                                                   int timeout_secs) {
  hc::Request request;
  request.method = "GET";
  request.url = method_base_ + "/getUpdates?timeout=" + std::to_string(timeout_secs);
  if (offset) request.url += "&offset=" + std::to_string(*offset);
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(tg_error(kPlatform, "getUpdates request failed: " + response.error().text));
  // Read as it arrives, update by update: one that cannot be read (or is
  // too large to hold) is skipped by the loop, not a reason to refuse the
  // others, which would then block the bot for good.
  UpdatesReader reader(kTelegramBodyLimit);
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return std::unexpected(tg_error(kPlatform, "getUpdates parse failed: " + chunk.error().text));
    if (!*chunk) break;
    reader.feed(**chunk);
  }
  auto reply = reader.finish();
  if (!reply) co_return std::unexpected(tg_error(kPlatform, "getUpdates parse failed: " + reply.error()));
  if (!reply->ok) {
    const std::string description = reply->description.value_or("");
    log::warn(kTelegramLog, "Telegram getUpdates error: " + description);
    co_return std::unexpected(tg_error(kPlatform, "getUpdates failed: " + description));
  }
  co_return std::move(reply->updates);
}

net::awaitable<ChannelResult<>> TelegramApi::answer_callback_query(std::string id) {
  const AnswerCallbackQueryRequest request{std::move(id), std::nullopt, std::nullopt};
  auto body = co_await call("POST", "answerCallbackQuery", "", to_json_text(request));
  if (!body)
    co_return std::unexpected(tg_error(kPlatform, (body.error().body ? "answerCallbackQuery parse failed: "
                                                                     : "answerCallbackQuery request failed: ") +
                                                      body.error().text));
  auto reply = read_reply<TgResponse<bool>>(*body);
  if (!reply)
    co_return std::unexpected(tg_error(kPlatform, "answerCallbackQuery parse failed: " + reply.error().to_string()));
  if (!reply->ok) log::warn(kTelegramLog, "answerCallbackQuery error: " + reply->description.value_or(""));
  co_return ChannelResult<>{};
}

net::awaitable<ChannelResult<TgMessage>> TelegramApi::send_message(SendMessageRequest request) {
  log::debug(kTelegramLog, "Sending Telegram message", {{"chat_id", request.chat_id}});
  auto body = co_await call("POST", "sendMessage", "", to_json_text(request));
  if (!body)
    co_return std::unexpected(tg_error(
        kSend, (body.error().body ? "sendMessage parse failed: " : "sendMessage request failed: ") + body.error().text));
  auto reply = read_reply<TgResponse<TgMessage>>(*body);
  if (!reply) co_return std::unexpected(tg_error(kSend, "sendMessage parse failed: " + reply.error().to_string()));
  if (!reply->ok) co_return std::unexpected(tg_refusal(*reply, "sendMessage failed: "));
  if (!reply->result) co_return std::unexpected(tg_error(kSend, "sendMessage returned no result"));
  co_return std::move(*reply->result);
}

net::awaitable<ChannelResult<>> TelegramApi::edit_message_text(EditMessageTextRequest request) {
  log::debug(kTelegramLog, "Editing Telegram message",
             {{"chat_id", request.chat_id}, {"message_id", request.message_id}});
  auto body = co_await call("POST", "editMessageText", "", to_json_text(request));
  if (!body)
    co_return std::unexpected(tg_error(kSend, (body.error().body ? "editMessageText parse failed: "
                                                                 : "editMessageText request failed: ") +
                                                  body.error().text));
  auto reply = read_reply<TgResponse<TgMessage>>(*body);
  if (!reply) co_return std::unexpected(tg_error(kSend, "editMessageText parse failed: " + reply.error().to_string()));
  if (!reply->ok) co_return std::unexpected(tg_refusal(*reply, "editMessageText failed: "));
  co_return ChannelResult<>{};
}

net::awaitable<bool> handle_update(const TelegramLoopContext& ctx, TgUpdate update) {
  std::string key = std::to_string(update.update_id);
  if (update.callback_query) co_return co_await handle_callback_query(ctx, std::move(key), std::move(*update.callback_query));
  if (update.message) co_return co_await handle_message(ctx, std::move(key), std::move(*update.message));
  co_return true;
}

namespace {

// The poll loop's own state, kept across its rounds.
struct TelegramPoll {
  TelegramLoopContext ctx;
  std::optional<std::int64_t> offset;
  // Polls in a row that brought updates and moved the offset past none (an
  // update whose id cannot be read, nothing after it): the platform offers it
  // again at once, so the next poll waits, longer each time.
  int stuck = 0;
};

// The wait before a poll after `stuck` such polls: 1, 2, 4 ... 60 s.
std::chrono::seconds stuck_wait(int stuck) { return std::chrono::seconds(std::min(60, 1 << std::min(stuck - 1, 6))); }

// Polls until a poll fails or a stop comes. The first poll of a round failing
// counts on from the failures before; a failure after a good poll counts as
// the first.
net::awaitable<plugins::StreamRound> telegram_poll_round(TelegramPoll& poll) {
  const TelegramLoopContext& ctx = poll.ctx;
  for (bool polled = false;; polled = true) {
    if (plugins::stopping(*ctx.shutdown)) {
      log::debug(kTelegramLog, "Telegram poll loop received shutdown signal");
      co_return plugins::StreamRound{};
    }
    auto polling = ctx.api->get_updates(poll.offset, kPollSeconds);
    auto stop = ctx.shutdown->async_wait();
    auto process_stop = process_shutdown().async_wait();
    auto race = std::move(polling) || std::move(stop) || std::move(process_stop);
    auto got = co_await serialized(std::move(race));
    if (got.index() != 0) {
      log::debug(kTelegramLog, "Telegram poll loop received shutdown signal");
      co_return plugins::StreamRound{};
    }
    auto updates = std::move(std::get<0>(got));
    if (!updates) {
      std::string error = updates.error().to_string();
      co_return polled ? plugins::StreamRound::failed_connection(std::move(error))
                       : plugins::StreamRound::failed_setup(std::move(error));
    }
    const auto offset_before = poll.offset;
    for (auto& polled : *updates) {
      const auto past = [&](std::int64_t id) { poll.offset = std::max(poll.offset.value_or(id + 1), id + 1); };
      if (!polled.update) {
        // Said once while the same update keeps coming back.
        log::write(poll.stuck == 0 ? log::Level::warn : log::Level::debug, kTelegramLog,
                   "Skipping a Telegram update that cannot be read",
                   {{"update_id", polled.update_id ? json(*polled.update_id) : json(nullptr)},
                    {"error", polled.update.error()}});
        if (polled.update_id) past(*polled.update_id);
        continue;
      }
      // Confirmed (by the offset of the next poll) only once kept or
      // queued: one that could not be kept comes again after the back-off.
      const std::int64_t id = polled.update->update_id;
      if (!co_await handle_update(ctx, std::move(*polled.update)))
        co_return plugins::StreamRound::failed_connection("Telegram update " + std::to_string(id) + " could not be kept");
      past(id);
    }
    if (updates->empty() || poll.offset != offset_before) {
      poll.stuck = 0;
      continue;
    }
    const auto wait = stuck_wait(++poll.stuck);
    const bool waited = ctx.backoff_wait ? co_await ctx.backoff_wait(wait)
                                         : co_await plugins::sleep_unless_stopped(wait, *ctx.shutdown);
    if (!waited) co_return plugins::StreamRound{};
  }
}

}  // namespace

net::awaitable<void> poll_loop(TelegramLoopContext ctx) {
  auto poll = std::make_shared<TelegramPoll>(TelegramPoll{std::move(ctx), std::nullopt});
  plugins::ReconnectLoop loop;
  loop.target = kTelegramLog;
  loop.platform = "Telegram";
  loop.loop_name = "poll loop";
  loop.setup_failed = "Telegram poll error";
  loop.round_failed = "Telegram poll error";
  loop.gave_up_line = "Telegram max reconnect attempts reached, stopping poll loop";
  loop.wait_stopped = "Telegram poll loop shutdown during backoff";
  loop.over = [poll] { return plugins::stopping(*poll->ctx.shutdown); };
  loop.round = [poll]() { return telegram_poll_round(*poll); };
  loop.wait = [poll](seconds wait) -> net::awaitable<bool> {
    if (poll->ctx.backoff_wait) co_return co_await poll->ctx.backoff_wait(wait);
    co_return co_await plugins::sleep_unless_stopped(wait, *poll->ctx.shutdown);
  };
  loop.live = poll->ctx.live;
  co_await plugins::reconnect_loop(std::move(loop));
}

// ---- the plugin

net::awaitable<ChannelResult<>> TelegramPlugin::initialize(PluginConfig config, PluginCallbacks callbacks) {
  live_->status = PluginStatus::Initializing;
  const auto& token = config.credentials.token;
  if (!token || token->empty())
    co_return fail(tg_error(ChannelError::Kind::InvalidConfig, "Missing Telegram bot token"),
                   "Missing Telegram bot token");
  hc::ClientSettings settings;
  settings.timeout = seconds(35);
  auto api = std::make_shared<TelegramApi>(hc::AsyncHttpClient(settings), *token);
  auto me = co_await api->get_me();
  if (!me) co_return fail(me.error(), "Token validation failed: " + me.error().to_string());
  bot_info_ = BotInfo{std::to_string(me->id), me->first_name, me->username};
  log::info(kTelegramLog, "Telegram bot initialized",
            {{"bot_id", std::to_string(me->id)}, {"bot_username", me->username ? json(*me->username) : json(nullptr)}});
  end_tasks();
  api_ = std::move(api);
  // Its updates are kept under keys that name the bot: another bot of the
  // platform (a new token) has update ids of its own.
  if (callbacks.journal) callbacks.journal = callbacks.journal->for_bot(PluginType::Telegram, std::to_string(me->id));
  callbacks_ = std::move(callbacks);
  live_->status = PluginStatus::Ready;
  co_return ChannelResult<>{};
}

net::awaitable<ChannelResult<>> TelegramPlugin::start() {
  live_->status = PluginStatus::Starting;
  if (shutdown_) {
    live_->status = PluginStatus::Running;
    co_return ChannelResult<>{};
  }
  if (!api_) co_return std::unexpected(tg_error(kPlatform, "Telegram plugin not initialized"));
  if (!callbacks_) co_return std::unexpected(tg_error(kPlatform, "Telegram callbacks not initialized"));
  shutdown_ = std::make_shared<ShutdownSignal>();
  TelegramLoopContext ctx{api_,  callbacks_->message_tx, callbacks_->confirm_tx, shutdown_,
                          live_, backoff_wait_,          callbacks_->journal};
  const auto executor = co_await net::this_coro::executor;
  plugins::spawn_reporting(executor, poll_loop(std::move(ctx)), poll_done_, kTelegramLog, "poll");
  live_->status = PluginStatus::Running;
  log::info(kTelegramLog, "Telegram plugin started");
  co_return ChannelResult<>{};
}

net::awaitable<ChannelResult<>> TelegramPlugin::stop() {
  live_->status = PluginStatus::Stopping;
  end_tasks();
  co_await plugins::wait_done(poll_done_, seconds(5));
  api_.reset();
  callbacks_.reset();
  live_->status = PluginStatus::Stopped;
  log::info(kTelegramLog, "Telegram plugin stopped");
  co_return ChannelResult<>{};
}

net::awaitable<ChannelResult<std::string>> TelegramPlugin::send_message(std::string chat_id,
                                                                        UnifiedOutgoingMessage message) {
  auto api = api_;
  if (!api) co_return std::unexpected(tg_error(kPlatform, "Plugin not initialized"));
  auto chat = parse_decimal_id(chat_id);
  if (!chat) co_return std::unexpected(tg_error(ChannelError::Kind::InvalidConfig, "Invalid chat_id: " + chat_id));
  SendMessageRequest request;
  request.chat_id = *chat;
  request.text = truncate_message(message.text.value_or(""));
  request.parse_mode = mode_text(message.parse_mode);
  request.reply_markup = inline_markup(message.buttons);
  if (!request.reply_markup) request.reply_markup = keyboard_markup(message.keyboard);
  if (message.reply_to_id) request.reply_to_message_id = parse_decimal_id(*message.reply_to_id);
  request.disable_notification = message.silent;
  auto sent = co_await api->send_message(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::to_string(sent->message_id);
}

net::awaitable<ChannelResult<>> TelegramPlugin::edit_message(std::string chat_id, std::string message_id,
                                                             UnifiedOutgoingMessage message) {
  auto api = api_;
  if (!api) co_return std::unexpected(tg_error(kPlatform, "Plugin not initialized"));
  auto chat = parse_decimal_id(chat_id);
  if (!chat) co_return std::unexpected(tg_error(ChannelError::Kind::InvalidConfig, "Invalid chat_id: " + chat_id));
  auto id = parse_decimal_id(message_id);
  if (!id) co_return std::unexpected(tg_error(ChannelError::Kind::InvalidConfig, "Invalid message_id: " + message_id));
  EditMessageTextRequest request;
  request.chat_id = *chat;
  request.message_id = *id;
  request.text = truncate_message(message.text.value_or(""));
  request.parse_mode = mode_text(message.parse_mode);
  request.reply_markup = inline_markup(message.buttons);
  co_return co_await api->edit_message_text(std::move(request));
}

}  // namespace kalvex::channel::telegram
