#include "kalvexcore-conversation/conversation_locks.hpp"

namespace kalvexcore_conversation {

boost::asio::awaitable<ConversationLocks::Guard> ConversationLocks::lock(std::string conversation_id) {
  std::shared_ptr<kalvexcore_runtime::AsyncMutex> mutex;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[conversation_id];
    mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<kalvexcore_runtime::AsyncMutex>();
      slot = mutex;
    }
    // Drop entries nobody holds any more, so the map stays as small as the
    // set of conversations being changed right now.
    if (entries_.size() > 64) std::erase_if(entries_, [](const auto& e) { return e.second.expired(); });
  }
  auto guard = co_await mutex->lock();
  co_return Guard(std::move(mutex), std::move(guard));
}

}  // namespace kalvexcore_conversation
