#include "kalvexcore-channel/inbound.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <unordered_map>
#include <unordered_set>

#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/timestamp.hpp"

namespace kalvex::channel {

// The stored form of a kept message (the receipt is not part of it).
KALVEX_ENUM(PluginType, "telegram", "lark", "dingtalk", "weixin", "slack", "discord");
KALVEX_ENUM(MessageContentType, "text", "image", "file", "voice", "audio", "video", "sticker", "callback", "command");
KALVEX_ENUM(ActionCategory, "platform", "system", "chat");
KALVEX_RECORD(UnifiedUser);
KALVEX_RECORD(UnifiedAttachment);
KALVEX_RECORD(UnifiedMessageContent);
KALVEX_RECORD(ActionContext);
KALVEX_RECORD(UnifiedAction);
KALVEX_RECORD(UnifiedIncomingMessage);

KALVEX_RECORD_FIELDS(UnifiedUser) {
  f.field(&R::id, "id");
  f.field(&R::display_name, "display_name");
  f.field(&R::username, "username");
}
KALVEX_RECORD_FIELDS(UnifiedAttachment) {
  f.field(&R::file_id, "file_id");
  f.field(&R::file_name, "file_name");
  f.field(&R::mime_type, "mime_type");
  f.field(&R::file_size, "file_size");
}
KALVEX_RECORD_FIELDS(UnifiedMessageContent) {
  f.field(&R::text, "text");
  f.field(&R::attachments, "attachments");
  f.field(&R::content_type, "content_type");
}
KALVEX_RECORD_FIELDS(ActionContext) {
  f.field(&R::user_id, "user_id");
  f.field(&R::chat_id, "chat_id");
  f.field(&R::message_id, "message_id");
  f.field(&R::platform, "platform");
}
KALVEX_RECORD_FIELDS(UnifiedAction) {
  f.field(&R::name, "name");
  f.field(&R::category, "category");
  f.field(&R::context, "context");
  f.field(&R::params, "params");
}
KALVEX_RECORD_FIELDS(UnifiedIncomingMessage) {
  f.field(&R::id, "id");
  f.field(&R::chat_id, "chat_id");
  f.field(&R::user, "user");
  f.field(&R::content, "content");
  f.field(&R::reply_to_id, "reply_to_id");
  f.field(&R::action, "action");
  f.field(&R::timestamp, "timestamp");
  f.field(&R::platform, "platform");
  f.field(&R::context_token, "context_token");
}

namespace {
namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kInboundTarget = "kalvexcore_channel::inbound";

std::string flight_key(const std::string& platform, const std::string& key) { return platform + '\n' + key; }

// How many normal stops the stops file remembers: a process's roads are
// freed by the next start, so only the last few can still be named on rows.
constexpr std::size_t kStopsKept = 64;

std::vector<std::string> read_stops(const std::optional<std::filesystem::path>& path) {
  std::vector<std::string> out;
  if (!path) return out;
  auto text = read_file_bytes(*path, 64 * 1024);
  if (!text) return out;
  std::size_t at = 0;
  while (at < text->size()) {
    auto end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    if (end > at) out.push_back(text->substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// A place of the hand-on's window is free again once a receipt is gone (or
// gave its place back): any of them, not the oldest, which may wait long.
net::awaitable<void> wait_freed(MpscReceiver<bool>& freed) {
  auto& shutdown = process_shutdown();
  if (shutdown.triggered()) co_return;
  (void)co_await serialized(freed.async_recv() || shutdown.async_wait());
}

std::string_view end_name(RoadEnd end) {
  switch (end) {
    case RoadEnd::done: return "done";
    case RoadEnd::later: return "later";
    case RoadEnd::stopped: return "stopped";
  }
  return "done";
}
}  // namespace

InboundReceipt::InboundReceipt(std::shared_ptr<InboundJournal> journal_, std::string platform_, std::string key_,
                               std::int64_t hand_ons_, std::optional<MpscSender<bool>> place)
    : journal(std::move(journal_)),
      platform(std::move(platform_)),
      key(std::move(key_)),
      hand_ons(hand_ons_),
      place_(std::move(place)) {}

InboundReceipt::~InboundReceipt() {
  free_place();
  if (journal && !released_.exchange(true)) journal->release(platform, key);
}

void InboundReceipt::free_place() const {
  if (!place_) return;
  // Room for every place of the window: only a hand-on that ended refuses.
  (void)place_->try_send(true);
  place_.reset();
}

InboundJournal::InboundJournal(std::shared_ptr<db::IChannelRepository> repository)
    : shared_(std::make_shared<Shared>()) {
  shared_->repository = std::move(repository);
  shared_->self = id::generate_id_with_length(true, 16);
}

void InboundJournal::keep_stops_in(std::filesystem::path stops) {
  std::lock_guard lock(shared_->mu);
  shared_->stops = std::move(stops);
  shared_->stopped = read_stops(shared_->stops);
}

void InboundJournal::record_stop() const {
  if (!shared_->stops) return;
  auto names = read_stops(shared_->stops);
  names.push_back(shared_->self);
  if (names.size() > kStopsKept) names.erase(names.begin(), names.end() - kStopsKept);
  std::string text;
  for (const auto& name : names) text += name + "\n";
  if (auto failed = replace_file_atomically(*shared_->stops, text))
    log::warn(kInboundTarget, "failed to write down the normal stop", {{"error", failed.message()}});
}

std::optional<std::int64_t> InboundJournal::waiting_until(const std::string& platform) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->waiting.find(platform);
  if (it == shared_->waiting.end()) return std::nullopt;
  return it->second;
}

void InboundJournal::notify(const net::any_io_executor& executor, const std::string& platform, RoadEnd end) const {
  EndListener listener;
  {
    std::lock_guard lock(shared_->mu);
    listener = shared_->listener;
  }
  if (listener) listener(executor, platform, end);
}

std::shared_ptr<InboundJournal> InboundJournal::for_bot(PluginType platform, std::string bot_id) const {
  {
    std::lock_guard lock(shared_->mu);
    shared_->bots[std::string(to_string(platform))] = bot_id;
  }
  return std::shared_ptr<InboundJournal>(new InboundJournal(shared_, std::move(bot_id)));
}

std::optional<std::string> InboundJournal::bot_of(const std::string& platform) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->bots.find(platform);
  if (it == shared_->bots.end()) return std::nullopt;
  return it->second;
}

void InboundJournal::on_end(EndListener listener) {
  std::lock_guard lock(shared_->mu);
  shared_->listener = std::move(listener);
}

bool InboundJournal::claim(const std::string& platform, const std::string& key) {
  std::lock_guard lock(shared_->mu);
  return shared_->in_flight.insert(flight_key(platform, key)).second;
}

void InboundJournal::release(const std::string& platform, const std::string& key) {
  std::lock_guard lock(shared_->mu);
  shared_->in_flight.erase(flight_key(platform, key));
}

net::awaitable<ChannelResult<bool>> InboundJournal::keep(UnifiedIncomingMessage& message, std::string key) {
  const std::string platform(to_string(message.platform));
  db::InboundUpdateRow row;
  row.platform = platform;
  row.update_key = key;
  row.received_at = timestamp::now_ms();
  // An update kept under its bare key before keys named their bot, and
  // offered again since, is the same update.
  std::optional<std::string> bare;
  if (!bot_.empty()) {
    bare = key;
    key = bot_ + ":" + key;
    row.update_key = key;
    row.bot = bot_;
  }
  row.message = to_json_text(message);
  auto stored = co_await shared_->repository->record_inbound_update(std::move(row), std::move(bare),
                                                                    timestamp::now_ms() - kResendWindowMs);
  if (!stored) co_return std::unexpected(ChannelError(std::move(stored.error())));
  if (!*stored) {
    // Its row goes on from the journal (a hand-on), or went already.
    log::debug(kInboundTarget, "update seen before, skipping", {{"platform", platform}, {"key", key}});
    co_return false;
  }
  // Claimed only once stored, so an update offered again never holds back a
  // hand-on of its row; a hand-on that read the new row first has claimed and
  // queued it already, and it is not queued a second time.
  if (!claim(platform, key)) {
    log::debug(kInboundTarget, "update handed on from the journal already", {{"platform", platform}, {"key", key}});
    co_return false;
  }
  message.receipt = std::make_shared<const InboundReceipt>(shared_from_this(), platform, std::move(key));
  if (++shared_->kept % 1000 == 0) co_await forget_old(std::nullopt);
  co_return true;
}

net::awaitable<void> InboundJournal::forget_old(std::optional<std::string> platform) {
  const auto cut = timestamp::now_ms() - kResendWindowMs;
  // A failed clean-up costs room only: the hand-on goes on.
  if (auto pruned = co_await shared_->repository->prune_inbound_updates(cut); !pruned)
    log::warn(kInboundTarget, "failed to forget old inbound updates", {{"error", pruned.error().message()}});
  if (!platform) co_return;
  auto expired = co_await shared_->repository->expire_inbound_updates(*platform, cut);
  if (!expired) {
    log::warn(kInboundTarget, "failed to expire old inbound updates",
              {{"platform", *platform}, {"error", expired.error().message()}});
  } else if (*expired > 0) {
    // Tried and never answered for longer than any platform would still
    // take an answer; what no road tried stays.
    log::warn(kInboundTarget, "kept inbound updates expired unhandled", {{"platform", *platform}, {"count", *expired}});
  }
}

net::awaitable<bool> InboundJournal::change(const InboundReceipt& receipt, db::InboundUpdateChange change,
                                            std::string_view step) {
  auto written = co_await shared_->repository->change_inbound_update(receipt.platform, receipt.key, std::move(change));
  if (!written) {
    log::warn(kInboundTarget, "failed to write an inbound update's step",
              {{"platform", receipt.platform}, {"key", receipt.key}, {"step", step}, {"error", written.error().message()}});
    co_return false;
  }
  if (!*written)
    log::debug(kInboundTarget, "inbound update moved on before this step",
               {{"platform", receipt.platform}, {"key", receipt.key}, {"step", step}});
  co_return *written;
}

net::awaitable<bool> InboundJournal::began(const InboundReceipt& receipt) {
  auto written = co_await shared_->repository->begin_inbound_road(receipt.platform, receipt.key, shared_->self,
                                                                  receipt.resumed() ? 1 : 0);
  if (written && *written) {
    const auto& row = (*written)->update;
    receipt.state = row.state;
    receipt.message_id = row.message_id;
    receipt.conversation_id = row.conversation_id;
    receipt.shown_id = (*written)->shown_id;
    ++shared_->active;
    co_return true;
  }
  // Handled since it was read (a live road sent it), or the row could not
  // be written: no road goes on without its row knowing. A failed write
  // leaves the update for the retrier.
  if (!receipt.released_.exchange(true)) release(receipt.platform, receipt.key);
  if (!written) {
    log::warn(kInboundTarget, "failed to begin an inbound update's road",
              {{"platform", receipt.platform}, {"key", receipt.key}, {"error", written.error().message()}});
    notify(co_await net::this_coro::executor, receipt.platform, RoadEnd::later);
  } else {
    log::debug(kInboundTarget, "inbound update handled before its road began",
               {{"platform", receipt.platform}, {"key", receipt.key}});
  }
  co_return false;
}

net::awaitable<bool> InboundJournal::handed(const InboundReceipt& receipt, std::string message_id,
                                            std::string conversation_id) {
  db::InboundUpdateChange step;
  step.state = "handed";
  step.message_id = std::move(message_id);
  step.conversation_id = std::move(conversation_id);
  step.when_state = {"received", "handed"};
  step.when_road = shared_->self;
  co_return co_await change(receipt, std::move(step), "handed");
}

net::awaitable<bool> InboundJournal::answered(const InboundReceipt& receipt) {
  db::InboundUpdateChange step;
  step.state = "answered";
  // Only a prompt that left (its row marked handed) can have been answered:
  // a turn whose prompt was withheld leaves its row received.
  step.when_state = {"handed", "answered"};
  step.when_road = shared_->self;
  co_return co_await change(receipt, std::move(step), "answered");
}

net::awaitable<bool> InboundJournal::shown(const InboundReceipt& receipt, std::string platform_message_id) {
  db::InboundUpdateChange step;
  step.shown_id = std::move(platform_message_id);
  step.when_road = shared_->self;
  co_return co_await change(receipt, std::move(step), "shown");
}

net::awaitable<void> InboundJournal::ended(const InboundReceipt& receipt, RoadEnd end) {
  db::InboundUpdateChange written;
  written.give_road = true;
  written.when_road = shared_->self;
  if (end == RoadEnd::done) {
    written.state = std::string("sent");
    written.handled_at = timestamp::now_ms();
  } else {
    if (const auto until = receipt.not_before.load(); until > 0 && end == RoadEnd::later) written.not_before = until;
    log::info(kInboundTarget, "update not answered, kept for a later try",
              {{"platform", receipt.platform}, {"key", receipt.key}, {"end", end_name(end)}});
  }
  (void)co_await change(receipt, std::move(written), "ended");
  --shared_->active;
  // Free for the round its end may wake, though its message still lives.
  if (!receipt.released_.exchange(true)) release(receipt.platform, receipt.key);
  notify(co_await net::this_coro::executor, receipt.platform, end);
}

net::awaitable<void> InboundJournal::drop(const std::string& platform, const std::string& key) {
  auto done = co_await shared_->repository->mark_inbound_update_handled(platform, key, timestamp::now_ms());
  // The update would be handed on once more by the next hand-on.
  if (!done)
    log::warn(kInboundTarget, "failed to mark an inbound update handled",
              {{"platform", platform}, {"key", key}, {"error", done.error().message()}});
}

net::awaitable<ChannelResult<std::size_t>> InboundJournal::hand_on_kept(std::string platform, Deliver deliver,
                                                                        std::function<bool()> running,
                                                                        std::size_t window) {
  co_await forget_old(platform);
  // Roads a process left under way: counted toward a give-up only when that
  // process died in them (a normal stop wrote itself down).
  std::vector<std::string> stopped;
  {
    std::lock_guard lock(shared_->mu);
    stopped = shared_->stopped;
  }
  auto freed = co_await shared_->repository->free_left_roads(platform, shared_->self, std::move(stopped));
  if (!freed) co_return std::unexpected(ChannelError(std::move(freed.error())));
  if (*freed > 0)
    log::info(kInboundTarget, "kept inbound updates whose road a dead process left", {{"platform", platform}, {"count", *freed}});
  const auto bot = bot_of(platform);
  // Places of the window in use; each receipt tells its end on `freed`.
  std::size_t in_use = 0;
  auto [freed_tx, freed_rx] = Mpsc<bool>::make(window + 1);
  std::size_t handed = 0;
  std::int64_t after = 0;
  std::optional<std::int64_t> waiting;
  auto& shutdown = process_shutdown();
  auto stopped_now = [&] { return shutdown.triggered() || !running(); };
  auto done = [&]() -> std::size_t {
    std::lock_guard lock(shared_->mu);
    if (waiting) {
      shared_->waiting[platform] = *waiting;
    } else {
      shared_->waiting.erase(platform);
    }
    return handed;
  };
  for (;;) {
    auto page = co_await shared_->repository->get_unhandled_inbound_updates(platform, after, kHandOnPage);
    if (!page) co_return std::unexpected(ChannelError(std::move(page.error())));
    if (page->empty()) break;
    after = page->back().seq;
    for (auto& kept : *page) {
      auto& row = kept.update;
      // Another bot's update could not be answered by this one: it waits
      // for its own.
      if (row.bot && bot && *row.bot != *bot) continue;
      // The platform asked for a wait: no road before its end.
      if (kept.not_before && *kept.not_before > timestamp::now_ms()) {
        waiting = waiting ? std::min(*waiting, *kept.not_before) : *kept.not_before;
        continue;
      }
      while (!stopped_now() && in_use >= window) {
        co_await wait_freed(freed_rx);
        for (--in_use; in_use > 0 && freed_rx.try_recv(); --in_use) {
        }
      }
      if (stopped_now()) co_return done();
      // On a road of this process (queued by its plugin, or by an earlier
      // hand-on): that road reports its own end. Claimed before anything is
      // decided on the row, so no road of this process starts beside it.
      if (!claim(platform, row.update_key)) continue;
      auto unclaim = [&] { release(platform, row.update_key); };
      if (kept.open_roads >= kMaxOpenRoads) {
        // Processes died in its roads that often: handing it on again would
        // not change that.
        log::warn(kInboundTarget, "kept inbound update given up",
                  {{"platform", row.platform}, {"key", row.update_key}, {"open_roads", kept.open_roads}});
        co_await drop(row.platform, row.update_key);
        unclaim();
        continue;
      }
      auto message = from_json_text<UnifiedIncomingMessage>(row.message);
      if (!message || to_string(message->platform) != row.platform) {
        // Nothing can hand it on: it counts as handled, with a trace.
        log::warn(kInboundTarget, "unreadable kept update dropped",
                  {{"platform", row.platform},
                   {"key", row.update_key},
                   {"error", message ? std::string("platform differs from its row") : message.error().to_string()}});
        co_await drop(row.platform, row.update_key);
        unclaim();
        continue;
      }
      ++in_use;
      auto receipt = std::make_shared<InboundReceipt>(shared_from_this(), platform, row.update_key, kept.hand_ons + 1,
                                                      freed_tx);
      receipt->state = row.state;
      receipt->message_id = row.message_id;
      receipt->conversation_id = row.conversation_id;
      receipt->shown_id = kept.shown_id;
      message->receipt = std::move(receipt);
      // The row may have been handled since the page was read (a live road
      // ended it): the road's `began` finds that and goes no further.
      if (!co_await deliver(std::move(*message))) co_return done();
      ++handed;
    }
  }
  co_return done();
}

}  // namespace kalvex::channel
