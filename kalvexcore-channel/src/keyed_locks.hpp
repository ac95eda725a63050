#pragma once
// One asynchronous lock per key, alive while someone holds or waits for it.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kalvexcore-runtime/async_rwlock.hpp"

namespace kalvex::channel {

class KeyedLocks {
 public:
  std::shared_ptr<kalvexcore_runtime::AsyncRwLock> get(const std::string& key) {
    std::lock_guard lock(mu_);
    if (locks_.size() > 1024) std::erase_if(locks_, [](const auto& e) { return e.second.expired(); });
    auto& weak = locks_[key];
    auto strong = weak.lock();
    if (!strong) {
      strong = std::make_shared<kalvexcore_runtime::AsyncRwLock>();
      weak = strong;
    }
    return strong;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<kalvexcore_runtime::AsyncRwLock>> locks_;
};

}  // namespace kalvex::channel
