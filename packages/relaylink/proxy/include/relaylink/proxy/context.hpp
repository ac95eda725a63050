#pragma once
// A cancellation token for dials (the run's `ctx`): cancelling it cuts every
// dial and handshake that was given it. Copies share one state; any thread.
//
//   Context ctx;                  // a fresh, live token
//   auto reg = ctx.on_cancel([&] { /* cut the dial short */ });
//   ctx.cancel();                 // runs every registered callback once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace relaylink::proxy {

class Context {
 public:
  Context();

  void cancel() const;
  bool cancelled() const;

  // Removes its callback when it ends. A callback may still be running on
  // the cancelling thread then, so it should only post work and hold what
  // it touches by shared_ptr.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct State;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Runs `fn` on the cancelling thread when the token is cancelled, or at
  // once (on this thread) when it already is.
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

 private:
  std::shared_ptr<Registration::State> state_;
};

}  // namespace relaylink::proxy
