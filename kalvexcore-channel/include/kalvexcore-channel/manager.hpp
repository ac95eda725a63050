#pragma once
// ChannelManager: owns the running plugins, keeps each plugin's configuration
// encrypted in its row, announces status changes, restores the enabled
// plugins at start-up, and is the ChannelSender of the message road.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api-types/channel.hpp"
#include "kalvexcore-channel/plugin.hpp"
#include "kalvexcore-common/sharded_map.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-db/repos/channels.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvexcore_runtime {
class AsyncRwLock;
}

namespace kalvex::channel {

using CredentialKey = std::array<std::uint8_t, 32>;

class ChannelManager final : public ChannelSender, public std::enable_shared_from_this<ChannelManager> {
 public:
  ChannelManager(std::shared_ptr<db::IChannelRepository> repository,
                 std::shared_ptr<realtime::EventBroadcaster> broadcaster, CredentialKey encryption_key,
                 MessageSender message_tx, ConfirmSender confirm_tx);
  ~ChannelManager() override;

  const std::shared_ptr<db::IChannelRepository>& repository() const { return repository_; }

  boost::asio::awaitable<ChannelResult<>> enable_plugin(std::string plugin_id, json config, PluginFactory factory);
  boost::asio::awaitable<ChannelResult<>> enable_extension_plugin(std::string plugin_id, std::string name,
                                                                  PluginConfig config);
  boost::asio::awaitable<ChannelResult<>> disable_plugin(std::string plugin_id);
  // The bot's user name as the throwaway instance reports it.
  boost::asio::awaitable<ChannelResult<std::optional<std::string>>> test_plugin(std::string plugin_id,
                                                                               PluginConfig config,
                                                                               PluginFactory factory);
  // Removes and stops a running plugin; waits for its running sends. Never fails.
  boost::asio::awaitable<void> stop_plugin(std::string plugin_id);
  // Stops every running plugin (process shutdown).
  boost::asio::awaitable<void> stop_all();
  boost::asio::awaitable<ChannelResult<PluginConfig>> load_stored_config(std::string plugin_id);
  // Present only when the value carries credentials.
  static ChannelResult<std::optional<PluginConfig>> config_with_credentials(const json& value);
  boost::asio::awaitable<void> update_plugin_error(std::string plugin_id, std::string error);
  boost::asio::awaitable<void> broadcast_status_change(std::string plugin_id);
  api::PluginStatusResponse row_to_status_response(const db::ChannelPluginRow& row,
                                                   std::optional<std::string> live_status) const;
  static std::string default_plugin_name(PluginType type);
  boost::asio::awaitable<ChannelResult<std::vector<api::PluginStatusResponse>>> get_plugin_status();
  // Start-up: every enabled built-in plugin row; fails only when the rows
  // cannot be read.
  boost::asio::awaitable<ChannelResult<>> restore_plugins(PluginFactory factory);

  // Wakes the retrier of `platform`: it hands on the updates kept and not
  // handled (see `InboundJournal::hand_on_kept`) at once (`now`: a start or an
  // enable), or after its delay (a road that ended `later`), while a plugin of
  // the platform runs. One task per platform.
  void wake_retrier(const boost::asio::any_io_executor& executor, const std::string& platform, bool now);
  // Tests: the retrier's first delay (`KALVEX_CHANNEL_RETRY_MS`, 30 s) and
  // its longest (300 s).
  void set_retry_delays(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
    retry_first_ = first;
    retry_longest_ = longest;
  }
  // How long a normal stop lets the roads under way finish (3 s).
  void set_stop_grace(std::chrono::milliseconds grace) { stop_grace_ = grace; }
  const std::shared_ptr<InboundJournal>& journal() const { return journal_; }
  // Where the normal stops are written down (see `InboundJournal::keep_stops_in`).
  void keep_stops_in(std::filesystem::path file) { journal_->keep_stops_in(std::move(file)); }

  bool is_running(const std::string& plugin_id) const;
  std::optional<PluginStatus> live_status(const std::string& plugin_id) const;

  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string plugin_id, std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override;
  boost::asio::awaitable<ChannelResult<>> edit_message(std::string plugin_id, std::string chat_id,
                                                       std::string message_id,
                                                       UnifiedOutgoingMessage message) override;

  // The live plugin, so one slot holds the lock its sends share and its
  // lifecycle takes alone.
  struct Slot;
  // One platform's retrier: its wakes and the task that serves them.
  struct Retrier;
  boost::asio::awaitable<void> run_retrier(std::string platform, std::shared_ptr<Retrier> retrier);

 private:
  std::shared_ptr<kalvexcore_runtime::AsyncRwLock> lifecycle_lock(const std::string& plugin_id);
  boost::asio::awaitable<ChannelResult<>> enable_locked(std::string plugin_id, json config, PluginFactory factory);
  boost::asio::awaitable<ChannelResult<>> restore_single_plugin(db::ChannelPluginRow row, PluginType type,
                                                                PluginFactory factory);
  boost::asio::awaitable<void> stop_slot(const std::string& plugin_id, std::shared_ptr<Slot> slot);
  void ring_retrier(const std::string& platform);
  // One hand-on of the kept updates; false when they could not be read.
  boost::asio::awaitable<bool> retry_round(const std::string& platform);
  ChannelResult<std::string> seal(const PluginConfig& config) const;

  std::shared_ptr<db::IChannelRepository> repository_;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
  CredentialKey key_;
  MessageSender message_tx_;
  ConfirmSender confirm_tx_;
  std::shared_ptr<InboundJournal> journal_;
  std::mutex retry_mu_;
  std::unordered_map<std::string, std::shared_ptr<Retrier>> retriers_;
  bool listening_ = false;  // to the journal's road ends
  std::chrono::milliseconds retry_first_;
  std::chrono::milliseconds retry_longest_{std::chrono::minutes(5)};
  std::chrono::milliseconds stop_grace_{std::chrono::seconds(3)};
  // Triggered when a stop's grace is over: sends and edits begun before are
  // given up (their roads end stopped) and none holds the stop any longer.
  // A fresh one serves what begins after.
  std::shared_ptr<ShutdownSignal> cut_ = std::make_shared<ShutdownSignal>();
  mutable std::mutex cut_mu_;
  std::shared_ptr<ShutdownSignal> current_cut() const;
  ShardedMap<std::string, std::shared_ptr<Slot>> plugins_;
  std::mutex locks_mu_;
  std::unordered_map<std::string, std::shared_ptr<kalvexcore_runtime::AsyncRwLock>> locks_;
};

}  // namespace kalvex::channel
