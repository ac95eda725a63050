#include "kalvexcore-channel/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-common/env_limit.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-runtime/async_rwlock.hpp"
#include "plugins/task_support.hpp"

namespace kalvex::channel {

// The wakes of one platform's retrier: flags set under the manager's
// retry lock, and a bell that rings its wait.
struct ChannelManager::Retrier {
  Retrier() {
    auto [tx, rx] = Mpsc<bool>::make(1);
    bell_tx.emplace(std::move(tx));
    bell_rx.emplace(std::move(rx));
  }
  bool now = false;
  bool later = false;
  bool through = false;  // a road ended done since the last delay began
  bool running = false;  // its task lives
  // The next delay; kept while no task lives, so the back-off goes on
  // across the rounds that each road's failure asks for.
  std::chrono::milliseconds delay{0};
  std::optional<MpscSender<bool>> bell_tx;
  std::optional<MpscReceiver<bool>> bell_rx;
  void ring() { (void)bell_tx->try_send(true); }
};

struct ChannelManager::Slot {
  explicit Slot(std::unique_ptr<ChannelPlugin> p) : plugin(std::move(p)) {}
  std::unique_ptr<ChannelPlugin> plugin;
  kalvexcore_runtime::AsyncRwLock lock;
  bool stopped = false;  // under `lock`: set once stop began
};

namespace {

constexpr std::string_view kManagerTarget = "kalvexcore_channel::manager";
// After the grace, how long the roads whose sends were given up get for
// their marks.
constexpr auto kStopMarkWait = std::chrono::milliseconds(500);

// Runs one send or edit of a plugin on its own task, so the caller can stop
// waiting for it when a stop's grace is over; the task keeps the plugin alive
// until the platform's call returns.
// The parameters are the coroutine's own (a capturing lambda's would die
// with the lambda before its frame does).
template <class T, class Call>
boost::asio::awaitable<void> run_call(Call call, OneShotSender<ChannelResult<T>> tx) {
  auto result = co_await call();
  (void)tx.send(std::move(result));
}

template <class T, class Call>
boost::asio::awaitable<ChannelResult<T>> unless_cut(std::shared_ptr<ShutdownSignal> cut, std::string plugin_id,
                                                    Call call) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (cut->triggered()) co_return std::unexpected(ChannelError(ChannelError::Kind::PluginNotFound, plugin_id));
  auto [tx, rx] = OneShot<ChannelResult<T>>::make();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, run_call<T>(std::move(call), std::move(tx)),
                        boost::asio::detached);
  auto got = co_await serialized(rx.async_recv() || cut->async_wait());
  if (got.index() == 0 && std::get<0>(got)) co_return std::move(*std::get<0>(got));
  co_return std::unexpected(ChannelError(ChannelError::Kind::PluginNotFound, plugin_id));
}

// Stops a plugin that will not be kept (a failed start, a lost status write,
// a test instance): a plugin may already receive from `initialize` on, and
// its tasks must not outlive it.
boost::asio::awaitable<void> discard_plugin(std::string_view plugin_id, std::unique_ptr<ChannelPlugin> plugin) {
  if (!plugin) co_return;
  auto stopped = co_await plugin->stop();
  if (!stopped) {
    log::warn(kManagerTarget, "error stopping plugin",
              {{"plugin_id", plugin_id}, {"error", stopped.error().to_string()}});
  }
}

}  // namespace

ChannelManager::ChannelManager(std::shared_ptr<db::IChannelRepository> repository,
                               std::shared_ptr<realtime::EventBroadcaster> broadcaster, CredentialKey encryption_key,
                               MessageSender message_tx, ConfirmSender confirm_tx)
    : repository_(std::move(repository)),
      broadcaster_(std::move(broadcaster)),
      key_(encryption_key),
      message_tx_(std::move(message_tx)),
      confirm_tx_(std::move(confirm_tx)),
      journal_(std::make_shared<InboundJournal>(repository_)),
      retry_first_(timestamp::limit_from_env("KALVEX_CHANNEL_RETRY_MS", std::chrono::seconds(30), kManagerTarget,
                                             "invalid channel retry delay, using the default")) {}

ChannelManager::~ChannelManager() = default;

std::shared_ptr<kalvexcore_runtime::AsyncRwLock> ChannelManager::lifecycle_lock(const std::string& plugin_id) {
  std::lock_guard lock(locks_mu_);
  auto& slot = locks_[plugin_id];
  if (!slot) slot = std::make_shared<kalvexcore_runtime::AsyncRwLock>();
  return slot;
}

std::string ChannelManager::default_plugin_name(PluginType type) {
  switch (type) {
    case PluginType::Telegram: return "Telegram Bot";
    case PluginType::Lark: return "Lark Bot";
    case PluginType::Dingtalk: return "DingTalk Bot";
    case PluginType::Weixin: return "WeChat Bot";
    case PluginType::Slack: return "Slack Bot";
    case PluginType::Discord: return "Discord Bot";
  }
  return "Bot";
}

bool ChannelManager::is_running(const std::string& plugin_id) const { return plugins_.contains(plugin_id); }

std::optional<PluginStatus> ChannelManager::live_status(const std::string& plugin_id) const {
  return plugins_.read(plugin_id, [](const std::shared_ptr<Slot>* slot) -> std::optional<PluginStatus> {
    if (slot == nullptr) return std::nullopt;
    return (*slot)->plugin->status();
  });
}

ChannelResult<std::optional<PluginConfig>> ChannelManager::config_with_credentials(const json& value) {
  if (!value.is_object()) return std::optional<PluginConfig>();
  auto c = value.find("credentials");
  if (c == value.end() || !c->is_object() || c->empty()) return std::optional<PluginConfig>();
  auto config = read_plugin_config_value(value);
  if (!config) return std::unexpected(ChannelError(ChannelError::Kind::InvalidConfig, "Invalid config: " + config.error()));
  if (config->credentials.none_set()) return std::optional<PluginConfig>();
  return std::optional<PluginConfig>(std::move(*config));
}

ChannelResult<std::string> ChannelManager::seal(const PluginConfig& config) const {
  auto sealed = crypto::encrypt_string(write_plugin_config(config), key_);
  if (!sealed) return std::unexpected(ChannelError(ChannelError::Kind::EncryptionFailed, sealed.error().message()));
  return std::move(*sealed);
}

boost::asio::awaitable<ChannelResult<PluginConfig>> ChannelManager::load_stored_config(std::string plugin_id) {
  auto row = co_await repository_->get_plugin(plugin_id);
  if (!row) co_return std::unexpected(ChannelError(std::move(row.error())));
  if (!*row || (*row)->config.empty()) {
    co_return std::unexpected(ChannelError(
        ChannelError::Kind::InvalidConfig,
        "No credentials provided and no stored configuration for plugin '" + plugin_id + "'"));
  }
  auto plain = crypto::decrypt_string((*row)->config, key_);
  if (!plain) co_return std::unexpected(ChannelError(ChannelError::Kind::DecryptionFailed, plain.error().message()));
  auto config = read_plugin_config_text(*plain);
  if (!config) co_return std::unexpected(ChannelError::json(std::move(config.error())));
  co_return std::move(*config);
}

boost::asio::awaitable<ChannelResult<>> ChannelManager::enable_plugin(std::string plugin_id, json config,
                                                                     PluginFactory factory) {
  // Enable, disable and restore of one id take turns: two interleaved
  // enables would each start an instance and one would be lost unstopped.
  auto lock = lifecycle_lock(plugin_id);
  auto guard = co_await lock->write();
  co_return co_await enable_locked(std::move(plugin_id), std::move(config), std::move(factory));
}

boost::asio::awaitable<ChannelResult<>> ChannelManager::enable_locked(std::string plugin_id, json value,
                                                                     PluginFactory factory) {
  // 1.
  const auto type = plugin_type_from_str_opt(plugin_id);
  if (!type) co_return std::unexpected(ChannelError(ChannelError::Kind::InvalidPluginType, plugin_id));
  // 2.
  auto given = config_with_credentials(value);
  if (!given) co_return std::unexpected(std::move(given.error()));
  PluginConfig config;
  if (*given) {
    config = std::move(**given);
  } else {
    auto stored = co_await load_stored_config(plugin_id);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    config = std::move(*stored);
  }
  // 3.
  if (plugins_.contains(plugin_id)) co_await stop_plugin(plugin_id);
  // 4.
  auto sealed = seal(config);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  // 5.
  const auto now = timestamp::now_ms();
  db::ChannelPluginRow row{plugin_id, std::string(to_string(*type)), default_plugin_name(*type), true,
                           std::move(*sealed), std::string("created"), std::nullopt, now, now};
  if (auto up = co_await repository_->upsert_plugin(std::move(row)); !up)
    co_return std::unexpected(ChannelError(std::move(up.error())));
  // 6.
  auto plugin = factory ? factory(*type) : nullptr;
  if (!plugin) {
    co_return std::unexpected(
        ChannelError(ChannelError::Kind::InvalidPluginType, "No implementation for " + std::string(to_string(*type))));
  }
  // 7-8.
  PluginCallbacks callbacks{message_tx_, confirm_tx_, journal_};
  ChannelResult<> started = co_await plugin->initialize(std::move(config), std::move(callbacks));
  if (started) started = co_await plugin->start();
  if (!started) {
    co_await discard_plugin(plugin_id, std::move(plugin));
    co_await update_plugin_error(plugin_id, started.error().to_string());
    co_await broadcast_status_change(plugin_id);
    co_return std::unexpected(std::move(started.error()));
  }
  // 9.
  db::PluginStatusUpdate update{std::string("running"), timestamp::now_ms(), std::nullopt};
  if (auto written = co_await repository_->update_plugin_status(plugin_id, std::move(update)); !written) {
    co_await discard_plugin(plugin_id, std::move(plugin));
    co_return std::unexpected(ChannelError(std::move(written.error())));
  }
  // 10. Under the id's lock nothing else enters it; an entry found anyway is
  //     stopped, never dropped running.
  auto slot = std::make_shared<Slot>(std::move(plugin));
  std::shared_ptr<Slot> replaced;
  plugins_.write(plugin_id, [&](auto& map) {
    auto [it, inserted] = map.try_emplace(plugin_id, slot);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = slot;
    }
  });
  if (replaced) co_await stop_slot(plugin_id, std::move(replaced));
  // 11-12.
  log::info(kManagerTarget, "plugin enabled and started", {{"plugin_id", plugin_id}});
  co_await broadcast_status_change(plugin_id);
  // What a failed restore or a disabled plugin left kept is answered now, not
  // at the next start (the platform will not offer it again).
  wake_retrier(co_await boost::asio::this_coro::executor, plugin_id, true);
  co_return ChannelResult<>{};
}

boost::asio::awaitable<ChannelResult<>> ChannelManager::enable_extension_plugin(std::string plugin_id,
                                                                               std::string name,
                                                                               PluginConfig config) {
  auto lock = lifecycle_lock(plugin_id);
  auto guard = co_await lock->write();
  if (plugins_.contains(plugin_id)) co_await stop_plugin(plugin_id);
  auto sealed = seal(config);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  const auto now = timestamp::now_ms();
  auto existing = co_await repository_->get_plugin(plugin_id);
  if (!existing) co_return std::unexpected(ChannelError(std::move(existing.error())));
  db::ChannelPluginRow row{plugin_id,
                           plugin_id,
                           std::move(name),
                           true,
                           std::move(*sealed),
                           std::string("stopped"),
                           *existing ? (*existing)->last_connected : std::nullopt,
                           *existing ? (*existing)->created_at : now,
                           now};
  if (auto up = co_await repository_->upsert_plugin(std::move(row)); !up)
    co_return std::unexpected(ChannelError(std::move(up.error())));
  log::info(kManagerTarget, "extension plugin enabled (metadata-only mode)", {{"plugin_id", plugin_id}});
  co_await broadcast_status_change(plugin_id);
  co_return ChannelResult<>{};
}

boost::asio::awaitable<ChannelResult<>> ChannelManager::disable_plugin(std::string plugin_id) {
  auto lock = lifecycle_lock(plugin_id);
  auto guard = co_await lock->write();
  co_await stop_plugin(plugin_id);
  db::PluginStatusUpdate update{std::string("stopped"), std::nullopt, false};
  if (auto written = co_await repository_->update_plugin_status(plugin_id, std::move(update)); !written)
    co_return std::unexpected(ChannelError(std::move(written.error())));
  log::info(kManagerTarget, "plugin disabled", {{"plugin_id", plugin_id}});
  co_await broadcast_status_change(plugin_id);
  co_return ChannelResult<>{};
}

boost::asio::awaitable<ChannelResult<std::optional<std::string>>> ChannelManager::test_plugin(
    std::string plugin_id, PluginConfig config, PluginFactory factory) {
  const auto type = plugin_type_from_str_opt(plugin_id);
  if (!type) co_return std::unexpected(ChannelError(ChannelError::Kind::InvalidPluginType, plugin_id));
  auto plugin = factory ? factory(*type) : nullptr;
  if (!plugin) {
    co_return std::unexpected(
        ChannelError(ChannelError::Kind::InvalidPluginType, "No implementation for " + std::string(to_string(*type))));
  }
  // Throwaway queues: what a test instance receives goes nowhere.
  auto [message_tx, message_rx] = Mpsc<UnifiedIncomingMessage>::make(1);
  auto [confirm_tx, confirm_rx] = Mpsc<ConfirmPair>::make(1);
  message_rx.close();
  confirm_rx.close();
  PluginCallbacks callbacks{message_tx, confirm_tx};
  auto initialized = co_await plugin->initialize(std::move(config), std::move(callbacks));
  std::optional<std::string> username;
  if (initialized) {
    if (auto info = plugin->bot_info()) username = info->username;
    log::debug(kManagerTarget, "plugin credential test successful", {{"plugin_id", plugin_id}});
  }
  co_await discard_plugin(plugin_id, std::move(plugin));
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  co_return username;
}

boost::asio::awaitable<void> ChannelManager::stop_slot(const std::string& plugin_id, std::shared_ptr<Slot> slot) {
  // Waits for the sends and edits running on it, then no new one starts.
  auto guard = co_await slot->lock.write();
  slot->stopped = true;
  auto stopped = co_await slot->plugin->stop();
  if (!stopped) {
    log::warn(kManagerTarget, "error stopping plugin",
              {{"plugin_id", plugin_id}, {"error", stopped.error().to_string()}});
  }
  log::debug(kManagerTarget, "plugin stopped", {{"plugin_id", plugin_id}});
}

boost::asio::awaitable<void> ChannelManager::stop_plugin(std::string plugin_id) {
  auto slot = plugins_.take(plugin_id);
  if (!slot) co_return;
  // A retrier waiting out its delay for this platform ends now.
  ring_retrier(plugin_id);
  co_await stop_slot(plugin_id, std::move(*slot));
}

std::shared_ptr<ShutdownSignal> ChannelManager::current_cut() const {
  std::lock_guard lock(cut_mu_);
  return cut_;
}

boost::asio::awaitable<void> ChannelManager::stop_all() {
  // Roads already under way (a reply being sent, its mark being written)
  // finish first, within the grace: a reply sent whose mark is lost would go
  // out again at the next start.
  const auto until = std::chrono::steady_clock::now() + stop_grace_;
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  auto wait_roads = [&](std::chrono::steady_clock::time_point limit) -> boost::asio::awaitable<void> {
    while (journal_->active_roads() > 0 && std::chrono::steady_clock::now() < limit) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
  };
  if (journal_->active_roads() > 0) {
    log::info(kManagerTarget, "letting the IM roads under way finish", {{"roads", journal_->active_roads()}});
    co_await wait_roads(until);
  }
  // The grace is over: a send still running (a platform that does not
  // answer) is given up, so its road ends stopped and the plugin's stop is
  // not held by it.
  std::shared_ptr<ShutdownSignal> cut;
  {
    std::lock_guard lock(cut_mu_);
    cut = std::exchange(cut_, std::make_shared<ShutdownSignal>());
  }
  cut->trigger();
  if (const auto left = journal_->active_roads(); left > 0) {
    // Their ends are written as the sends give up; a moment for those marks.
    co_await wait_roads(std::chrono::steady_clock::now() + kStopMarkWait);
    if (const auto still = journal_->active_roads(); still > 0)
      log::warn(kManagerTarget, "IM roads still under way at the stop", {{"roads", still}});
  }
  std::vector<std::string> ids;
  plugins_.for_each([&](const std::string& id, const std::shared_ptr<Slot>&) { ids.push_back(id); });
  for (auto& id : ids) co_await stop_plugin(std::move(id));
  // What roads this process still holds were ended by this stop, marks
  // written or not: the next start counts none of them toward a give-up.
  journal_->record_stop();
}

boost::asio::awaitable<void> ChannelManager::update_plugin_error(std::string plugin_id, std::string error) {
  db::PluginStatusUpdate update{std::string("error"), std::nullopt, std::nullopt};
  if (auto written = co_await repository_->update_plugin_status(plugin_id, std::move(update)); !written) {
    log::error(kManagerTarget, "failed to update plugin error status in DB",
               {{"plugin_id", plugin_id}, {"db_error", written.error().message()}, {"original_error", error}});
  }
}

api::PluginStatusResponse ChannelManager::row_to_status_response(const db::ChannelPluginRow& row,
                                                                 std::optional<std::string> live_status) const {
  api::PluginStatusResponse out;
  out.plugin_id = row.id;
  out.type = row.type;
  out.name = row.name;
  out.enabled = row.enabled;
  out.status = live_status ? std::move(live_status) : row.status;
  out.last_connected = row.last_connected;
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  out.connected = plugins_.contains(row.id);
  out.has_token = !row.config.empty();
  out.active_users = 0;
  return out;
}

boost::asio::awaitable<void> ChannelManager::broadcast_status_change(std::string plugin_id) {
  auto row = co_await repository_->get_plugin(plugin_id);
  if (!row) {
    log::warn(kManagerTarget, "failed to read plugin for status broadcast",
              {{"plugin_id", plugin_id}, {"error", row.error().message()}});
    co_return;
  }
  if (!*row) {
    log::warn(kManagerTarget, "plugin not found for status broadcast", {{"plugin_id", plugin_id}});
    co_return;
  }
  std::optional<std::string> live;
  if (auto status = live_status(plugin_id)) live = std::string(to_string(*status));
  api::PluginStatusChangedPayload payload{plugin_id, row_to_status_response(**row, std::move(live))};
  broadcaster_->broadcast(realtime::WebSocketMessage::create("channel.plugin-status-changed", to_json_value(payload)));
}

boost::asio::awaitable<ChannelResult<std::vector<api::PluginStatusResponse>>> ChannelManager::get_plugin_status() {
  auto rows = co_await repository_->get_all_plugins();
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  std::vector<api::PluginStatusResponse> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::optional<std::string> live;
    if (auto status = live_status(row.id)) live = std::string(to_string(*status));
    out.push_back(row_to_status_response(row, std::move(live)));
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<>> ChannelManager::restore_plugins(PluginFactory factory) {
  auto rows = co_await repository_->get_all_plugins();
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  std::vector<db::ChannelPluginRow> enabled;
  for (auto& row : *rows)
    if (row.enabled) enabled.push_back(std::move(row));
  if (enabled.empty()) {
    log::debug(kManagerTarget, "no enabled plugins to restore");
    co_return ChannelResult<>{};
  }

  log::info(kManagerTarget, "restoring enabled plugins", {{"count", enabled.size()}});
  for (auto& row : enabled) {
    const std::string id = row.id;
    const auto type = plugin_type_from_str_opt(row.type);
    if (!type) {
      log::info(kManagerTarget, "skipping extension plugin runtime restore; metadata-only mode",
                {{"plugin_id", id}, {"plugin_type", row.type}});
      co_await broadcast_status_change(id);
      continue;
    }
    auto lock = lifecycle_lock(id);
    auto guard = co_await lock->write();
    // A user's enable or disable that ran first decided the plugin already.
    auto current = co_await repository_->get_plugin(id);
    if (current && (!*current || !(*current)->enabled || plugins_.contains(id))) {
      guard.unlock();
      continue;
    }
    auto restored = co_await restore_single_plugin(std::move(row), *type, factory);
    if (!restored) {
      log::warn(kManagerTarget, "failed to restore plugin, marking as error",
                {{"plugin_id", id}, {"error", restored.error().to_string()}});
      co_await update_plugin_error(id, restored.error().to_string());
      co_await broadcast_status_change(id);
    }
  }
  co_return ChannelResult<>{};
}

namespace {
boost::asio::awaitable<void> start_retrier(std::shared_ptr<ChannelManager> manager, std::string platform,
                                           std::shared_ptr<ChannelManager::Retrier> retrier);
}  // namespace

void ChannelManager::wake_retrier(const boost::asio::any_io_executor& executor, const std::string& platform,
                                  bool now) {
  std::shared_ptr<Retrier> fresh;
  {
    std::lock_guard lock(retry_mu_);
    if (!listening_) {
      listening_ = true;
      // A road that ends `later` wakes its platform's retrier for a delayed
      // round; one that ends done lets the delay start over.
      std::weak_ptr<ChannelManager> weak = weak_from_this();
      journal_->on_end([weak](const boost::asio::any_io_executor& where, const std::string& ended_platform,
                              RoadEnd end) {
        auto self = weak.lock();
        if (!self) return;
        if (end == RoadEnd::later) {
          self->wake_retrier(where, ended_platform, false);
        } else if (end == RoadEnd::done) {
          std::lock_guard inner(self->retry_mu_);
          if (auto it = self->retriers_.find(ended_platform); it != self->retriers_.end()) it->second->through = true;
        }
      });
    }
    // None runs while no plugin of the platform does: the start or enable
    // that brings one wakes it.
    if (!now && !plugins_.contains(platform)) return;
    auto& slot = retriers_[platform];
    if (!slot) {
      slot = std::make_shared<Retrier>();
      slot->delay = retry_first_;
    }
    (now ? slot->now : slot->later) = true;
    if (!slot->running) {
      slot->running = true;
      fresh = slot;
    } else {
      slot->ring();
    }
  }
  if (fresh) boost::asio::co_spawn(executor, start_retrier(shared_from_this(), platform, fresh), boost::asio::detached);
}

namespace {
boost::asio::awaitable<void> start_retrier(std::shared_ptr<ChannelManager> manager, std::string platform,
                                           std::shared_ptr<ChannelManager::Retrier> retrier) {
  co_await manager->run_retrier(std::move(platform), std::move(retrier));
}
}  // namespace

boost::asio::awaitable<bool> ChannelManager::retry_round(const std::string& platform) {
  // A platform without a running plugin could not be answered: its updates
  // wait for a start or an enable that has one.
  InboundJournal::Deliver deliver = [this, platform](UnifiedIncomingMessage message) {
    auto slot = plugins_.read(platform, [](const std::shared_ptr<Slot>* s) { return s ? *s : nullptr; });
    if (slot) slot->plugin->resume_reply_context(message);
    return plugins::deliver(message_tx_, std::move(message), process_shutdown());
  };
  std::function<bool()> running = [this, platform] { return plugins_.contains(platform); };
  auto handed = co_await journal_->hand_on_kept(platform, std::move(deliver), std::move(running));
  if (!handed) {
    log::warn(kManagerTarget, "failed to read the kept inbound updates",
              {{"plugin_id", platform}, {"error", handed.error().to_string()}});
    co_return false;
  }
  if (*handed > 0) log::info(kManagerTarget, "kept inbound updates handed on", {{"plugin_id", platform}, {"count", *handed}});
  co_return true;
}

boost::asio::awaitable<void> ChannelManager::run_retrier(std::string platform, std::shared_ptr<Retrier> retrier) {
  using Clock = std::chrono::steady_clock;
  using namespace boost::asio::experimental::awaitable_operators;
  auto& shutdown = process_shutdown();
  std::optional<Clock::time_point> due;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    bool now = false;
    {
      std::lock_guard lock(retry_mu_);
      // Its plugin gone (stopped, disabled), or nothing asked of it: the
      // next wake starts another. Decided under the lock the wakes take, so
      // none is lost in between.
      now = std::exchange(retrier->now, false);
      if (std::exchange(retrier->later, false)) {
        // Back off while roads keep failing; a reply that got through since
        // the last delay began starts the delays over. A round due later (a
        // row waiting out the platform's time) does not hold this one back.
        if (std::exchange(retrier->through, false)) retrier->delay = retry_first_;
        const auto next = Clock::now() + retrier->delay;
        if (!due || next < *due) {
          due = next;
          retrier->delay = std::min(retrier->delay * 2, retry_longest_);
        }
      }
      if (shutdown.triggered() || !plugins_.contains(platform) || (!now && !due)) {
        retrier->running = false;
        co_return;
      }
    }
    if (now || Clock::now() >= *due) {
      due.reset();
      if (!co_await retry_round(platform)) {
        // Tried again after the delay, while the plugin runs.
        std::lock_guard lock(retry_mu_);
        retrier->later = true;
      } else if (auto until = journal_->waiting_until(platform)) {
        // A row waits out the platform's ask: a round comes at its end.
        const auto left = std::max<std::int64_t>(*until - timestamp::now_ms(), 0);
        due = Clock::now() + std::chrono::milliseconds(left);
      }
      continue;
    }
    // Asleep until the due round, a wake (a stop among them) or the shutdown.
    timer.expires_at(*due);
    (void)co_await serialized(retrier->bell_rx->async_recv() || timer.async_wait(boost::asio::use_awaitable) ||
                              shutdown.async_wait());
  }
}

void ChannelManager::ring_retrier(const std::string& platform) {
  std::lock_guard lock(retry_mu_);
  if (auto it = retriers_.find(platform); it != retriers_.end()) it->second->ring();
}

boost::asio::awaitable<ChannelResult<>> ChannelManager::restore_single_plugin(db::ChannelPluginRow row,
                                                                             PluginType type,
                                                                             PluginFactory factory) {
  // 1-2.
  auto plain = crypto::decrypt_string(row.config, key_);
  if (!plain) co_return std::unexpected(ChannelError(ChannelError::Kind::DecryptionFailed, plain.error().message()));
  auto config = read_plugin_config_text(*plain);
  if (!config) co_return std::unexpected(ChannelError::json(std::move(config.error())));
  // 3.
  auto plugin = factory ? factory(type) : nullptr;
  if (!plugin) {
    co_return std::unexpected(
        ChannelError(ChannelError::Kind::InvalidPluginType, "No implementation for " + std::string(to_string(type))));
  }
  // 4-5.
  PluginCallbacks callbacks{message_tx_, confirm_tx_, journal_};
  ChannelResult<> started = co_await plugin->initialize(std::move(*config), std::move(callbacks));
  if (started) started = co_await plugin->start();
  if (!started) {
    co_await discard_plugin(row.id, std::move(plugin));
    co_return std::unexpected(std::move(started.error()));
  }
  // 6.
  db::PluginStatusUpdate update{std::string("running"), timestamp::now_ms(), std::nullopt};
  if (auto written = co_await repository_->update_plugin_status(row.id, std::move(update)); !written) {
    co_await discard_plugin(row.id, std::move(plugin));
    co_return std::unexpected(ChannelError(std::move(written.error())));
  }
  // 7.
  auto slot = std::make_shared<Slot>(std::move(plugin));
  std::shared_ptr<Slot> replaced;
  plugins_.write(row.id, [&](auto& map) {
    auto [it, inserted] = map.try_emplace(row.id, slot);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = slot;
    }
  });
  if (replaced) co_await stop_slot(row.id, std::move(replaced));
  // 8-9.
  log::info(kManagerTarget, "plugin restored", {{"plugin_id", row.id}});
  co_await broadcast_status_change(row.id);
  // What it kept before this process began is handed on beside what it
  // receives now; the journal knows the updates this process queued.
  wake_retrier(co_await boost::asio::this_coro::executor, row.id, true);
  co_return ChannelResult<>{};
}

boost::asio::awaitable<ChannelResult<std::string>> ChannelManager::send_message(std::string plugin_id,
                                                                                std::string chat_id,
                                                                                UnifiedOutgoingMessage message) {
  auto slot = plugins_.read(plugin_id, [](const std::shared_ptr<Slot>* s) { return s ? *s : nullptr; });
  if (!slot) co_return std::unexpected(ChannelError(ChannelError::Kind::PluginNotFound, plugin_id));
  auto cut = current_cut();
  auto guard = co_await slot->lock.read();
  if (slot->stopped) co_return std::unexpected(ChannelError(ChannelError::Kind::PluginNotFound, plugin_id));
  // Named first: g++ 12 destroys a temporary made inside a co_await twice.
  auto call = [slot, chat_id = std::move(chat_id), message = std::move(message)]() mutable {
    return slot->plugin->send_message(std::move(chat_id), std::move(message));
  };
  co_return co_await unless_cut<std::string>(std::move(cut), plugin_id, std::move(call));
}

boost::asio::awaitable<ChannelResult<>> ChannelManager::edit_message(std::string plugin_id, std::string chat_id,
                                                                     std::string message_id,
                                                                     UnifiedOutgoingMessage message) {
  auto slot = plugins_.read(plugin_id, [](const std::shared_ptr<Slot>* s) { return s ? *s : nullptr; });
  if (!slot) co_return std::unexpected(ChannelError(ChannelError::Kind::PluginNotFound, plugin_id));
  auto cut = current_cut();
  auto guard = co_await slot->lock.read();
  if (slot->stopped) co_return std::unexpected(ChannelError(ChannelError::Kind::PluginNotFound, plugin_id));
  auto call = [slot, chat_id = std::move(chat_id), message_id = std::move(message_id),
               message = std::move(message)]() mutable {
    return slot->plugin->edit_message(std::move(chat_id), std::move(message_id), std::move(message));
  };
  co_return co_await unless_cut<void>(std::move(cut), plugin_id, std::move(call));
}

}  // namespace kalvex::channel
