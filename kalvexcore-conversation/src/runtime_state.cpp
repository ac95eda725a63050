#include "kalvexcore-conversation/runtime_state.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>

#include "kalvexcore-common/broadcast.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvexcore_conversation {

namespace log = kalvex::log;
using kalvex::json;
using kalvex::api::ConversationRuntimeStateKind;
using kalvex::api::ConversationRuntimeSummary;

namespace {

constexpr std::string_view kStateTarget = "kalvexcore_conversation::runtime_state";
constexpr std::string_view kPoisonedText = "conversation runtime state lock poisoned";


template <class Set>
bool erase_id(Set& set, std::string_view id) {
  const auto it = set.find(id);
  if (it == set.end()) return false;
  set.erase(it);
  return true;
}

}  // namespace

std::string_view to_string(RuntimeLifecycleState state) {
  switch (state) {
    case RuntimeLifecycleState::Active: return "Active";
    case RuntimeLifecycleState::Deleting: return "Deleting";
    case RuntimeLifecycleState::Cancelling: return "Cancelling";
    case RuntimeLifecycleState::ShuttingDown: return "ShuttingDown";
  }
  return "Active";
}

// Wakes every waiter registered before the notification (a receiver that
// has subscribed gets the value even if it has not begun to wait); nothing
// is kept for later waiters. Several releases before a waiter reads show up
// as a lag, which wakes it all the same.
struct ConversationRuntimeStateService::ReleaseNotification {
  kalvex::Broadcast<std::uint8_t> channel{1};
};

ConversationRuntimeStateService::ConversationRuntimeStateService()
    : released_(std::make_unique<ReleaseNotification>()) {}

ConversationRuntimeStateService::~ConversationRuntimeStateService() = default;

// The body of every locked section: an exception escaping it leaves the
// state in an unknown shape, so the lock is poisoned for good.
template <class F>
decltype(auto) ConversationRuntimeStateService::guarded(F&& f) {
  try {
    return f(state_);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

std::unique_lock<std::mutex> ConversationRuntimeStateService::lock_checked(std::string_view poisoned_warning,
                                                                          std::string_view conversation_id) const {
  std::unique_lock lk(mu_);
  if (!poisoned_) return lk;
  lk.unlock();
  log::warn(kStateTarget, poisoned_warning, {{"conversation_id", conversation_id}});
  return {};
}

std::expected<TurnClaim, ConversationError> ConversationRuntimeStateService::try_claim_turn(
    const std::shared_ptr<ConversationRuntimeStateService>& service, std::string_view conversation_id,
    std::string_view turn_id) {
  auto& self = *service;
  std::unique_lock lk(self.mu_);
  if (self.poisoned_) {
    log::warn(kStateTarget, "conversation runtime state lock poisoned while claiming turn",
              {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    return std::unexpected(ConversationError::internal(std::string(kPoisonedText)));
  }
  return self.guarded([&](ConversationRuntimeState& s) -> std::expected<TurnClaim, ConversationError> {
    if (s.shutting_down) {
      log::info(kStateTarget, "conversation runtime turn claim rejected because runtime is shutting down",
                {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
      return std::unexpected(ConversationError::busy("conversation runtime is shutting down"));
    }
    if (s.deleting.contains(conversation_id)) {
      log::info(kStateTarget, "conversation runtime turn claim rejected because conversation is deleting",
                {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
      return std::unexpected(
          ConversationError::busy("conversation " + std::string(conversation_id) + " is being deleted"));
    }
    if (const auto it = s.claimed.find(conversation_id); it != s.claimed.end()) {
      log::info(kStateTarget, "conversation runtime turn claim rejected",
                {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"active_turn_id", it->second}});
      return std::unexpected(
          ConversationError::busy("conversation " + std::string(conversation_id) + " is already running"));
    }
    s.claimed.emplace(std::string(conversation_id), std::string(turn_id));
    log::info(kStateTarget, "conversation runtime turn claimed",
              {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    return TurnClaim(std::string(conversation_id), std::string(turn_id), service);
  });
}

bool ConversationRuntimeStateService::is_claimed(std::string_view conversation_id) const {
  std::lock_guard lk(mu_);
  return !poisoned_ && state_.claimed.contains(conversation_id);
}

bool ConversationRuntimeStateService::is_deleting(std::string_view conversation_id) const {
  std::lock_guard lk(mu_);
  return !poisoned_ && state_.deleting.contains(conversation_id);
}

bool ConversationRuntimeStateService::is_cancelling(std::string_view conversation_id) const {
  std::lock_guard lk(mu_);
  return !poisoned_ && state_.cancelling.contains(conversation_id);
}

std::optional<std::string> ConversationRuntimeStateService::active_turn_id_for(
    std::string_view conversation_id) const {
  std::lock_guard lk(mu_);
  if (poisoned_) return std::nullopt;
  const auto it = state_.claimed.find(conversation_id);
  if (it == state_.claimed.end()) return std::nullopt;
  return it->second;
}

RuntimeLifecycleState ConversationRuntimeStateService::lifecycle_for(std::string_view conversation_id) const {
  auto lk = lock_checked("conversation runtime state lock poisoned while reading lifecycle", conversation_id);
  if (!lk) return RuntimeLifecycleState::ShuttingDown;
  if (state_.shutting_down) return RuntimeLifecycleState::ShuttingDown;
  if (state_.deleting.contains(conversation_id)) return RuntimeLifecycleState::Deleting;
  if (state_.cancelling.contains(conversation_id)) return RuntimeLifecycleState::Cancelling;
  return RuntimeLifecycleState::Active;
}

bool ConversationRuntimeStateService::turn_runs_into_shutdown(std::string_view conversation_id) const {
  std::lock_guard lk(mu_);
  return !poisoned_ && state_.shutting_down && state_.claimed.contains(conversation_id) &&
         !state_.deleting.contains(conversation_id);
}

std::size_t ConversationRuntimeStateService::claimed_turn_count() const {
  std::lock_guard lk(mu_);
  return poisoned_ ? 0 : state_.claimed.size() + state_.completing;
}

bool ConversationRuntimeStateService::mark_deleting(std::string_view conversation_id) {
  auto lk = lock_checked("conversation runtime state lock poisoned while marking delete", conversation_id);
  if (!lk) return false;
  const bool active = guarded([&](ConversationRuntimeState& s) {
    s.deleting.emplace(conversation_id);
    return s.claimed.contains(conversation_id);
  });
  lk.unlock();
  log::info(kStateTarget, "conversation marked deleting", {{"conversation_id", conversation_id}, {"active", active}});
  return active;
}

void ConversationRuntimeStateService::clear_deleting(std::string_view conversation_id) {
  auto lk = lock_checked("conversation runtime state lock poisoned while clearing delete", conversation_id);
  if (!lk) return;
  erase_id(state_.deleting, conversation_id);
}

bool ConversationRuntimeStateService::mark_cancelling(std::string_view conversation_id,
                                                      std::optional<std::string_view> turn_id) {
  auto lk = lock_checked("conversation runtime state lock poisoned while marking cancel", conversation_id);
  if (!lk) return false;
  std::optional<std::string> active;
  const bool marked = guarded([&](ConversationRuntimeState& s) {
    const auto it = s.claimed.find(conversation_id);
    if (it == s.claimed.end()) return false;
    active = it->second;
    if (turn_id && *turn_id != it->second) return false;
    s.cancelling.emplace(conversation_id);
    return true;
  });
  lk.unlock();
  if (marked) {
    log::info(kStateTarget, "conversation marked cancelling", {{"conversation_id", conversation_id}});
  } else {
    log::info(kStateTarget, "conversation cancel mark skipped because the turn is not claimed",
              {{"conversation_id", conversation_id},
               {"turn_id", turn_id ? json(*turn_id) : json()},
               {"active_turn_id", active ? json(*active) : json()}});
  }
  return marked;
}

void ConversationRuntimeStateService::clear_cancelling(std::string_view conversation_id) {
  auto lk = lock_checked("conversation runtime state lock poisoned while clearing cancel", conversation_id);
  if (!lk) return;
  erase_id(state_.cancelling, conversation_id);
}

std::size_t ConversationRuntimeStateService::mark_shutting_down() {
  std::unique_lock lk(mu_);
  if (poisoned_) {
    lk.unlock();
    log::warn(kStateTarget, "conversation runtime state lock poisoned while marking shutdown");
    return 0;
  }
  state_.shutting_down = true;
  const std::size_t active = state_.claimed.size() + state_.completing;
  lk.unlock();
  log::info(kStateTarget, "conversation runtime marked shutting down", {{"active_turn_count", active}});
  return active;
}

ConversationRuntimeSummary ConversationRuntimeStateService::summary_from_parts(
    std::string_view conversation_id, std::optional<kalvex::ConversationStatus> task_status, bool has_task,
    std::uint64_t pending_confirmations) const {
  std::optional<std::string> turn_id;
  bool cancelling = false;
  {
    std::lock_guard lk(mu_);
    if (!poisoned_) {
      if (const auto it = state_.claimed.find(conversation_id); it != state_.claimed.end()) turn_id = it->second;
      cancelling = state_.cancelling.contains(conversation_id);
    }
  }
  ConversationRuntimeSummary out;
  if (pending_confirmations > 0) {
    out.state = ConversationRuntimeStateKind::WaitingConfirmation;
  } else if (cancelling) {
    out.state = ConversationRuntimeStateKind::Cancelling;
  } else if (task_status == kalvex::ConversationStatus::Running) {
    out.state = ConversationRuntimeStateKind::Running;
  } else if (turn_id) {
    out.state = ConversationRuntimeStateKind::Starting;
  } else {
    out.state = ConversationRuntimeStateKind::Idle;
  }
  out.can_send_message = out.state == ConversationRuntimeStateKind::Idle;
  out.is_processing = !out.can_send_message;
  out.has_task = has_task;
  out.task_status = task_status;
  out.pending_confirmations = pending_confirmations;
  out.turn_id = std::move(turn_id);
  return out;
}

boost::asio::awaitable<void> ConversationRuntimeStateService::wait_for_releases(
    std::function<bool()> done) const {
  for (;;) {
    // Registered before the check: a release between the check and the wait
    // is still seen.
    auto rx = released_->channel.subscribe();
    if (done()) co_return;
    auto woken = co_await rx.async_recv();
    if (!woken && woken.error().code == kalvex::ChannelErrc::cancelled) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
}

boost::asio::awaitable<void> ConversationRuntimeStateService::wait_until_unclaimed(
    std::string conversation_id) const {
  std::function<bool()> done = [this, id = std::move(conversation_id)] { return !is_claimed(id); };
  co_await wait_for_releases(std::move(done));
}

boost::asio::awaitable<void> ConversationRuntimeStateService::wait_until_no_turn_claimed() const {
  std::function<bool()> done = [this] { return claimed_turn_count() == 0; };
  co_await wait_for_releases(std::move(done));
}

bool ConversationRuntimeStateService::release(std::string_view conversation_id, std::string_view turn_id,
                                              bool* completing) {
  std::unique_lock lk(mu_);
  if (poisoned_) {
    lk.unlock();
    log::warn(kStateTarget, "conversation runtime state lock poisoned while releasing turn",
              {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    return false;
  }
  const auto it = state_.claimed.find(conversation_id);
  if (it == state_.claimed.end()) return false;
  if (it->second != turn_id) {
    const std::string active = it->second;
    lk.unlock();
    log::info(kStateTarget, "conversation runtime turn claim release ignored because turn id mismatched",
              {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"active_turn_id", active}});
    return false;
  }
  state_.claimed.erase(it);
  // Counted under the same lock as the erase, so no stop sees the turn gone
  // before its completion is stored.
  if (completing) {
    ++state_.completing;
    *completing = true;
  }
  const bool was_deleting = erase_id(state_.deleting, conversation_id);
  erase_id(state_.cancelling, conversation_id);
  lk.unlock();
  log::info(kStateTarget, "conversation runtime turn claim released",
            {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"deleting", was_deleting}});
  released_->channel.send(1);
  return was_deleting;
}

void ConversationRuntimeStateService::end_completion() {
  {
    std::lock_guard lk(mu_);
    if (state_.completing > 0) --state_.completing;
  }
  released_->channel.send(1);
}

void ConversationRuntimeStateService::run_locked_for_testing(
    const std::function<void(ConversationRuntimeState&)>& fn) {
  std::lock_guard lk(mu_);
  guarded(fn);
}

// ---- TurnClaim -------------------------------------------------------------------------

TurnClaim::TurnClaim(std::string conversation_id, std::string turn_id,
                     std::weak_ptr<ConversationRuntimeStateService> service)
    : conversation_id_(std::move(conversation_id)), turn_id_(std::move(turn_id)), service_(std::move(service)) {}

TurnClaim::TurnClaim(TurnClaim&& other) noexcept
    : conversation_id_(std::move(other.conversation_id_)),
      turn_id_(std::move(other.turn_id_)),
      service_(std::move(other.service_)),
      released_(std::exchange(other.released_, true)) {}

TurnClaim& TurnClaim::operator=(TurnClaim&& other) noexcept {
  if (this != &other) {
    release_inner();
    conversation_id_ = std::move(other.conversation_id_);
    turn_id_ = std::move(other.turn_id_);
    service_ = std::move(other.service_);
    released_ = std::exchange(other.released_, true);
  }
  return *this;
}

TurnClaim::~TurnClaim() { release_inner(); }

bool TurnClaim::release() { return release_inner(); }

bool TurnClaim::release_for_turn(std::string_view turn_id) {
  if (turn_id != turn_id_) return false;
  return release_inner();
}

TurnClaim::Released TurnClaim::release_into_completion(std::string_view turn_id) {
  Released out;
  if (turn_id != turn_id_ || released_) return out;
  released_ = true;
  const auto service = service_.lock();
  if (!service) return out;
  bool completing = false;
  out.was_deleting = service->release(conversation_id_, turn_id_, &completing);
  if (completing) out.completing = TurnCompletionHold(service);
  return out;
}

// ---- TurnCompletionHold ----------------------------------------------------------------

TurnCompletionHold::TurnCompletionHold(TurnCompletionHold&& other) noexcept
    : service_(std::exchange(other.service_, {})) {}

TurnCompletionHold& TurnCompletionHold::operator=(TurnCompletionHold&& other) noexcept {
  if (this != &other) {
    end();
    service_ = std::exchange(other.service_, {});
  }
  return *this;
}

TurnCompletionHold::~TurnCompletionHold() { end(); }

void TurnCompletionHold::end() {
  const auto service = std::exchange(service_, {}).lock();
  if (service) service->end_completion();
}

bool TurnClaim::release_inner() {
  if (released_) return false;
  released_ = true;
  const auto service = service_.lock();
  if (!service) return false;
  return service->release(conversation_id_, turn_id_);
}

}  // namespace kalvexcore_conversation
