#include "kalvexcore-team/member_runtime.hpp"

namespace kalvexcore_team {

namespace detail {

AttachSender& AttachSender::operator=(AttachSender&& o) noexcept {
  if (this != &o) {
    abandon();
    ch_ = std::move(o.ch_);
  }
  return *this;
}

AttachSender::~AttachSender() { abandon(); }

void AttachSender::abandon() {
  if (!ch_) return;
  {
    std::lock_guard lock(ch_->mu);
    ch_->senders_gone = true;
  }
  (void)ch_->wake.send(1);
  ch_.reset();
}

void AttachSender::send(AttachSignal value) const {
  {
    std::lock_guard lock(ch_->mu);
    ch_->value = std::move(value);
  }
  (void)ch_->wake.send(1);
}

}  // namespace detail

AttachWaiter::AttachWaiter(std::shared_ptr<detail::AttachChannel> channel, std::uint64_t operation_id)
    : channel_(std::move(channel)), wake_(channel_->wake.subscribe()), operation_id_(operation_id) {}

boost::asio::awaitable<AttachOutcome> AttachWaiter::wait() && {
  while (true) {
    AttachSignal value;
    bool gone = false;
    {
      std::lock_guard lock(channel_->mu);
      value = channel_->value;
      gone = channel_->senders_gone;
    }
    switch (value.kind) {
      case AttachSignal::Kind::Ready: co_return AttachOutcome{AttachOutcome::Kind::Ready, std::nullopt};
      case AttachSignal::Kind::Failed: co_return AttachOutcome{AttachOutcome::Kind::Failed, value.failure};
      case AttachSignal::Kind::Removed: co_return AttachOutcome{AttachOutcome::Kind::Removed, std::nullopt};
      case AttachSignal::Kind::Stopped: co_return AttachOutcome{AttachOutcome::Kind::SessionStopped, std::nullopt};
      case AttachSignal::Kind::Pending: break;
    }
    if (gone) co_return AttachOutcome{AttachOutcome::Kind::SessionStopped, std::nullopt};
    // Subscribed before the read above: a change made since is a value here.
    auto woke = co_await wake_.async_recv();
    if (!woke && woke.error().code == kalvex::ChannelErrc::cancelled) {
      co_return AttachOutcome{AttachOutcome::Kind::SessionStopped, std::nullopt};
    }
  }
}

MemberRuntimeRegistry::Entry* MemberRuntimeRegistry::owned_locked(const std::string& generation,
                                                                  const std::string& slot_id,
                                                                  std::uint64_t operation_id, Entry::Kind kind) {
  if (generation != generation_ || stopped_.load()) return nullptr;
  auto it = entries_.find(slot_id);
  if (it == entries_.end() || it->second.kind != kind || it->second.operation_id != operation_id) return nullptr;
  return &it->second;
}

ReserveAttach MemberRuntimeRegistry::reserve_attach(const std::string& slot_id, bool retry_failed) {
  std::lock_guard lock(mu_);
  ReserveAttach out;
  if (stopped_.load()) return out;
  auto it = entries_.find(slot_id);
  if (it != entries_.end()) {
    Entry& e = it->second;
    switch (e.kind) {
      case Entry::Kind::Ready: out.kind = ReserveAttach::Kind::Ready; return out;
      case Entry::Kind::Starting:
        out.kind = ReserveAttach::Kind::Pending;
        out.waiter.emplace(e.sender->channel(), e.operation_id);
        return out;
      case Entry::Kind::Removing:
        out.kind = ReserveAttach::Kind::Removing;
        out.waiter.emplace(e.sender->channel(), e.operation_id);
        return out;
      case Entry::Kind::Failed:
        if (!retry_failed) {
          out.kind = ReserveAttach::Kind::Pending;
          out.waiter.emplace(e.sender->channel(), e.operation_id);
          return out;
        }
        break;
    }
  }
  Entry fresh;
  fresh.kind = Entry::Kind::Starting;
  fresh.sender.emplace();
  fresh.operation_id = next_op();
  out.kind = ReserveAttach::Kind::Reserved;
  out.lease = AttachLease{generation_, slot_id, fresh.sender->channel(), fresh.operation_id};
  entries_.insert_or_assign(slot_id, std::move(fresh));
  return out;
}

bool MemberRuntimeRegistry::owns_attach(const AttachLease& lease) const {
  if (lease.generation != generation_ || stopped_.load()) return false;
  std::lock_guard lock(mu_);
  auto it = entries_.find(lease.slot_id);
  return it != entries_.end() && it->second.kind == Entry::Kind::Starting &&
         it->second.operation_id == lease.operation_id;
}

bool MemberRuntimeRegistry::commit_ready(const AttachLease& lease) {
  std::lock_guard lock(mu_);
  Entry* e = owned_locked(lease.generation, lease.slot_id, lease.operation_id, Entry::Kind::Starting);
  if (!e) return false;
  auto sender = std::move(e->sender);
  e->kind = Entry::Kind::Ready;
  e->sender.reset();
  e->failure.reset();
  sender->send(AttachSignal{AttachSignal::Kind::Ready, std::nullopt});
  return true;
}

bool MemberRuntimeRegistry::commit_failed(const AttachLease& lease, AttachFailure failure) {
  std::lock_guard lock(mu_);
  Entry* e = owned_locked(lease.generation, lease.slot_id, lease.operation_id, Entry::Kind::Starting);
  if (!e) return false;
  e->kind = Entry::Kind::Failed;
  e->failure = failure;
  e->sender->send(AttachSignal{AttachSignal::Kind::Failed, std::move(failure)});
  return true;
}

BeginRemove MemberRuntimeRegistry::begin_remove(const std::string& slot_id) {
  std::lock_guard lock(mu_);
  BeginRemove out;
  if (stopped_.load()) return out;
  auto it = entries_.find(slot_id);
  if (it == entries_.end()) {
    out.kind = BeginRemove::Kind::NotTracked;
    return out;
  }
  Entry& e = it->second;
  if (e.kind == Entry::Kind::Removing) {
    out.kind = BeginRemove::Kind::AlreadyRemoving;
    out.waiter.emplace(e.sender->channel(), e.operation_id);
    return out;
  }
  auto old = std::move(e.sender);
  const bool was_starting = e.kind == Entry::Kind::Starting;
  e.kind = Entry::Kind::Removing;
  e.sender.emplace();
  e.operation_id = next_op();
  e.failure.reset();
  // A failed attach's channel goes without a further value: it keeps telling
  // its waiters how the attach failed.
  if (old && was_starting) old->send(AttachSignal{AttachSignal::Kind::Removed, std::nullopt});
  out.kind = BeginRemove::Kind::Lease;
  out.lease = RemoveLease{generation_, slot_id, e.operation_id};
  return out;
}

bool MemberRuntimeRegistry::finish_remove(const RemoveLease& lease) {
  std::lock_guard lock(mu_);
  Entry* e = owned_locked(lease.generation, lease.slot_id, lease.operation_id, Entry::Kind::Removing);
  if (!e) return false;
  auto sender = std::move(e->sender);
  entries_.erase(lease.slot_id);
  sender->send(AttachSignal{AttachSignal::Kind::Removed, std::nullopt});
  return true;
}

bool MemberRuntimeRegistry::restore_attach_required_after_remove_persist_error(const RemoveLease& lease,
                                                                               AttachFailure failure) {
  std::lock_guard lock(mu_);
  Entry* e = owned_locked(lease.generation, lease.slot_id, lease.operation_id, Entry::Kind::Removing);
  if (!e) return false;
  e->kind = Entry::Kind::Failed;
  e->failure = failure;
  e->sender->send(AttachSignal{AttachSignal::Kind::Failed, std::move(failure)});
  return true;
}

bool MemberRuntimeRegistry::seed_ready(const std::string& slot_id) {
  std::lock_guard lock(mu_);
  if (stopped_.load()) return false;
  auto it = entries_.find(slot_id);
  if (it != entries_.end()) return it->second.kind == Entry::Kind::Ready;
  entries_.emplace(slot_id, Entry{});
  return true;
}

MemberRuntimeState MemberRuntimeRegistry::snapshot(const std::string& slot_id) const {
  std::lock_guard lock(mu_);
  MemberRuntimeState out;
  if (stopped_.load()) {
    out.kind = MemberRuntimeState::Kind::Stopped;
    return out;
  }
  auto it = entries_.find(slot_id);
  if (it == entries_.end()) return out;
  const Entry& e = it->second;
  out.operation_id = e.operation_id;
  switch (e.kind) {
    case Entry::Kind::Starting: out.kind = MemberRuntimeState::Kind::Starting; break;
    case Entry::Kind::Ready:
      out.kind = MemberRuntimeState::Kind::Ready;
      out.operation_id = 0;
      break;
    case Entry::Kind::Failed:
      out.kind = MemberRuntimeState::Kind::Failed;
      out.failure = e.failure;
      break;
    case Entry::Kind::Removing: out.kind = MemberRuntimeState::Kind::Removing; break;
  }
  return out;
}

bool MemberRuntimeRegistry::stop() {
  std::map<std::string, Entry> taken;
  {
    std::lock_guard lock(mu_);
    if (stopped_.exchange(true)) return false;
    taken.swap(entries_);
    for (auto& [slot, e] : taken) {
      if (e.kind == Entry::Kind::Starting || e.kind == Entry::Kind::Removing) {
        e.sender->send(AttachSignal{AttachSignal::Kind::Stopped, std::nullopt});
      }
    }
  }
  return true;
}

}  // namespace kalvexcore_team
