#pragma once
// The Lark plugin: credentials checked by `initialize`, events received over
// the event stream by a background loop, answers sent as interactive cards
// that each edit replaces.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kalvexcore-channel/plugin.hpp"
#include "kalvexcore-channel/plugins/plugin_base.hpp"
#include "kalvexcore-channel/plugins/lark/api.hpp"
#include "kalvexcore-channel/plugins/lark/frame.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"

namespace kalvex::channel {

namespace lark {

// Event ids first seen, by the monotonic instant; kept for 300 s.
struct LarkEventCache {
  using Clock = std::chrono::steady_clock;
  kalvexcore_runtime::AsyncMutex mu;
  std::unordered_map<std::string, Clock::time_point> seen;
};

// The new ping interval a control frame carries (a readable pong), or none.
std::optional<std::chrono::seconds> handle_control_frame(const PbFrame& frame);
std::optional<PongPayload> parse_pong_config(std::string_view payload);

// Waits the back-off of the loop; false when the shutdown came first.
using BackoffWait = std::function<boost::asio::awaitable<bool>(std::chrono::seconds, ShutdownSignal&)>;

// What the event loop and its helpers hold: shared handles only, never the plugin.
struct LarkLoopContext {
  std::shared_ptr<LarkApi> api;
  channel::MessageSender message_tx;
  channel::ConfirmSender confirm_tx;
  std::shared_ptr<LarkEventCache> events;
  std::shared_ptr<ShutdownSignal> shutdown;
  std::shared_ptr<PluginLiveState> live;
  BackoffWait backoff_wait;  // empty: a timer raced with the shutdown
  std::shared_ptr<InboundJournal> journal = nullptr;  // updates kept before they are acknowledged
};

// The event stream of one started plugin: reconnects with back-off (2, 4, 8,
// 16, then 30 s) until the shutdown, a close by the server or the tenth
// failure in a row; the last two leave the plugin in "error".
boost::asio::awaitable<void> ws_loop(LarkLoopContext ctx);
// One complete "event" or "card" payload; `frame_id` is its frame's
// "message_id" (a card's key in the journal). False when it could be neither
// kept nor queued: the frame must not be acknowledged.
boost::asio::awaitable<bool> handle_ws_text(const LarkLoopContext& ctx, std::string text, std::string_view type,
                                            std::string frame_id = {});
// Drops the event ids at least `age` old; returns how many.
boost::asio::awaitable<std::size_t> cleanup_expired_events(LarkEventCache& cache, std::chrono::seconds age,
                                                          LarkEventCache::Clock::time_point now);

class LarkPlugin final : public plugins::PluginBase<BackoffWait> {
 public:
  LarkPlugin() : PluginBase(PluginType::Lark) {}

  boost::asio::awaitable<ChannelResult<>> initialize(PluginConfig config, PluginCallbacks callbacks) override;
  boost::asio::awaitable<ChannelResult<>> start() override;
  boost::asio::awaitable<ChannelResult<>> stop() override;
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override;
  boost::asio::awaitable<ChannelResult<>> edit_message(std::string chat_id, std::string message_id,
                                                       UnifiedOutgoingMessage message) override;

 private:
  const std::shared_ptr<LarkEventCache> events_ = std::make_shared<LarkEventCache>();
  std::shared_ptr<LarkApi> api_;
  std::optional<PluginCallbacks> callbacks_;
  std::optional<OneShotReceiver<bool>> ws_done_;
  std::optional<OneShotReceiver<bool>> cleanup_done_;
};

}  // namespace lark
}  // namespace kalvex::channel
