#pragma once
// The WeChat plugin: one bot account on the iLink bot API, long-polled by a
// task that `initialize` starts; answers go out as new messages carrying the
// context token of the user's latest message.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-channel/plugin.hpp"
#include "kalvexcore-channel/plugins/plugin_base.hpp"
#include "kalvexcore-channel/plugins/weixin/api.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/sharded_map.hpp"
#include "kalvexcore-common/shutdown.hpp"

namespace kalvex::channel::weixin {

// User id to the context token of that user's latest message; in memory only.
using ContextTokens = ShardedMap<std::string, std::string>;

// A wait after failed polls: true when it ran out, false when a stop came.
using PollWait = std::function<boost::asio::awaitable<bool>(std::chrono::seconds)>;

struct WeixinLoopContext {
  std::shared_ptr<const WeixinApi> api;
  channel::MessageSender message_tx;
  std::shared_ptr<ShutdownSignal> shutdown;
  std::shared_ptr<ContextTokens> context_tokens;
  PollWait wait;  // empty: a timer raced with the shutdowns
  std::shared_ptr<InboundJournal> journal = nullptr;  // messages kept before the cursor passes them
};

// The text of the items (text and voice texts, trimmed, joined by a blank
// line) and Command when it begins with "/", else Text.
UnifiedMessageContent extract_content(const std::vector<WeixinRawItem>& items);

// A user's name: the last six bytes of the id, less where that would split a
// character; shorter ids whole.
std::string short_user_name(std::string_view user_id);

// getupdates with the cursor of the last good reply until a stop (the plugin's
// signal, the process's, or a closed inbound queue, each seen at every
// check and during the poll itself). Failures wait 2, 2, then 30 s, in turn.
boost::asio::awaitable<void> poll_loop(WeixinLoopContext ctx);
// False when the message could not be kept: the cursor must not pass it.
boost::asio::awaitable<bool> handle_message(const WeixinLoopContext& ctx, WeixinRawMessage message);

class WeixinPlugin final : public plugins::PluginBase<PollWait> {
 public:
  WeixinPlugin() : PluginBase(PluginType::Weixin) {}

  boost::asio::awaitable<ChannelResult<>> initialize(PluginConfig config, PluginCallbacks callbacks) override;
  boost::asio::awaitable<ChannelResult<>> start() override;
  boost::asio::awaitable<ChannelResult<>> stop() override;
  // The kept message's context token, unless a newer message of the user
  // brought one.
  void resume_reply_context(const UnifiedIncomingMessage& message) override;
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override;
  boost::asio::awaitable<ChannelResult<>> edit_message(std::string chat_id, std::string message_id,
                                                       UnifiedOutgoingMessage message) override;

 private:
  std::shared_ptr<const WeixinApi> api_;
  const std::shared_ptr<ContextTokens> context_tokens_ = std::make_shared<ContextTokens>();
  std::optional<OneShotReceiver<bool>> poll_done_;
};

}  // namespace kalvex::channel::weixin
