#pragma once
// The interface every IM platform plugin implements, what the core hands it,
// and the outlet through which the core answers chats.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kalvexcore-channel/inbound.hpp"
#include "kalvexcore-channel/types.hpp"
#include "kalvexcore-common/mpsc.hpp"

namespace kalvex::channel {

using ConfirmPair = std::pair<std::string, std::string>;  // (tool call id, chosen value)
using MessageSender = MpscSender<UnifiedIncomingMessage>;
using ConfirmSender = MpscSender<ConfirmPair>;

// Copies of the two queue senders, handed to `initialize`. A full queue makes
// the sender wait; a closed one hands the value back.
struct PluginCallbacks {
  MessageSender message_tx;
  ConfirmSender confirm_tx;
  // Where updates are kept before they are confirmed to the platform (none:
  // queued only).
  std::shared_ptr<InboundJournal> journal = nullptr;
};

struct BotInfo {
  std::string id;
  std::string display_name;
  std::optional<std::string> username;
};

// `initialize`, `start` and `stop` run with exclusive access to the plugin;
// the rest with shared access, possibly at the same time, so `status` and
// `last_error` must be safe to read while a send runs.
class ChannelPlugin {
 public:
  virtual ~ChannelPlugin() = default;

  virtual boost::asio::awaitable<ChannelResult<>> initialize(PluginConfig config, PluginCallbacks callbacks) = 0;
  virtual boost::asio::awaitable<ChannelResult<>> start() = 0;
  virtual boost::asio::awaitable<ChannelResult<>> stop() = 0;
  // The platform's id of the new message.
  virtual boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                          UnifiedOutgoingMessage message) = 0;
  virtual boost::asio::awaitable<ChannelResult<>> edit_message(std::string chat_id, std::string message_id,
                                                               UnifiedOutgoingMessage message) = 0;
  virtual std::uint64_t active_user_count() const { return 0; }
  // A kept update handed on again (after a restart) brings back what the
  // plugin needs to reply to it and may no longer hold.
  virtual void resume_reply_context(const UnifiedIncomingMessage&) {}
  virtual std::optional<BotInfo> bot_info() const = 0;
  virtual PluginType plugin_type() const = 0;
  virtual PluginStatus status() const = 0;
  virtual std::optional<std::string> last_error() const = 0;
};

// A new idle plugin of the type, or none for a type without an implementation.
using PluginFactory = std::function<std::unique_ptr<ChannelPlugin>(PluginType)>;

namespace plugins {
// The built-in platforms' plugins, filled as each platform joins the build.
std::unique_ptr<ChannelPlugin> create_plugin(PluginType type);
}  // namespace plugins

// How replies reach a chat: by plugin id and chat id. Safe for concurrent use.
class ChannelSender {
 public:
  virtual ~ChannelSender() = default;
  virtual boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string plugin_id, std::string chat_id,
                                                                          UnifiedOutgoingMessage message) = 0;
  virtual boost::asio::awaitable<ChannelResult<>> edit_message(std::string plugin_id, std::string chat_id,
                                                               std::string message_id,
                                                               UnifiedOutgoingMessage message) = 0;
};

}  // namespace kalvex::channel
