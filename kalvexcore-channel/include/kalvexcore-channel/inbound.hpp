#pragma once
// The journal of inbound updates. A plugin confirms an update to its platform
// (a Telegram offset, a stream acknowledgement, a WeChat cursor) only once the
// update is kept here, and the road marks it handled when it is done with it:
// a stop or a crash in between loses nothing, as a later start (or enable)
// hands on what was kept and not handled, and an update the platform sends
// again (its confirmation had not reached it yet) is known by its key.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "kalvexcore-channel/types.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-db/repos/channels.hpp"

namespace kalvex::channel {

class InboundJournal;

// Carried by a kept message to the road's end. While it lives its update is
// queued or in flight in this process, so no hand-on of the kept updates
// queues it a second time; its end frees the hand-on's place for the next.
class InboundReceipt {
 public:
  InboundReceipt(std::shared_ptr<InboundJournal> journal, std::string platform, std::string key,
                 std::int64_t hand_ons = 0, std::optional<OneShotSender<bool>> done = std::nullopt);
  InboundReceipt(const InboundReceipt&) = delete;
  InboundReceipt& operator=(const InboundReceipt&) = delete;
  ~InboundReceipt();

  std::shared_ptr<InboundJournal> journal;
  std::string platform;
  std::string key;  // as stored: the bot's id, when the plugin names one, and the platform's key
  // 0 for an update kept by this process; for one handed on from the
  // journal, its hand-ons so far with this one: the process that kept it (or
  // an earlier hand-on) may have begun its road already.
  std::int64_t hand_ons = 0;

 private:
  std::optional<OneShotSender<bool>> done_;
};

class InboundJournal : public std::enable_shared_from_this<InboundJournal> {
 public:
  explicit InboundJournal(std::shared_ptr<db::IChannelRepository> repository);

  // The same journal for the updates of one bot: their keys name it, so the
  // update ids of another bot of the platform (a new token) never meet them.
  std::shared_ptr<InboundJournal> for_bot(std::string bot_id) const;

  // Keeps the message under its platform and the platform's `key` of the
  // update, and attaches its receipt. False when that update was kept before
  // (it is handled, or will be): the platform sent it again.
  boost::asio::awaitable<ChannelResult<bool>> keep(UnifiedIncomingMessage& message, std::string key);
  // The road is done with the message: it is not handed on again.
  boost::asio::awaitable<void> handled(const InboundReceipt& receipt);

  // Hands on what of `platform` was kept and not handled, oldest first, page
  // by page, with at most `window` of them in flight (a receipt's end frees a
  // place); updates queued or in flight in this process are skipped. Ends
  // when `running()` turns false, `deliver` refuses or the process shuts
  // down. A row that cannot be read is dropped, one handed on `kMaxHandOns`
  // times already is given up, each with a warning. How many went on.
  using Deliver = std::function<boost::asio::awaitable<bool>(UnifiedIncomingMessage)>;
  boost::asio::awaitable<ChannelResult<std::size_t>> hand_on_kept(std::string platform, Deliver deliver,
                                                                  std::function<bool()> running,
                                                                  std::size_t window = kHandOnWindow);

  // Entries handled more than two days ago (no platform sends an update
  // again that late) are forgotten, and entries kept longer than that and
  // never handled are dropped with a warning; at each hand-on and after every
  // 1000th keep.
  boost::asio::awaitable<ChannelResult<>> forget_old();

  static constexpr std::int64_t kMaxHandOns = 5;
  static constexpr std::size_t kHandOnWindow = 128;
  static constexpr std::int64_t kHandOnPage = 256;

 private:
  friend class InboundReceipt;
  struct Shared {
    std::shared_ptr<db::IChannelRepository> repository;
    std::atomic<std::uint64_t> kept{0};
    std::mutex mu;
    std::unordered_set<std::string> in_flight;  // platform '\n' stored key
  };
  InboundJournal(std::shared_ptr<Shared> shared, std::string bot) : shared_(std::move(shared)), bot_(std::move(bot)) {}
  bool claim(const std::string& platform, const std::string& key);
  void release(const std::string& platform, const std::string& key);
  boost::asio::awaitable<void> drop(const std::string& platform, const std::string& key);

  std::shared_ptr<Shared> shared_;
  std::string bot_;
};

}  // namespace kalvex::channel
