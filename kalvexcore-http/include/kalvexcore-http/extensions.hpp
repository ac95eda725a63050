#pragma once
// A small map from a type to one value of that type, carried by a request or
// a response so that layers can hand typed values to each other (the signed-in
// user, the error context of a response) without the core knowing them.
#include <any>
#include <utility>
#include <vector>

namespace kalvex::http {

class Extensions {
 public:
  template <class T>
  T* get() {
    for (auto& [key, value] : items_)
      if (key == type_key<T>()) return std::any_cast<T>(&value);
    return nullptr;
  }
  template <class T>
  const T* get() const {
    for (const auto& [key, value] : items_)
      if (key == type_key<T>()) return std::any_cast<T>(&value);
    return nullptr;
  }
  // Stores the value, replacing an earlier value of the same type.
  template <class T>
  T& insert(T value) {
    if (T* old = get<T>()) {
      *old = std::move(value);
      return *old;
    }
    items_.emplace_back(type_key<T>(), std::any(std::move(value)));
    return *std::any_cast<T>(&items_.back().second);
  }
  template <class T>
  bool remove() {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == type_key<T>()) {
        items_.erase(it);
        return true;
      }
    }
    return false;
  }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

 private:
  template <class T>
  static const void* type_key() {
    static const char key = 0;
    return &key;
  }
  std::vector<std::pair<const void*, std::any>> items_;
};

}  // namespace kalvex::http
