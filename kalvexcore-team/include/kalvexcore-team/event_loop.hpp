#pragma once
// One event loop per member slot of a live team: it sleeps until its slot is
// woken, then drains the slot's work batch by batch, one agent turn per batch.
// The registry owns the loops of one team; the session is reached through
// TeamLoopSession, which the team session implements.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api-types/team_tools.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/sharded_map.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "kalvexcore-team/events.hpp"
#include "kalvexcore-team/mailbox.hpp"
#include "kalvexcore-team/message_projection.hpp"
#include "kalvexcore-team/ports.hpp"
#include "kalvexcore-team/scheduler.hpp"
#include "kalvexcore-team/work_coordinator.hpp"

namespace kalvexcore_team {

class EventLoopRegistry;
struct LoopCounter;

// What the member loops use of their team session.
class TeamLoopSession {
 public:
  virtual ~TeamLoopSession() = default;

  virtual const std::string& team_id() const = 0;
  virtual const std::string& team_name() const = 0;
  virtual const std::string& owner_user_id() const = 0;
  virtual const std::optional<std::filesystem::path>& prompt_dump_dir() const = 0;
  virtual std::shared_ptr<TeammateManager> teammates() const = 0;
  virtual std::shared_ptr<Mailbox> mailbox() const = 0;
  virtual std::shared_ptr<SlotWorkCoordinator> work_coordinator() const = 0;
  virtual std::shared_ptr<TeamProjectionMessageStore> projection_store() const = 0;
  virtual std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster() const = 0;
  virtual std::shared_ptr<AgentTurnCancellationPort> turn_cancellation() const = 0;
  virtual std::shared_ptr<TeamEventEmitter> team_event_emitter() const = 0;

  // Maps the slot's member runtime to a constraint, sets it, and marks read
  // the mail of the work that the change failed or cancelled.
  virtual boost::asio::awaitable<TeamResult<RuntimeConstraintUpdate>> publish_runtime_constraint(
      std::string slot_id) = 0;
  // Queues work whose mail (if any) is stored already and wakes the slot.
  virtual boost::asio::awaitable<TeamResult<void>> enqueue_existing_work(std::string slot_id, WorkSource source,
                                                                         std::optional<std::string> message_id,
                                                                         RunCausality causality) = 0;
  // How the member reaches the team tools.
  virtual boost::asio::awaitable<TeamResult<kalvex::api::TeamToolTransport>> team_tool_transport_for_agent(
      TeamAgent agent) = 0;
};

struct AgentLoopContext {
  std::string team_id;
  std::string slot_id;
  std::string user_id;
  std::shared_ptr<TeamLoopSession> session;
  std::shared_ptr<TeammateManager> teammates;
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<AgentTurnExecutionPort> turn_port;
  std::weak_ptr<EventLoopRegistry> registry;
};

enum class EventLoopRegistrationError : std::uint8_t { Duplicate, Stopped };
std::string_view registration_error_name(EventLoopRegistrationError e);  // "Duplicate", "Stopped"

class EventLoopRegistry : public std::enable_shared_from_this<EventLoopRegistry> {
 public:
  explicit EventLoopRegistry(boost::asio::any_io_executor executor);
  ~EventLoopRegistry();
  EventLoopRegistry(const EventLoopRegistry&) = delete;
  EventLoopRegistry& operator=(const EventLoopRegistry&) = delete;

  bool has(const std::string& slot_id) const;
  std::expected<void, EventLoopRegistrationError> spawn(const std::string& slot_id, AgentLoopContext context);
  // One wake-up; coalesces with others not yet seen. Never blocks.
  void notify(const std::string& slot_id) const;
  // Forgets the slot and stops its loop at its next suspension point (a
  // running turn is abandoned; its batch stays as it is in the coordinator).
  void remove(const std::string& slot_id);
  // Stops every loop; idempotent.
  void shutdown();
  bool stopped() const;

  // Completes once every loop task this registry started has ended.
  boost::asio::awaitable<void> wait_idle();

 private:
  struct Loop;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<kalvex::ShutdownSignal> shutdown_;
  kalvex::ShardedMap<std::string, kalvex::MpscSender<std::uint8_t>> wake_handles_;
  kalvex::ShardedMap<std::string, std::shared_ptr<Loop>> task_handles_;
  mutable std::mutex lifecycle_;
  bool stopped_ = false;
  std::shared_ptr<LoopCounter> running_;
};

// ---- loop steps (the body run_event_loop repeats)

struct PreparedTurn {
  std::string conversation_id;
  std::string prompt;
  std::vector<MailboxMessage> messages;
  TeammateRole role = TeammateRole::Teammate;
  WorkBatch batch;
};

struct PreparedWork {
  enum class Kind : std::uint8_t { Turn, Signals, Nothing };
  Kind kind = Kind::Nothing;
  std::optional<PreparedTurn> turn;
  std::vector<std::string> intent_ids;
};

// Mail handed to a turn whose mark-read has not gone through yet (another
// writer held the database past every retry). A loop keeps it for as long as
// it runs: the mail is left out of what its preparations reconcile, so no
// later round hands it to a second turn, and marking it is tried again before
// each preparation and, while the loop waits, on a backing-off timer.
struct UnmarkedMail {
  std::set<std::string> ids;
  bool empty() const { return ids.empty(); }
};

// With `unmarked`, its mail is tried again first and is not taken as unread.
boost::asio::awaitable<TeamResult<PreparedWork>> prepare_next_batch(const AgentLoopContext& context,
                                                                   UnmarkedMail* unmarked = nullptr);
// True when the loop shall sleep until the next wake-up. With `stop`, the turn
// runs in a task of its own and a triggered stop abandons it (cancelling the
// started turn) and answers true at once. The batch's mail that cannot be
// marked read goes into `unmarked`, when given.
boost::asio::awaitable<bool> execute_and_finalize(const AgentLoopContext& context, PreparedTurn turn,
                                                  std::shared_ptr<kalvex::ShutdownSignal> stop = nullptr,
                                                  UnmarkedMail* unmarked = nullptr);
// With `stop`, a triggered stop ends the retries (the mail is kept as when
// they run out).
boost::asio::awaitable<void> mark_batch_messages_read(const AgentLoopContext& context, const WorkBatch& batch,
                                                      UnmarkedMail* unmarked = nullptr,
                                                      kalvex::ShutdownSignal* stop = nullptr);
// One attempt to mark the kept mail read; true once nothing is kept.
boost::asio::awaitable<bool> mark_unmarked_mail_read(const AgentLoopContext& context, UnmarkedMail& unmarked);

}  // namespace kalvexcore_team
