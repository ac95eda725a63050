#pragma once
// Results shared by the channel types (Broadcast, Mpsc, OneShot). Failures
// are values: a receive yields std::expected<T, RecvError>, a send that
// cannot deliver hands its value back inside SendError.
#include <cstdint>
#include <expected>
#include <string_view>

namespace kalvex {

enum class ChannelErrc : std::uint8_t {
  closed,     // no more values will arrive / the receiving side is gone
  empty,      // try_recv: nothing there yet
  full,       // try_send: no room
  lagged,     // Broadcast: the receiver fell behind; `skipped` values are lost
  cancelled,  // the operation was cancelled through its cancellation slot
};

std::string_view to_string(ChannelErrc code) noexcept;

struct RecvError {
  ChannelErrc code;
  std::uint64_t skipped = 0;  // lagged only

  friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <class T>
using RecvResult = std::expected<T, RecvError>;

template <class T>
struct SendError {
  ChannelErrc code;
  T value;  // the value that was not delivered
};

template <class T>
using SendResult = std::expected<void, SendError<T>>;

// The end of a wait that takes or sends nothing: success, `closed` or
// `cancelled`.
using WaitResult = std::expected<void, ChannelErrc>;

}  // namespace kalvex
