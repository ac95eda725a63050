#pragma once
// ShardedMap<K, V>: a hash map split into shards, each behind its own
// reader-writer lock, for state that many request tasks read and change at
// once (connected clients, revoked tokens, rate-limit counters).
//
// Lookups and walks take a shard's shared lock; changes take one shard's
// exclusive lock. A callback runs while its shard is locked: it must not
// call back into the same map (take what you need and act after it returns).
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace kalvex {

template <class K, class V, class Hash = std::hash<K>, std::size_t Shards = 16>
class ShardedMap {
 public:
  using Map = std::unordered_map<K, V, Hash>;

  // f(const V*): the value, or null when the key is absent. Shared lock.
  template <class F>
  decltype(auto) read(const K& key, F&& f) const {
    const Shard& s = shard_of(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    return std::invoke(std::forward<F>(f), it == s.map.end() ? nullptr : &it->second);
  }

  // f(Map&): the key's whole shard, to find, insert, change or erase in one
  // step. Exclusive lock.
  template <class F>
  decltype(auto) write(const K& key, F&& f) {
    Shard& s = shard_of(key);
    std::unique_lock lock(s.mu);
    return std::invoke(std::forward<F>(f), s.map);
  }

  void insert_or_assign(const K& key, V value) {
    write(key, [&](Map& m) { m.insert_or_assign(key, std::move(value)); });
  }

  bool erase(const K& key) {
    return write(key, [&](Map& m) { return m.erase(key) > 0; });
  }

  // Removes the entry and hands its value back (so that it is destroyed
  // outside the lock), or nothing.
  std::optional<V> take(const K& key) {
    return write(key, [&](Map& m) -> std::optional<V> {
      auto it = m.find(key);
      if (it == m.end()) return std::nullopt;
      std::optional<V> out(std::move(it->second));
      m.erase(it);
      return out;
    });
  }

  bool contains(const K& key) const {
    return read(key, [](const V* v) { return v != nullptr; });
  }

  // f(const K&, const V&) for every entry, one shard at a time under its
  // shared lock; the order is the map's.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  // Removes every entry for which pred(const K&, const V&) holds, one shard
  // at a time under its exclusive lock. Returns how many were removed.
  template <class Pred>
  std::size_t erase_if(Pred&& pred) {
    std::size_t removed = 0;
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      removed += std::erase_if(s.map, [&](const auto& entry) { return pred(entry.first, entry.second); });
    }
    return removed;
  }

  void clear() {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      s.map.clear();
    }
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    Map map;
  };

  Shard& shard_of(const K& key) { return shards_[Hash{}(key) % Shards]; }
  const Shard& shard_of(const K& key) const { return shards_[Hash{}(key) % Shards]; }

  std::array<Shard, Shards> shards_;
};

}  // namespace kalvex
