#pragma once
// What the built-in platform plugins hold alike: the live state their
// background tasks report into, the bot's info, the signal that ends the
// tasks of the current credentials, and the wait that tests put in place of
// the back-off timer. The manager's lock per plugin still orders the calls:
// `initialize`, `start` and `stop` run alone and are the only ones that change
// these members; sends and the accessors run side by side and only read them
// (status and last error through the live state, which tasks also write).
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kalvexcore-channel/plugin.hpp"
#include "kalvexcore-channel/plugins/live_state.hpp"
#include "kalvexcore-common/shutdown.hpp"

namespace kalvex::channel::plugins {

template <class Wait>
class PluginBase : public ChannelPlugin {
 public:
  std::optional<BotInfo> bot_info() const override { return bot_info_; }
  PluginType plugin_type() const override { return type_; }
  PluginStatus status() const override { return live_->status.load(); }
  std::optional<std::string> last_error() const override { return live_->error(); }

  // Tests: replaces the back-off wait of loops started later.
  void set_backoff_wait(Wait wait) { backoff_wait_ = std::move(wait); }

 protected:
  explicit PluginBase(PluginType type) : type_(type) {}
  // A discarded plugin ends its tasks (a credential test's, say).
  ~PluginBase() override { end_tasks(); }

  // Ends the tasks of the current signal; the next ones get a new signal.
  void end_tasks() {
    if (shutdown_) shutdown_->trigger();
    shutdown_.reset();
  }
  // A failed `initialize` or `start`: "error", with the text users see.
  ChannelResult<> fail(ChannelError error, std::string last_error) {
    live_->status = PluginStatus::Error;
    live_->set_error(std::move(last_error));
    return std::unexpected(std::move(error));
  }

  const std::shared_ptr<PluginLiveState> live_ = std::make_shared<PluginLiveState>();
  std::optional<BotInfo> bot_info_;
  std::shared_ptr<ShutdownSignal> shutdown_;
  Wait backoff_wait_;

 private:
  PluginType type_;
};

}  // namespace kalvex::channel::plugins
