#pragma once
// The journal of inbound updates. A plugin confirms an update to its platform
// (a Telegram offset, a stream acknowledgement, a WeChat cursor) only once the
// update is kept here, and the road marks it handled when it is done with it:
// a stop or a crash in between loses nothing, as the next start hands on what
// was kept and not handled, and an update the platform sends again (its
// confirmation had not reached it yet) is known by its key.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kalvexcore-channel/types.hpp"
#include "kalvexcore-db/repos/channels.hpp"

namespace kalvex::channel {

class InboundJournal;

// Carried by a kept message to the road's end.
struct InboundReceipt {
  std::shared_ptr<InboundJournal> journal;
  std::string platform;
  std::string key;
};

class InboundJournal : public std::enable_shared_from_this<InboundJournal> {
 public:
  explicit InboundJournal(std::shared_ptr<db::IChannelRepository> repository) : repository_(std::move(repository)) {}

  // Keeps the message under its platform and the platform's `key` of the
  // update, and attaches its receipt. False when that update was kept before
  // (it is handled, or will be): the platform sent it again.
  boost::asio::awaitable<ChannelResult<bool>> keep(UnifiedIncomingMessage& message, std::string key);
  // The road is done with the message, whatever came of it.
  boost::asio::awaitable<void> handled(const InboundReceipt& receipt);
  // What was kept and never handled, oldest first, receipts attached. Entries
  // handled more than two days ago (no platform sends an update again that
  // late) are forgotten here and after every 1000th keep.
  boost::asio::awaitable<ChannelResult<std::vector<UnifiedIncomingMessage>>> unhandled();

 private:
  boost::asio::awaitable<ChannelResult<>> forget_old();

  std::shared_ptr<db::IChannelRepository> repository_;
  std::atomic<std::uint64_t> kept_{0};
};

}  // namespace kalvex::channel
