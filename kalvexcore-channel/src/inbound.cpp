#include "kalvexcore-channel/inbound.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <deque>
#include <unordered_map>
#include <unordered_set>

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
}

namespace {
namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kInboundTarget = "kalvexcore_channel::inbound";
constexpr std::int64_t kForgetAfterMs = 2 * 24 * 3600 * 1000LL;

std::string flight_key(const std::string& platform, const std::string& key) { return platform + '\n' + key; }

// A place of the hand-on's window is free again once its receipt is gone.
net::awaitable<void> wait_freed(OneShotReceiver<bool>& freed) {
  auto& shutdown = process_shutdown();
  if (shutdown.triggered()) co_return;
  (void)co_await serialized(freed.async_recv() || shutdown.async_wait());
}
}  // namespace

InboundReceipt::InboundReceipt(std::shared_ptr<InboundJournal> journal_, std::string platform_, std::string key_,
                               std::int64_t hand_ons_, std::optional<OneShotSender<bool>> done)
    : journal(std::move(journal_)),
      platform(std::move(platform_)),
      key(std::move(key_)),
      hand_ons(hand_ons_),
      done_(std::move(done)) {}

InboundReceipt::~InboundReceipt() {
  if (journal) journal->release(platform, key);
}

InboundJournal::InboundJournal(std::shared_ptr<db::IChannelRepository> repository)
    : shared_(std::make_shared<Shared>()) {
  shared_->repository = std::move(repository);
}

std::shared_ptr<InboundJournal> InboundJournal::for_bot(std::string bot_id) const {
  return std::shared_ptr<InboundJournal>(new InboundJournal(shared_, std::move(bot_id)));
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
  if (!bot_.empty()) key = bot_ + ":" + key;
  db::InboundUpdateRow row{platform, key, to_json_text(message), timestamp::now_ms(), std::nullopt};
  auto stored = co_await shared_->repository->record_inbound_update(std::move(row));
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
  if (++shared_->kept % 1000 == 0) {
    if (auto forgotten = co_await forget_old(); !forgotten)
      log::warn(kInboundTarget, "failed to forget old inbound updates", {{"error", forgotten.error().to_string()}});
  }
  co_return true;
}

net::awaitable<ChannelResult<>> InboundJournal::forget_old() {
  const auto cut = timestamp::now_ms() - kForgetAfterMs;
  auto pruned = co_await shared_->repository->prune_inbound_updates(cut);
  if (!pruned) co_return std::unexpected(ChannelError(std::move(pruned.error())));
  auto expired = co_await shared_->repository->expire_inbound_updates(cut);
  if (!expired) co_return std::unexpected(ChannelError(std::move(expired.error())));
  if (*expired > 0) {
    // No platform would still take an answer to them, nor send them again.
    log::warn(kInboundTarget, "kept inbound updates expired unhandled", {{"count", *expired}});
  }
  co_return ChannelResult<>{};
}

net::awaitable<void> InboundJournal::handled(const InboundReceipt& receipt) {
  co_await drop(receipt.platform, receipt.key);
}

net::awaitable<void> InboundJournal::drop(const std::string& platform, const std::string& key) {
  auto done = co_await shared_->repository->mark_inbound_update_handled(platform, key, timestamp::now_ms());
  // The update would be handed on once more at the next start.
  if (!done)
    log::warn(kInboundTarget, "failed to mark an inbound update handled",
              {{"platform", platform}, {"key", key}, {"error", done.error().message()}});
}

net::awaitable<ChannelResult<std::size_t>> InboundJournal::hand_on_kept(std::string platform, Deliver deliver,
                                                                        std::function<bool()> running,
                                                                        std::size_t window) {
  if (auto forgotten = co_await forget_old(); !forgotten) co_return std::unexpected(std::move(forgotten.error()));
  std::deque<OneShotReceiver<bool>> places;
  std::size_t handed = 0;
  std::int64_t after = 0;
  auto& shutdown = process_shutdown();
  for (;;) {
    auto page = co_await shared_->repository->get_unhandled_inbound_updates(platform, after, kHandOnPage);
    if (!page) co_return std::unexpected(ChannelError(std::move(page.error())));
    if (page->empty()) break;
    after = page->back().seq;
    // What of the page may go: claimed here (not on a road of this process),
    // then counted in one transaction before any of it goes, so an update
    // whose road ends the process is given up after a few starts instead of
    // ending every one.
    std::unordered_map<std::string, std::pair<UnifiedIncomingMessage, std::int64_t>> ready;
    std::vector<std::string> keys;
    for (auto& kept : *page) {
      auto& row = kept.update;
      if (kept.hand_ons >= kMaxHandOns) {
        // Its road never ended (it took the process down) or never reached
        // a running plugin: handing it on again would not change that.
        log::warn(kInboundTarget, "kept inbound update given up",
                  {{"platform", row.platform}, {"key", row.update_key}, {"hand_ons", kept.hand_ons}});
        co_await drop(row.platform, row.update_key);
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
        continue;
      }
      if (!claim(platform, row.update_key)) continue;
      keys.push_back(row.update_key);
      ready.emplace(row.update_key, std::pair{std::move(*message), kept.hand_ons});
    }
    if (keys.empty()) continue;
    auto counted = co_await shared_->repository->count_inbound_hand_ons(platform, keys);
    if (!counted) {
      for (const auto& key : keys) release(platform, key);
      co_return std::unexpected(ChannelError(std::move(counted.error())));
    }
    // Those handled meanwhile are not counted and stay behind.
    std::unordered_set<std::string> going(counted->begin(), counted->end());
    for (const auto& key : keys)
      if (!going.contains(key)) release(platform, key);
    for (std::size_t next = 0; next < counted->size(); ++next) {
      const std::string& key = (*counted)[next];
      auto stopped = [&] { return shutdown.triggered() || !running(); };
      while (!stopped() && places.size() >= window) {
        co_await wait_freed(places.front());
        places.pop_front();
      }
      if (stopped()) {
        for (std::size_t rest = next; rest < counted->size(); ++rest) release(platform, (*counted)[rest]);
        co_return handed;
      }
      auto& [message, hand_ons] = ready.at(key);
      auto [freed_tx, freed_rx] = OneShot<bool>::make();
      places.push_back(std::move(freed_rx));
      message.receipt =
          std::make_shared<const InboundReceipt>(shared_from_this(), platform, key, hand_ons + 1, std::move(freed_tx));
      if (!co_await deliver(std::move(message))) {
        for (std::size_t rest = next + 1; rest < counted->size(); ++rest) release(platform, (*counted)[rest]);
        co_return handed;
      }
      ++handed;
    }
  }
  co_return handed;
}

}  // namespace kalvex::channel
