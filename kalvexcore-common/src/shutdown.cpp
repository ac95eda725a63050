#include "kalvexcore-common/shutdown.hpp"

#include <vector>

namespace kalvex {
namespace detail {
namespace {

std::vector<PendingOp<bool>> drain(WaitQueue<bool>& q) {
  std::vector<PendingOp<bool>> out;
  while (auto w = q.pop_front()) out.push_back(std::move(w->op));
  return out;
}

}  // namespace

void ShutdownState::trigger() {
  std::vector<PendingOp<bool>> out;
  {
    std::lock_guard lock(mu);
    if (triggered) return;
    triggered = true;
    out = drain(waiters);
  }
  source.request_stop();
  for (auto& op : out) std::move(op).complete(true);
}

void ShutdownState::start_wait(PendingOp<bool> op, std::uint64_t id) {
  {
    std::lock_guard lock(mu);
    if (!triggered) {
      waiters.push(id, std::move(op));
      return;
    }
  }
  std::move(op).complete(true);
}

void ShutdownState::cancel(std::uint64_t id) {
  std::optional<WaitQueue<bool>::Entry> w;
  {
    std::lock_guard lock(mu);
    w = waiters.take(id);
  }
  if (w) std::move(w->op).complete(false);
}

void ShutdownState::abandon() {
  std::vector<PendingOp<bool>> out;
  {
    std::lock_guard lock(mu);
    out = drain(waiters);
  }
  for (auto& op : out) std::move(op).complete(false);
}

}  // namespace detail

ShutdownSignal::ShutdownSignal() : state_(std::make_shared<detail::ShutdownState>()) {}

ShutdownSignal::~ShutdownSignal() { state_->abandon(); }

void ShutdownSignal::trigger() { state_->trigger(); }

bool ShutdownSignal::triggered() const {
  std::lock_guard lock(state_->mu);
  return state_->triggered;
}

ShutdownSignal& process_shutdown() {
  // Never destroyed: tasks may still consult it while statics are torn down.
  static ShutdownSignal* const signal = new ShutdownSignal();
  return *signal;
}

}  // namespace kalvex
