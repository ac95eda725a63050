#pragma once
// The three-state member of a change request, shared by the API records and
// the repositories' update parameters.
#include <cstdint>
#include <optional>
#include <utility>

namespace kalvex {

// A three-state field of a change request: absent keeps the stored value,
// null clears it, a value sets it.
template <class T>
class Patch {
 public:
  enum class State : std::uint8_t { Keep, Clear, Set };

  Patch() = default;
  static Patch keep() { return Patch(); }
  static Patch clear() { return Patch(State::Clear, std::nullopt); }
  static Patch set(T value) { return Patch(State::Set, std::move(value)); }
  // Stores exactly `value`: sets it when present, clears otherwise.
  static Patch replace_with(std::optional<T> value) { return value ? set(std::move(*value)) : clear(); }

  State state() const { return state_; }
  bool is_keep() const { return state_ == State::Keep; }
  bool is_clear() const { return state_ == State::Clear; }
  bool is_set() const { return state_ == State::Set; }
  // The new value; only meaningful when is_set().
  const T& value() const { return *value_; }
  T& value() { return *value_; }

  // Applies the change to a stored optional value.
  void apply_to(std::optional<T>& stored) const {
    if (state_ == State::Clear) stored.reset();
    if (state_ == State::Set) stored = *value_;
  }

  friend bool operator==(const Patch&, const Patch&) = default;

 private:
  Patch(State s, std::optional<T> v) : state_(s), value_(std::move(v)) {}
  State state_ = State::Keep;
  std::optional<T> value_;
};

}  // namespace kalvex
