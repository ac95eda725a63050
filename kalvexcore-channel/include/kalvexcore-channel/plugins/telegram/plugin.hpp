#pragma once
// The Telegram plugin: long polling of the Bot API by a task of its own,
// answers sent and edited in place.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-channel/plugin.hpp"
#include "kalvexcore-channel/plugins/plugin_base.hpp"
#include "kalvexcore-channel/plugins/telegram/types.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-runtime/async_http.hpp"

namespace kalvex::channel::telegram {

// KALVEX_TELEGRAM_BASE_URL (tests) or the public address.
std::string telegram_base_url();

// Every URL holds the bot token: error texts and logs name methods only.
class TelegramApi {
 public:
  TelegramApi(kalvexcore_runtime::http_client::AsyncHttpClient client, std::string token,
              std::string base = telegram_base_url());

  boost::asio::awaitable<ChannelResult<TgUser>> get_me();
  // Each member of the result read on its own: an unreadable one comes back
  // as such, in its place.
  boost::asio::awaitable<ChannelResult<std::vector<PolledUpdate>>> get_updates(std::optional<std::int64_t> offset,
                                                                               int timeout_secs);
  boost::asio::awaitable<ChannelResult<>> answer_callback_query(std::string id);
  boost::asio::awaitable<ChannelResult<TgMessage>> send_message(SendMessageRequest request);
  boost::asio::awaitable<ChannelResult<>> edit_message_text(EditMessageTextRequest request);

 private:
  struct CallError {
    bool body = false;
    std::string text;
  };
  boost::asio::awaitable<std::expected<std::string, CallError>> call(std::string method, std::string name,
                                                                     std::string query, std::string body);
  kalvexcore_runtime::http_client::AsyncHttpClient client_;
  std::string method_base_;  // base + "/bot" + token
};

using BackoffWait = std::function<boost::asio::awaitable<bool>(std::chrono::seconds)>;

struct TelegramLoopContext {
  std::shared_ptr<TelegramApi> api;
  channel::MessageSender message_tx;
  channel::ConfirmSender confirm_tx;
  std::shared_ptr<ShutdownSignal> shutdown;
  std::shared_ptr<PluginLiveState> live;
  BackoffWait backoff_wait;  // empty: a timer raced with the shutdown
  std::shared_ptr<InboundJournal> journal = nullptr;  // updates kept before they are confirmed
};

// getUpdates with timeout 25 and the next offset until the shutdown or the
// tenth failure in a row (waits 2, 4, 8, 16, then 30 s), which leaves the
// plugin in "error". A poll in flight is abandoned at the shutdown: the
// updates it would have brought come again, as no later offset confirmed them.
boost::asio::awaitable<void> poll_loop(TelegramLoopContext ctx);
// False when the update could be neither kept nor queued: it must not be
// confirmed.
boost::asio::awaitable<bool> handle_update(const TelegramLoopContext& ctx, TgUpdate update);

class TelegramPlugin final : public plugins::PluginBase<BackoffWait> {
 public:
  TelegramPlugin() : PluginBase(PluginType::Telegram) {}

  boost::asio::awaitable<ChannelResult<>> initialize(PluginConfig config, PluginCallbacks callbacks) override;
  boost::asio::awaitable<ChannelResult<>> start() override;
  boost::asio::awaitable<ChannelResult<>> stop() override;
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override;
  boost::asio::awaitable<ChannelResult<>> edit_message(std::string chat_id, std::string message_id,
                                                       UnifiedOutgoingMessage message) override;

 private:
  std::shared_ptr<TelegramApi> api_;
  std::optional<PluginCallbacks> callbacks_;
  std::optional<OneShotReceiver<bool>> poll_done_;
};

}  // namespace kalvex::channel::telegram
