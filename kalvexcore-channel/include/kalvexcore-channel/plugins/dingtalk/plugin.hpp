#pragma once
// The DingTalk plugin: the stream-mode connection runs from `initialize` on;
// answers go into AI cards streamed as they grow, with robot messages as the
// fallback and for answers with buttons.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kalvexcore-channel/plugin.hpp"
#include "kalvexcore-channel/plugins/dingtalk/api.hpp"
#include "kalvexcore-channel/plugins/plugin_base.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/shutdown.hpp"

namespace kalvex::channel::dingtalk {

// Waits the back-off of the loop; false when it should end instead.
using BackoffWait = std::function<boost::asio::awaitable<bool>(std::chrono::seconds)>;

struct DingtalkLoopContext {
  std::shared_ptr<DingtalkApi> api;
  channel::MessageSender message_tx;
  channel::ConfirmSender confirm_tx;
  std::shared_ptr<ShutdownSignal> shutdown;
  std::shared_ptr<PluginLiveState> live;
  BackoffWait backoff_wait;  // empty: a timer raced with the shutdown and the queue's closing
  std::shared_ptr<InboundJournal> journal = nullptr;  // updates kept before they are acknowledged
};

// The acknowledgement to write back for one text frame, or none. Returns once
// what the frame carried is on the core's queues.
boost::asio::awaitable<std::optional<StreamAck>> handle_stream_frame(const DingtalkLoopContext& ctx,
                                                                     std::string text);
// Registration, connection and reconnects (2, 4, 8, 16, then 30 s) until the
// shutdown, the core's queue closing, a close by the server or the tenth
// failure in a row; the last two leave the plugin in "error".
boost::asio::awaitable<void> ws_stream_loop(DingtalkLoopContext ctx);

class DingtalkPlugin final : public plugins::PluginBase<BackoffWait> {
 public:
  DingtalkPlugin() : PluginBase(PluginType::Dingtalk) {}

  boost::asio::awaitable<ChannelResult<>> initialize(PluginConfig config, PluginCallbacks callbacks) override;
  boost::asio::awaitable<ChannelResult<>> start() override;
  boost::asio::awaitable<ChannelResult<>> stop() override;
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override;
  boost::asio::awaitable<ChannelResult<>> edit_message(std::string chat_id, std::string message_id,
                                                       UnifiedOutgoingMessage message) override;

 private:
  std::shared_ptr<DingtalkApi> api_;
  std::optional<OneShotReceiver<bool>> stream_done_;
};

}  // namespace kalvex::channel::dingtalk
