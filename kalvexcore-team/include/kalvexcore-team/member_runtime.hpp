#pragma once
// The single arbiter of each member slot's agent runtime in one team session:
// still to attach, attaching, ready, failed, being removed, or the session
// stopped. Every attach and removal is an operation with its own number in a
// lease; a completion counts only while its lease names the slot's current
// operation in a registry of the same generation that has not stopped.
// Whoever needs an outcome waits on the operation's own signal, never under
// the registry's lock. No I/O, no task, no event.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kalvexcore-common/broadcast.hpp"

namespace kalvexcore_team {

struct AttachFailure {
  std::string message;         // shown to the user
  std::string classification;  // a fixed code ("runtime_start_failed", …)
  friend bool operator==(const AttachFailure&, const AttachFailure&) = default;
};

// The latest value of one operation's signal.
struct AttachSignal {
  enum class Kind : std::uint8_t { Pending, Ready, Failed, Removed, Stopped };
  Kind kind = Kind::Pending;
  std::optional<AttachFailure> failure;  // Failed
};

namespace detail {
// One operation's signal: the value under its own lock and a wake-up ring;
// waiters subscribe before they read. `senders_gone` is set when the entry
// dropped the channel without a final value.
struct AttachChannel {
  std::mutex mu;
  AttachSignal value;
  bool senders_gone = false;
  kalvex::Broadcast<std::uint8_t> wake{4};
};
// The registry's sending side; dropping it marks the channel abandoned.
class AttachSender {
 public:
  AttachSender() : ch_(std::make_shared<AttachChannel>()) {}
  AttachSender(AttachSender&&) noexcept = default;
  AttachSender& operator=(AttachSender&& o) noexcept;
  AttachSender(const AttachSender&) = delete;
  AttachSender& operator=(const AttachSender&) = delete;
  ~AttachSender();
  void send(AttachSignal value) const;
  const std::shared_ptr<AttachChannel>& channel() const { return ch_; }

 private:
  void abandon();
  std::shared_ptr<AttachChannel> ch_;
};
}  // namespace detail

struct AttachOutcome {
  enum class Kind : std::uint8_t { Ready, Failed, Removed, SessionStopped };
  Kind kind = Kind::SessionStopped;
  std::optional<AttachFailure> failure;
};

class AttachWaiter {
 public:
  AttachWaiter(std::shared_ptr<detail::AttachChannel> channel, std::uint64_t operation_id);
  std::uint64_t operation_id() const { return operation_id_; }
  // Consumes the waiter: the settled outcome, at once when it already settled.
  boost::asio::awaitable<AttachOutcome> wait() &&;

 private:
  std::shared_ptr<detail::AttachChannel> channel_;
  kalvex::BroadcastReceiver<std::uint8_t> wake_;
  std::uint64_t operation_id_;
};

struct AttachLease {
  std::string generation;
  std::string slot_id;
  std::shared_ptr<detail::AttachChannel> channel;
  std::uint64_t operation_id = 0;
  // A waiter for this lease's own operation.
  AttachWaiter waiter() const { return AttachWaiter(channel, operation_id); }
};

struct RemoveLease {
  std::string generation;
  std::string slot_id;
  std::uint64_t operation_id = 0;
};

struct ReserveAttach {
  enum class Kind : std::uint8_t { Reserved, Pending, Ready, Removing, Stopped };
  Kind kind = Kind::Stopped;
  std::optional<AttachLease> lease;    // Reserved
  std::optional<AttachWaiter> waiter;  // Pending, Removing
};

struct BeginRemove {
  enum class Kind : std::uint8_t { Lease, AlreadyRemoving, NotTracked, Stopped };
  Kind kind = Kind::Stopped;
  std::optional<RemoveLease> lease;    // Lease
  std::optional<AttachWaiter> waiter;  // AlreadyRemoving
};

struct MemberRuntimeState {
  enum class Kind : std::uint8_t { AttachRequired, Starting, Ready, Failed, Removing, Stopped };
  Kind kind = Kind::AttachRequired;
  std::uint64_t operation_id = 0;        // Starting, Failed, Removing
  std::optional<AttachFailure> failure;  // Failed
};

class MemberRuntimeRegistry {
 public:
  explicit MemberRuntimeRegistry(std::string generation) : generation_(std::move(generation)) {}

  const std::string& generation() const { return generation_; }

  // `retry_failed` only for the reconciliation at session start.
  ReserveAttach reserve_attach(const std::string& slot_id, bool retry_failed);
  bool owns_attach(const AttachLease& lease) const;
  bool commit_ready(const AttachLease& lease);
  bool commit_failed(const AttachLease& lease, AttachFailure failure);
  BeginRemove begin_remove(const std::string& slot_id);
  bool finish_remove(const RemoveLease& lease);
  bool restore_attach_required_after_remove_persist_error(const RemoveLease& lease, AttachFailure failure);
  bool seed_ready(const std::string& slot_id);
  MemberRuntimeState snapshot(const std::string& slot_id) const;
  // True only for the call that stopped the registry.
  bool stop();

 private:
  struct Entry {
    enum class Kind : std::uint8_t { Starting, Ready, Failed, Removing };
    Kind kind = Kind::Ready;
    std::optional<detail::AttachSender> sender;  // all but Ready
    std::uint64_t operation_id = 0;
    std::optional<AttachFailure> failure;  // Failed
  };
  Entry* owned_locked(const std::string& generation, const std::string& slot_id, std::uint64_t operation_id,
                      Entry::Kind kind);
  std::uint64_t next_op() { return next_operation_id_.fetch_add(1); }

  std::string generation_;
  std::atomic<std::uint64_t> next_operation_id_{1};
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kalvexcore_team
