#include "kalvexcore-channel/plugins/weixin/plugin.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "../task_support.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex::channel::weixin {

namespace {
namespace net = boost::asio;
namespace hc = kalvexcore_runtime::http_client;
using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::seconds;

constexpr std::string_view kWeixinLog = "kalvexcore_channel::plugins::weixin::plugin";
constexpr seconds kRetryWait{2};
constexpr seconds kBackoffWait{30};
constexpr std::uint32_t kRetriesBeforeBackoff = 2;

// A stop is the plugin's signal, the process's, or nobody left to read what
// the task would deliver (a discarded instance's queue).
bool weixin_poll_over(const WeixinLoopContext& ctx) {
  return plugins::stopping(*ctx.shutdown) || ctx.message_tx.is_closed();
}

net::awaitable<bool> weixin_failure_wait(const WeixinLoopContext& ctx, seconds wait) {
  if (ctx.wait) co_return co_await ctx.wait(wait);
  co_return co_await plugins::sleep_unless_stopped(wait, *ctx.shutdown);
}
}  // namespace

std::string short_user_name(std::string_view user_id) {
  constexpr std::size_t kNameBytes = 6;
  if (user_id.size() <= kNameBytes) return std::string(user_id);
  std::size_t from = user_id.size() - kNameBytes;
  while (from < user_id.size() && (static_cast<unsigned char>(user_id[from]) & 0xC0) == 0x80) ++from;
  return std::string(user_id.substr(from));
}

UnifiedMessageContent extract_content(const std::vector<WeixinRawItem>& items) {
  std::string joined;
  auto keep = [&](const std::optional<std::string>& text) {
    if (!text) return;
    const std::string_view trimmed = text::trim(*text);
    if (trimmed.empty()) return;
    if (!joined.empty()) joined += "\n\n";
    joined += trimmed;
  };
  for (const auto& item : items) {
    if (item.type == 1 && item.text_item) keep(item.text_item->text);
    if (item.type == 3 && item.voice_item) keep(item.voice_item->text);
  }
  UnifiedMessageContent out;
  out.content_type = joined.starts_with('/') ? MessageContentType::Command : MessageContentType::Text;
  out.text = std::move(joined);
  return out;
}

net::awaitable<bool> handle_message(const WeixinLoopContext& ctx, WeixinRawMessage m) {
  if (!m.from_user_id || m.from_user_id->empty()) co_return true;
  const std::string& user = *m.from_user_id;
  // Before the content is looked at: a message without text still renews it.
  if (m.context_token && !m.context_token->empty()) ctx.context_tokens->insert_or_assign(user, *m.context_token);
  auto content = extract_content(m.item_list.value_or(std::vector<WeixinRawItem>{}));
  if (content.text.empty()) co_return true;
  UnifiedIncomingMessage out;
  out.id = m.msg_id.value_or("");
  out.chat_id = user;
  out.user = UnifiedUser{user, short_user_name(user), std::nullopt};
  out.content = std::move(content);
  out.timestamp = plugins::unix_seconds();
  out.platform = PluginType::Weixin;
  // A reply handed on after a restart, when the plugin holds no token for
  // the user, takes the one the message came with.
  if (m.context_token && !m.context_token->empty()) out.context_token = m.context_token;
  if (ctx.journal && !out.id.empty()) {
    const std::string key = out.id;
    auto kept = co_await ctx.journal->keep(out, key);
    if (!kept) {
      log::error(kWeixinLog, "failed to keep a WeChat message, not moving the cursor past it",
                 {{"error", kept.error().to_string()}});
      co_return false;
    }
    if (!*kept) co_return true;  // sent again: handled, or kept for the next start
  }
  // A reply that came is handed on even when a stop follows it; only a wait
  // for room gives way to the stop.
  auto now = ctx.message_tx.try_send(std::move(out));
  if (!now && now.error().code == ChannelErrc::full)
    (void)co_await plugins::deliver(ctx.message_tx, std::move(now.error().value), *ctx.shutdown);
  co_return true;
}

net::awaitable<void> poll_loop(WeixinLoopContext ctx) {
  std::string cursor;
  std::uint32_t consecutive_failures = 0;
  for (;;) {
    if (weixin_poll_over(ctx)) {
      log::debug(kWeixinLog, "WeChat poll loop received shutdown signal");
      break;
    }
    // A stop ends the poll in flight: a replaced or stopped account never
    // polls beside its successor, and the process never waits out 45 s.
    auto polling = ctx.api->get_updates(cursor);
    auto stop = ctx.shutdown->async_wait();
    auto process_stop = process_shutdown().async_wait();
    auto reader_gone = ctx.message_tx.async_wait_closed();
    auto race = std::move(polling) || std::move(stop) || std::move(process_stop) || std::move(reader_gone);
    auto got = co_await serialized(std::move(race));
    if (got.index() != 0) {
      log::debug(kWeixinLog, "WeChat poll loop received shutdown signal");
      break;
    }
    auto reply = std::move(std::get<0>(got));
    if (!reply) {
      ++consecutive_failures;
      log::warn(kWeixinLog, "WeChat poll error",
                {{"error", reply.error().to_string()}, {"consecutive_failures", consecutive_failures}});
    } else if (reply->ret.value_or(0) != 0 || reply->errcode.value_or(0) != 0) {
      ++consecutive_failures;
      log::warn(kWeixinLog, "WeChat getupdates API error",
                {{"ret", reply->ret ? json(*reply->ret) : json(nullptr)},
                 {"errcode", reply->errcode ? json(*reply->errcode) : json(nullptr)},
                 {"consecutive_failures", consecutive_failures}});
    } else {
      // The new cursor confirms the messages before it: it is taken only
      // once each of them is kept (or queued).
      bool kept = true;
      if (reply->msgs)
        for (auto& m : *reply->msgs)
          if (!(kept = co_await handle_message(ctx, std::move(m)))) break;
      if (kept) {
        consecutive_failures = 0;
        if (reply->get_updates_buf) cursor = std::move(*reply->get_updates_buf);
        continue;
      }
      ++consecutive_failures;
    }
    const bool backoff = consecutive_failures > kRetriesBeforeBackoff;
    if (backoff) consecutive_failures = 0;
    const bool waited = co_await weixin_failure_wait(ctx, backoff ? kBackoffWait : kRetryWait);
    if (!waited) {
      log::debug(kWeixinLog, backoff ? "WeChat poll loop shutdown during backoff" : "WeChat poll loop shutdown during retry");
      break;
    }
  }
  log::debug(kWeixinLog, "WeChat poll loop exited");
}

// ---- the plugin

net::awaitable<ChannelResult<>> WeixinPlugin::initialize(PluginConfig config, PluginCallbacks callbacks) {
  live_->status = PluginStatus::Initializing;
  const auto& c = config.credentials;
  auto refuse = [&](const std::string& text) {
    return fail(ChannelError(ChannelError::Kind::InvalidConfig, text), text);
  };
  if (!c.bot_token || c.bot_token->empty()) co_return refuse("Missing WeChat bot_token");
  if (!c.account_id || c.account_id->empty()) co_return refuse("Missing WeChat account_id");
  std::string base = weixin_default_base_url();
  if (auto it = c.extra.find("baseUrl"); it != c.extra.end() && it->second.is_string())
    base = it->second.get<std::string>();
  hc::ClientSettings settings;
  settings.timeout = seconds(45);
  auto api = std::make_shared<const WeixinApi>(hc::AsyncHttpClient(settings), std::move(base), *c.bot_token);
  bot_info_ = BotInfo{*c.account_id, "WeChat Bot (" + *c.account_id + ")", std::nullopt};
  log::info(kWeixinLog, "WeChat bot initialized", {{"account_id", *c.account_id}});
  // The earlier poll stops now, not at its next failure.
  end_tasks();
  api_ = api;
  shutdown_ = std::make_shared<ShutdownSignal>();
  // Its updates are kept under keys that name the bot: another bot of the
  // platform (a new token) has update ids of its own.
  if (callbacks.journal) callbacks.journal = callbacks.journal->for_bot(PluginType::Weixin, *c.account_id);
  WeixinLoopContext ctx{std::move(api),  std::move(callbacks.message_tx), shutdown_,
                        context_tokens_, backoff_wait_,                   std::move(callbacks.journal)};
  const auto executor = co_await net::this_coro::executor;
  plugins::spawn_reporting(executor, poll_loop(std::move(ctx)), poll_done_, kWeixinLog, "poll");
  live_->status = PluginStatus::Ready;
  co_return ChannelResult<>{};
}

net::awaitable<ChannelResult<>> WeixinPlugin::start() {
  live_->status = PluginStatus::Running;
  log::info(kWeixinLog, "WeChat plugin started");
  co_return ChannelResult<>{};
}

net::awaitable<ChannelResult<>> WeixinPlugin::stop() {
  live_->status = PluginStatus::Stopping;
  end_tasks();
  co_await plugins::wait_done(poll_done_, seconds(5));
  api_.reset();
  context_tokens_->clear();
  live_->status = PluginStatus::Stopped;
  log::info(kWeixinLog, "WeChat plugin stopped");
  co_return ChannelResult<>{};
}

void WeixinPlugin::resume_reply_context(const UnifiedIncomingMessage& message) {
  if (!message.context_token || message.context_token->empty()) return;
  context_tokens_->write(message.chat_id, [&](auto& map) { map.try_emplace(message.chat_id, *message.context_token); });
}

net::awaitable<ChannelResult<std::string>> WeixinPlugin::send_message(std::string chat_id,
                                                                      UnifiedOutgoingMessage message) {
  auto api = api_;
  if (!api) co_return std::unexpected(ChannelError(ChannelError::Kind::PlatformApi, "Plugin not initialized"));
  auto token = context_tokens_->read(
      chat_id, [](const std::string* v) { return v ? std::optional<std::string>(*v) : std::optional<std::string>(); });
  auto sent = co_await api->send_message(chat_id, message.text.value_or(""), std::move(token));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::string();
}

// The platform cannot change a sent message: the new state goes as a new one.
net::awaitable<ChannelResult<>> WeixinPlugin::edit_message(std::string chat_id, std::string,
                                                           UnifiedOutgoingMessage message) {
  auto sent = co_await send_message(std::move(chat_id), std::move(message));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return ChannelResult<>{};
}

}  // namespace kalvex::channel::weixin
