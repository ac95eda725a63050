#pragma once
// One async mutex per conversation id, for the operations that read, change
// and write a conversation's extra JSON: holding it keeps one writer from
// dropping another's change. Entries live while someone holds or waits.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kalvexcore-runtime/async_mutex.hpp"

namespace kalvexcore_conversation {

class ConversationLocks {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(std::shared_ptr<kalvexcore_runtime::AsyncMutex> mutex, kalvexcore_runtime::AsyncMutex::Guard guard)
        : mutex_(std::move(mutex)), guard_(std::move(guard)) {}
    bool owns_lock() const { return guard_.owns_lock(); }

   private:
    std::shared_ptr<kalvexcore_runtime::AsyncMutex> mutex_;  // outlives guard_ (declared first)
    kalvexcore_runtime::AsyncMutex::Guard guard_;
  };

  boost::asio::awaitable<Guard> lock(std::string conversation_id);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<kalvexcore_runtime::AsyncMutex>> entries_;
};

}  // namespace kalvexcore_conversation
