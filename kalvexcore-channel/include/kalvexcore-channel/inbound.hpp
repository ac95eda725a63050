#pragma once
// The journal of inbound updates. A plugin confirms an update to its platform
// (a Telegram offset, a stream acknowledgement, a WeChat cursor) only once the
// update is kept here, and the road marks it handled when it is done with it:
// a stop or a crash in between loses nothing, as a later start (or enable)
// hands on what was kept and not handled, and an update the platform sends
// again (its confirmation had not reached it yet) is known by its key.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kalvexcore-channel/types.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-db/repos/channels.hpp"

namespace kalvex::channel {

class InboundJournal;

// How a kept update's road ended. `done`: nothing more is owed (the reply or
// answer reached the chat, its failure was shown, or it can never be answered).
// `later`: it failed for a reason that may pass; the platform's retrier hands
// it on after its delay. `stopped`: the plugin went (a stop, a disable, the
// process's shutdown); the start or enable that follows hands it on.
enum class RoadEnd { done, later, stopped };

// Carried by a kept message to the road's end. While it lives its update is
// queued or in flight in this process, so no hand-on of the kept updates
// queues it a second time; its end frees the hand-on's place for the next.
class InboundReceipt {
 public:
  InboundReceipt(std::shared_ptr<InboundJournal> journal, std::string platform, std::string key,
                 std::int64_t hand_ons = 0, std::optional<MpscSender<bool>> place = std::nullopt);
  InboundReceipt(const InboundReceipt&) = delete;
  InboundReceipt& operator=(const InboundReceipt&) = delete;
  ~InboundReceipt();

  std::shared_ptr<InboundJournal> journal;
  std::string platform;
  std::string key;  // as stored: the bot's id, when the plugin names one, and the platform's key
  // 0 for an update kept by this process (its first road); for one handed on
  // from the journal, the hand-ons so far with this one: the process that
  // kept it (or an earlier hand-on) may have begun its road already.
  std::int64_t hand_ons = 0;
  // Where the row stood when its road began ("received" for a first road),
  // and what its earlier roads wrote there: the message its text was stored
  // as, where, and the platform's id of the message the chat shows for it.
  // Read by `began` with its write (a page read before a wait is stale);
  // only the road's own task touches them.
  mutable std::string state = "received";
  mutable std::optional<std::string> message_id;
  mutable std::optional<std::string> conversation_id;
  mutable std::optional<std::string> shown_id;
  // A not-before time (ms) the road asks its row to keep when it ends
  // `later` (the platform asked for a long wait); 0: none.
  mutable std::atomic<std::int64_t> not_before{0};

  bool resumed() const { return hand_ons > 0; }
  // Gives the hand-on's window place back before the road ends: for an
  // update whose road waits on another's (a stranger's message covered by the
  // reply in flight), so the wait holds back no other update.
  void free_place() const;

 private:
  friend class InboundJournal;
  // Told once when its place is free (the hand-on waits for any of them).
  mutable std::optional<MpscSender<bool>> place_;
  // Its claim was given back (at its road's end, or when it goes).
  mutable std::atomic<bool> released_{false};
};

class InboundJournal : public std::enable_shared_from_this<InboundJournal> {
 public:
  explicit InboundJournal(std::shared_ptr<db::IChannelRepository> repository);
  // The file where each process that stopped normally is written down, read
  // now (without one, no process is taken for stopped normally). Set before
  // the first hand-on.
  void keep_stops_in(std::filesystem::path stops);

  // The same journal for the updates of one bot of `platform`: their keys and
  // rows name it, so the update ids of another bot of the platform (a new
  // token) never meet them, and its kept updates wait for it.
  std::shared_ptr<InboundJournal> for_bot(PluginType platform, std::string bot_id) const;
  // The bot the running plugin of `platform` named last (none: none named).
  std::optional<std::string> bot_of(const std::string& platform) const;

  // Keeps the message under its platform and the platform's `key` of the
  // update, and attaches its receipt. False when that update was kept before
  // (it is handled, or will be): the platform sent it again.
  boost::asio::awaitable<ChannelResult<bool>> keep(UnifiedIncomingMessage& message, std::string key);

  // The road's steps. Each is one conditional write on the row, and the
  // road whose write changed nothing stops: `began` takes the row's road for
  // this process (false: the row is handled, or another road holds it; the
  // road does nothing more), `handed` records the stored message while the
  // row is not past "handed", `answered` follows the turn's end, `shown`
  // keeps the platform's id of the message the chat shows, and `ended` gives
  // the road back and, for `done`, marks the update handled. A write that
  // fails is logged and counts as not written.
  boost::asio::awaitable<bool> began(const InboundReceipt& receipt);
  boost::asio::awaitable<bool> handed(const InboundReceipt& receipt, std::string message_id,
                                      std::string conversation_id);
  boost::asio::awaitable<bool> answered(const InboundReceipt& receipt);
  boost::asio::awaitable<bool> shown(const InboundReceipt& receipt, std::string platform_message_id);
  boost::asio::awaitable<void> ended(const InboundReceipt& receipt, RoadEnd end);

  // Writes down that this process stopped normally: the roads it still
  // holds then were ended by the stop, and count toward no give-up (also
  // when their marks could not be written).
  void record_stop() const;
  // The process's name on the roads it holds.
  const std::string& self() const { return shared_->self; }
  // The earliest not-before time (ms) the last hand-on of `platform` left
  // waiting, if any.
  std::optional<std::int64_t> waiting_until(const std::string& platform) const;

  // Told of each road's end (after its write): the manager's retriers.
  // Called on the ending road's executor.
  using EndListener =
      std::function<void(const boost::asio::any_io_executor& executor, const std::string& platform, RoadEnd end)>;
  void on_end(EndListener listener);
  // Roads begun and not ended in this process.
  std::size_t active_roads() const { return shared_->active.load(); }

  // Hands on what of `platform` was kept and not handled, oldest first, page
  // by page, with at most `window` of them in flight (a receipt's end frees a
  // place); updates queued or in flight in this process are skipped, and so
  // are those of another bot than the platform's running one. Ends when
  // `running()` turns false, `deliver` refuses or the process shuts down. A
  // row that cannot be read is dropped, one whose roads never ended
  // `kMaxOpenRoads` times is given up, each with a warning. How many went on.
  using Deliver = std::function<boost::asio::awaitable<bool>(UnifiedIncomingMessage)>;
  boost::asio::awaitable<ChannelResult<std::size_t>> hand_on_kept(std::string platform, Deliver deliver,
                                                                  std::function<bool()> running,
                                                                  std::size_t window = kHandOnWindow);

  // Entries handled more than two days ago (no platform sends an update
  // again that late) are forgotten, and entries of `platform` kept longer
  // than that, never handled, that a hand-on tried are dropped with a
  // warning; at each hand-on and (handled ones) after every 1000th keep.
  boost::asio::awaitable<void> forget_old(std::optional<std::string> platform);

  static constexpr std::int64_t kMaxOpenRoads = 5;
  static constexpr std::size_t kHandOnWindow = 128;
  static constexpr std::int64_t kHandOnPage = 256;
  static constexpr std::int64_t kResendWindowMs = 2 * 24 * 3600 * 1000LL;

 private:
  friend class InboundReceipt;
  struct Shared {
    std::shared_ptr<db::IChannelRepository> repository;
    std::atomic<std::uint64_t> kept{0};
    std::atomic<std::size_t> active{0};
    mutable std::mutex mu;
    std::unordered_set<std::string> in_flight;  // platform '\n' stored key
    std::unordered_map<std::string, std::string> bots;  // platform -> its running bot
    std::unordered_map<std::string, std::int64_t> waiting;  // platform -> earliest not-before left
    EndListener listener;
    std::string self;  // random per process
    std::optional<std::filesystem::path> stops;
    std::vector<std::string> stopped;  // processes that stopped normally
  };
  InboundJournal(std::shared_ptr<Shared> shared, std::string bot) : shared_(std::move(shared)), bot_(std::move(bot)) {}
  bool claim(const std::string& platform, const std::string& key);
  void release(const std::string& platform, const std::string& key);
  boost::asio::awaitable<bool> change(const InboundReceipt& receipt, db::InboundUpdateChange change,
                                      std::string_view step);
  void notify(const boost::asio::any_io_executor& executor, const std::string& platform, RoadEnd end) const;
  boost::asio::awaitable<void> drop(const std::string& platform, const std::string& key);

  std::shared_ptr<Shared> shared_;
  std::string bot_;
};

}  // namespace kalvex::channel
