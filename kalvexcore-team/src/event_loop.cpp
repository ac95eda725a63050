#include "kalvexcore-team/event_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <variant>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-team/prompt_dump.hpp"
#include "kalvexcore-team/prompts.hpp"

namespace kalvexcore_team {

namespace {

constexpr std::string_view kLoopTarget = "kalvexcore_team::event_loop";

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

kalvex::api::TeamRunTargetRole run_role(TeammateRole role) {
  return role == TeammateRole::Lead ? kalvex::api::TeamRunTargetRole::Lead : kalvex::api::TeamRunTargetRole::Teammate;
}

}  // namespace

std::string_view registration_error_name(EventLoopRegistrationError e) {
  return e == EventLoopRegistrationError::Duplicate ? "Duplicate" : "Stopped";
}

// ---------------------------------------------------------------------------
// Registry

struct EventLoopRegistry::Loop {
  std::shared_ptr<kalvex::ShutdownSignal> stop = std::make_shared<kalvex::ShutdownSignal>();
};

struct LoopCounter {
  std::mutex mu;
  std::size_t running = 0;
  std::vector<kalvex::MpscSender<std::uint8_t>> waiters;

  void enter() {
    std::lock_guard lock(mu);
    ++running;
  }
  void leave() {
    std::vector<kalvex::MpscSender<std::uint8_t>> woken;
    {
      std::lock_guard lock(mu);
      if (--running == 0) woken.swap(waiters);
    }
    for (auto& w : woken) (void)w.try_send(1);
  }
};

namespace {

struct LoopExit {
  std::shared_ptr<LoopCounter> counter;
  ~LoopExit() { counter->leave(); }
};

// The awaited step, or none once the loop is told to stop.
template <class T>
awaitable<std::optional<T>> unless_stopped(awaitable<T> step, kalvex::ShutdownSignal& stop) {
  auto r = co_await kalvex::serialized(std::move(step) || stop.async_wait());
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// Kept mail is tried again this long after the loop began to wait, then at
// doubling pauses up to the longest; only while some is kept.
constexpr std::chrono::milliseconds kUnmarkedRetryFirst{500};
constexpr std::chrono::milliseconds kUnmarkedRetryLongest{8000};

// Mail still kept when the loop ends stays unread in the database; the next
// session's recovery hands it on again. Said once, so that is traceable.
struct UnmarkedMailAtExit {
  const AgentLoopContext& context;
  const UnmarkedMail& unmarked;
  ~UnmarkedMailAtExit() {
    if (unmarked.empty()) return;
    kalvex::log::warn(kLoopTarget, "team mail delivered to a turn is left unread as its loop ends",
                      {{"team_id", context.team_id},
                       {"slot_id", context.slot_id},
                       {"message_count", unmarked.ids.size()}});
  }
};

awaitable<void> run_event_loop(AgentLoopContext context, kalvex::MpscReceiver<std::uint8_t> wake,
                               std::shared_ptr<kalvex::ShutdownSignal> shutdown,
                               std::shared_ptr<kalvex::ShutdownSignal> stop, std::shared_ptr<LoopCounter> counter) {
  LoopExit exit{std::move(counter)};
  UnmarkedMail unmarked;
  UnmarkedMailAtExit report{context, unmarked};
  boost::asio::steady_timer retry(co_await boost::asio::this_coro::executor);
  std::chrono::milliseconds retry_pause = kUnmarkedRetryFirst;
  kalvex::log::info(kLoopTarget, "agent event loop started",
                    {{"team_id", context.team_id}, {"slot_id", context.slot_id}});
  while (!shutdown->triggered() && !stop->triggered()) {
    if (!unmarked.empty()) {
      // Waiting with kept mail: a wake-up or the retry timer, whichever is
      // first; the timer only marks, it prepares nothing.
      retry.expires_after(retry_pause);
      auto woke = co_await kalvex::serialized(wake.async_recv() || shutdown->async_wait() || stop->async_wait() ||
                                              retry.async_wait(boost::asio::use_awaitable));
      if (woke.index() == 3) {
        const bool caught_up = co_await mark_unmarked_mail_read(context, unmarked);
        retry_pause = caught_up ? kUnmarkedRetryFirst : std::min(retry_pause * 2, kUnmarkedRetryLongest);
        continue;
      }
      if (woke.index() != 0 || !std::get<0>(woke)) break;
    } else {
      retry_pause = kUnmarkedRetryFirst;
      auto woke = co_await kalvex::serialized(wake.async_recv() || shutdown->async_wait() || stop->async_wait());
      if (woke.index() != 0 || !std::get<0>(woke)) break;
    }
    // Drain until the coordinator has nothing more to hand out.
    bool sleep = false;
    while (!sleep) {
      if (shutdown->triggered() || stop->triggered()) co_return;
      auto prepared = co_await unless_stopped(prepare_next_batch(context, &unmarked), *stop);
      if (!prepared) co_return;
      if (!*prepared) {
        kalvex::log::warn(kLoopTarget, "event loop reconcile failed",
                          {{"team_id", context.team_id},
                           {"slot_id", context.slot_id},
                           {"error", prepared->error().message()}});
        break;
      }
      PreparedWork& work = **prepared;
      switch (work.kind) {
        case PreparedWork::Kind::Nothing: sleep = true; break;
        case PreparedWork::Kind::Signals: {
          auto done = context.session->work_coordinator()->complete_signals(context.slot_id, work.intent_ids);
          if (done == SignalCompletion::Refused) {
            kalvex::log::warn(kLoopTarget, "team signal intents could not be settled",
                              {{"team_id", context.team_id},
                               {"slot_id", context.slot_id},
                               {"intent_count", work.intent_ids.size()}});
          }
          break;
        }
        case PreparedWork::Kind::Turn: {
          // The turn watches the stop signal itself: a stopped loop must not
          // wait for a turn that only ends when its agent does.
          sleep = co_await execute_and_finalize(context, std::move(*work.turn), stop, &unmarked);
          break;
        }
      }
    }
  }
}

}  // namespace

EventLoopRegistry::EventLoopRegistry(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)),
      shutdown_(std::make_shared<kalvex::ShutdownSignal>()),
      running_(std::make_shared<LoopCounter>()) {}

EventLoopRegistry::~EventLoopRegistry() { shutdown(); }

bool EventLoopRegistry::has(const std::string& slot_id) const { return wake_handles_.contains(slot_id); }

std::expected<void, EventLoopRegistrationError> EventLoopRegistry::spawn(const std::string& slot_id,
                                                                         AgentLoopContext context) {
  std::lock_guard lock(lifecycle_);
  if (stopped_) return std::unexpected(EventLoopRegistrationError::Stopped);
  auto [tx, rx] = kalvex::Mpsc<std::uint8_t>::make(1);
  const bool inserted = wake_handles_.write(slot_id, [&](auto& map) { return map.try_emplace(slot_id, tx).second; });
  if (!inserted) {
    kalvex::log::debug(kLoopTarget, "agent event loop registration ignored because slot is already registered",
                       {{"team_id", context.team_id}, {"slot_id", slot_id}});
    return std::unexpected(EventLoopRegistrationError::Duplicate);
  }
  auto loop = std::make_shared<Loop>();
  running_->enter();
  boost::asio::co_spawn(executor_, run_event_loop(std::move(context), std::move(rx), shutdown_, loop->stop, running_),
                        boost::asio::detached);
  task_handles_.insert_or_assign(slot_id, std::move(loop));
  return {};
}

void EventLoopRegistry::notify(const std::string& slot_id) const {
  wake_handles_.read(slot_id, [](const kalvex::MpscSender<std::uint8_t>* tx) {
    if (tx) (void)tx->try_send(1);
  });
}

void EventLoopRegistry::remove(const std::string& slot_id) {
  std::optional<std::shared_ptr<Loop>> loop;
  {
    std::lock_guard lock(lifecycle_);
    wake_handles_.erase(slot_id);
    loop = task_handles_.take(slot_id);
  }
  if (loop && *loop) (*loop)->stop->trigger();
}

void EventLoopRegistry::shutdown() {
  std::vector<std::shared_ptr<Loop>> loops;
  {
    std::lock_guard lock(lifecycle_);
    if (stopped_) return;
    stopped_ = true;
    shutdown_->trigger();
    task_handles_.for_each([&](const std::string&, const std::shared_ptr<Loop>& l) { loops.push_back(l); });
    task_handles_.clear();
    wake_handles_.clear();
  }
  for (auto& l : loops) l->stop->trigger();
}

bool EventLoopRegistry::stopped() const {
  std::lock_guard lock(lifecycle_);
  return stopped_;
}

awaitable<void> EventLoopRegistry::wait_idle() {
  auto [tx, rx] = kalvex::Mpsc<std::uint8_t>::make(1);
  {
    std::lock_guard lock(running_->mu);
    if (running_->running == 0) co_return;
    running_->waiters.push_back(tx);
  }
  (void)co_await rx.async_recv();
}

// ---------------------------------------------------------------------------
// Preparation

awaitable<TeamResult<PreparedWork>> prepare_next_batch(const AgentLoopContext& ctx, UnmarkedMail* unmarked) {
  auto& session = *ctx.session;
  auto coordinator = session.work_coordinator();
  auto member = co_await ctx.teammates->get_agent(ctx.slot_id);
  if (!member) co_return std::unexpected(std::move(member.error()));
  auto constraint = co_await session.publish_runtime_constraint(ctx.slot_id);
  if (!constraint) co_return std::unexpected(std::move(constraint.error()));
  // Mail a turn already had is still unread while its mark is pending: it is
  // tried again, and whatever stays kept is not work for this round.
  if (unmarked && !unmarked->empty()) (void)co_await mark_unmarked_mail_read(ctx, *unmarked);
  auto read_unread = [&]() -> awaitable<TeamResult<std::vector<MailboxMessage>>> {
    auto mail = co_await ctx.mailbox->peek_unread(session.team_id(), ctx.slot_id);
    if (mail) {
      std::erase_if(*mail, [&](const MailboxMessage& m) {
        return m.from_agent_id == ctx.slot_id || (unmarked && unmarked->ids.contains(m.id));
      });
    }
    co_return mail;
  };
  auto unread = co_await read_unread();
  if (!unread) co_return std::unexpected(std::move(unread.error()));
  std::vector<std::string> unread_ids;
  unread_ids.reserve(unread->size());
  for (const auto& m : *unread) unread_ids.push_back(m.id);
  coordinator->reconcile_mailbox(ctx.slot_id, unread_ids, member->role);

  NextWork next = coordinator->next(ctx.slot_id);
  PreparedWork out;
  switch (next.kind) {
    case NextWork::Kind::Busy:
    case NextWork::Kind::Blocked:
    case NextWork::Kind::Idle: co_return out;
    case NextWork::Kind::SignalIntents:
      out.kind = PreparedWork::Kind::Signals;
      out.intent_ids = std::move(next.intent_ids);
      co_return out;
    case NextWork::Kind::Batch: break;
  }
  WorkBatch batch = std::move(*next.batch);
  const std::set<std::string> in_batch(batch.message_ids.begin(), batch.message_ids.end());
  auto batch_messages = [&](std::vector<MailboxMessage>& mail) {
    std::vector<MailboxMessage> picked;
    for (auto& m : mail) {
      if (in_batch.contains(m.id)) picked.push_back(std::move(m));
    }
    return picked;
  };
  std::vector<MailboxMessage> messages = batch_messages(*unread);
  if (messages.size() < in_batch.size()) {
    // Work committed by a sender on another thread after the mail was read
    // (between the reconciliation and the claim) rides in this batch, and
    // the batch's end marks all its mail read: read the mail again so the
    // turn carries it instead of losing it.
    auto fresh = co_await read_unread();
    if (!fresh) {
      coordinator->retry_start(batch, "batch_prepare_failed");
      co_return std::unexpected(std::move(fresh.error()));
    }
    messages = batch_messages(*fresh);
  }
  auto tasks = co_await ctx.teammates->list_tasks();
  if (!tasks) {
    coordinator->retry_start(batch, "batch_prepare_failed");
    co_return std::unexpected(std::move(tasks.error()));
  }
  auto roster = co_await ctx.teammates->list_agents();
  std::set<std::string> member_ids;
  for (const auto& a : roster) member_ids.insert(a.slot_id);
  std::string payload = prompts::build_wake_payload(*member, *tasks, messages, member_ids);
  const bool needs_role_prompt = co_await ctx.teammates->take_needs_role_prompt(ctx.slot_id);
  std::string prompt;
  if (!needs_role_prompt) {
    prompt = std::move(payload);
  } else {
    auto transport = co_await session.team_tool_transport_for_agent(*member);
    if (!transport) {
      coordinator->retry_start(batch, "batch_prepare_failed");
      co_return std::unexpected(std::move(transport.error()));
    }
    const bool cli = *transport == kalvex::api::TeamToolTransport::CliAssumed;
    if (member->role == TeammateRole::Lead) {
      prompt = prompts::build_lead_prompt_for_transport(*member, session.team_name(), cli);
    } else {
      auto fresh_roster = co_await ctx.teammates->list_agents();
      prompt = prompts::build_teammate_prompt_for_transport(*member, session.team_name(), fresh_roster, cli);
    }
    prompt += "\n\n";
    prompt += payload;
  }
  if (session.prompt_dump_dir()) {
    prompt_dump::WakePromptDump dump{session.team_id(), ctx.slot_id, member->conversation_id, prompt,
                                     messages.size(),   member->role, needs_role_prompt};
    auto folder = session.prompt_dump_dir();
    auto write = [folder = std::move(folder), dump = std::move(dump)] {
      return prompt_dump::dump_team_wake_prompt(folder, dump);
    };
    auto written = co_await kalvex::blocking(std::move(write));
    if (const auto* path = std::get_if<std::filesystem::path>(&written)) {
      kalvex::log::debug(kLoopTarget, "team wake prompt dump written",
                         {{"team_id", ctx.team_id}, {"slot_id", ctx.slot_id}, {"path", path->string()}});
    } else if (const auto* failed = std::get_if<prompt_dump::DumpFailed>(&written)) {
      kalvex::log::warn(kLoopTarget, "team wake prompt dump failed",
                        {{"team_id", ctx.team_id}, {"slot_id", ctx.slot_id}, {"error", failed->message}});
    }
  }
  out.kind = PreparedWork::Kind::Turn;
  out.turn = PreparedTurn{member->conversation_id, std::move(prompt), std::move(messages), member->role,
                          std::move(batch)};
  co_return out;
}

// ---------------------------------------------------------------------------
// Turn execution and finalisation

namespace {

struct StartedHandlerState {
  std::mutex mu;
  std::string turn_id;  // of the last start
  std::string team_id;
  std::string user_id;
  std::string conversation_id;
  WorkBatch batch;
  std::shared_ptr<std::atomic<bool>> started;
  std::shared_ptr<AgentTurnCancellationPort> cancel_port;
  std::shared_ptr<SlotWorkCoordinator> coordinator;
  std::shared_ptr<TeamEventEmitter> emitter;
};

kalvex::api::TeamChildTurnPayload child_turn(const std::string& team_id, const std::string& run_id,
                                             const std::string& slot_id, TeammateRole role,
                                             const std::string& conversation_id, const std::string& turn_id,
                                             kalvex::api::TeamRunStatus status) {
  kalvex::api::TeamChildTurnPayload p;
  p.team_id = team_id;
  p.team_run_id = run_id;
  p.slot_id = slot_id;
  p.role = run_role(role);
  p.conversation_id = conversation_id;
  p.turn_id = turn_id;
  p.status = status;
  return p;
}

awaitable<void> on_turn_started(std::shared_ptr<StartedHandlerState> s, TurnStartedNotice notice) {
  {
    std::lock_guard lock(s->mu);
    s->turn_id = notice.turn_id;
  }
  s->started->store(true);
  const StartOutcome outcome = s->coordinator->mark_started(s->batch, notice.turn_id);
  if (outcome == StartOutcome::Proceed) {
    if (notice.team_run_id) {
      s->emitter->broadcast_child_turn("team.childTurnStarted",
                                       child_turn(s->team_id, *notice.team_run_id, notice.slot_id, notice.role,
                                                  notice.conversation_id, notice.turn_id,
                                                  kalvex::api::TeamRunStatus::Running));
    }
  } else if (outcome == StartOutcome::Cancel) {
    if (s->cancel_port) {
      auto cancelled = co_await s->cancel_port->cancel_agent_turn(s->user_id, s->conversation_id, notice.turn_id);
      if (!cancelled) {
        kalvex::log::warn(kLoopTarget, "late-start team batch cancellation failed",
                          {{"slot_id", notice.slot_id},
                           {"batch_id", s->batch.batch_id},
                           {"turn_id", notice.turn_id},
                           {"error", cancelled.error().message()}});
      }
    }
    s->coordinator->terminalize_batch(s->batch, WorkIntentState::cancelled("late_start_cancelled"),
                                      "late_start_cancelled");
    if (notice.team_run_id) {
      s->emitter->broadcast_child_turn("team.childTurnCancelled",
                                       child_turn(s->team_id, *notice.team_run_id, notice.slot_id, notice.role,
                                                  notice.conversation_id, notice.turn_id,
                                                  kalvex::api::TeamRunStatus::Cancelled));
    }
  }
}

awaitable<void> mirror_unread_to_conversation(const AgentLoopContext& ctx, const PreparedTurn& turn) {
  auto& session = *ctx.session;
  TeamMessageProjection projection(session.projection_store(), session.broadcaster());
  auto roster = co_await ctx.teammates->list_agents();
  const bool several = turn.messages.size() >= 2;
  for (const auto& m : turn.messages) {
    if (m.from_agent_id == "user" || m.type == MailboxMessageType::IdleNotification) continue;
    TeamProjectionSource::Teammate sender;
    sender.sender_slot_id = m.from_agent_id;
    auto it = std::find_if(roster.begin(), roster.end(), [&](const TeamAgent& a) { return a.slot_id == m.from_agent_id; });
    if (it != roster.end()) {
      sender.sender_name = it->name;
      sender.sender_backend = it->backend;
      sender.sender_conversation_id = it->conversation_id;
    } else {
      sender.sender_name = m.from_agent_id;
    }
    TeamProjectionRequest request;
    request.team_id = session.team_id();
    request.slot_id = m.to_agent_id;
    request.conversation_id = turn.conversation_id;
    request.text = several ? "[" + sender.sender_name + "] " + m.content : m.content;
    request.files = m.files.value_or(std::vector<std::string>{});
    request.dedupe_key = teammate_dedupe_key(session.team_id(), m.id, turn.conversation_id);
    request.source.value = std::move(sender);
    request.visible_to_team = true;
    auto projected = co_await projection.project(std::move(request));
    if (!projected) {
      kalvex::log::warn(kLoopTarget, "mirror_unread_to_conversation: projection failed (non-fatal)",
                        {{"team_id", session.team_id()},
                         {"conversation_id", turn.conversation_id},
                         {"from", m.from_agent_id},
                         {"error", projected.error().message()}});
    }
  }
}

}  // namespace

namespace {

using TurnResult = std::expected<AgentTurnOutcome, AgentTurnExecutionError>;

// The turn in a task of its own, so that the loop can stop without waiting
// for it; a stop also ends a turn still waiting for its conversation.
awaitable<void> run_turn_detached(std::shared_ptr<AgentTurnExecutionPort> port, AgentTurnRequest request,
                                  std::shared_ptr<kalvex::ShutdownSignal> stop,
                                  kalvex::OneShotSender<TurnResult> result) {
  auto r = co_await kalvex::serialized(port->run_agent_turn(std::move(request)) || stop->async_wait());
  if (r.index() == 0) (void)result.send(std::move(std::get<0>(r)));
}

}  // namespace

awaitable<bool> mark_unmarked_mail_read(const AgentLoopContext& ctx, UnmarkedMail& unmarked) {
  if (unmarked.empty()) co_return true;
  std::vector<std::string> ids(unmarked.ids.begin(), unmarked.ids.end());
  const std::size_t count = ids.size();
  auto marked = co_await ctx.mailbox->mark_read_batch(std::move(ids));
  if (!marked) {
    kalvex::log::debug(kLoopTarget, "team kept mail mark-read failed again",
                       {{"team_id", ctx.team_id},
                        {"slot_id", ctx.slot_id},
                        {"message_count", count},
                        {"error", marked.error().message()}});
    co_return false;
  }
  // Only this loop's task touches the kept set, so nothing came in meanwhile.
  unmarked.ids.clear();
  kalvex::log::info(kLoopTarget, "team kept mail marked read",
                    {{"team_id", ctx.team_id}, {"slot_id", ctx.slot_id}, {"message_count", count}});
  co_return true;
}

awaitable<void> mark_batch_messages_read(const AgentLoopContext& ctx, const WorkBatch& batch,
                                         UnmarkedMail* unmarked, kalvex::ShutdownSignal* stop) {
  if (batch.message_ids.empty()) co_return;
  // A turn has seen this mail: left unread, the next preparation would hand it
  // to a second turn. Under load another writer can hold the database past the
  // busy timeout, so a failed mark is tried again before it is given up; the
  // loop then keeps the mail (`unmarked`) and goes on trying. A loop told to
  // stop tries no more: each attempt can wait out the busy timeout, and its
  // member is gone or its session ends (the mail stays unread for the next
  // session's recovery).
  constexpr int kMarkReadAttempts = 4;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  std::chrono::milliseconds delay{50};
  for (int attempt = 1;; ++attempt) {
    auto marked = co_await ctx.mailbox->mark_read_batch(batch.message_ids);
    if (marked) co_return;
    bool give_up = attempt == kMarkReadAttempts || (stop && stop->triggered());
    if (!give_up) {
      pause.expires_after(delay);
      if (stop) {
        auto waited = co_await kalvex::serialized(pause.async_wait(boost::asio::use_awaitable) || stop->async_wait());
        give_up = waited.index() == 1;
      } else {
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
      delay *= 2;
    }
    if (give_up) {
      kalvex::log::warn(kLoopTarget, "team batch mailbox terminal mark-read failed",
                        {{"team_id", ctx.team_id},
                         {"slot_id", ctx.slot_id},
                         {"batch_id", batch.batch_id},
                         {"attempts", attempt},
                         {"stopped", stop && stop->triggered()},
                         {"kept", unmarked != nullptr},
                         {"error", marked.error().message()}});
      if (unmarked) unmarked->ids.insert(batch.message_ids.begin(), batch.message_ids.end());
      co_return;
    }
  }
}

awaitable<bool> execute_and_finalize(const AgentLoopContext& ctx, PreparedTurn turn,
                                     std::shared_ptr<kalvex::ShutdownSignal> stop, UnmarkedMail* unmarked) {
  auto& session = *ctx.session;
  auto coordinator = session.work_coordinator();
  if (!turn.messages.empty()) co_await mirror_unread_to_conversation(ctx, turn);
  (void)co_await ctx.teammates->set_status(ctx.slot_id, TeammateStatus::Working);

  auto emitter = session.team_event_emitter();
  auto state = std::make_shared<StartedHandlerState>();
  state->team_id = ctx.team_id;
  state->user_id = ctx.user_id;
  state->conversation_id = turn.conversation_id;
  state->batch = turn.batch;
  state->started = std::make_shared<std::atomic<bool>>(false);
  state->cancel_port = session.turn_cancellation();
  state->coordinator = coordinator;
  state->emitter = emitter;

  AgentTurnRequest request;
  request.team_id = ctx.team_id;
  request.slot_id = ctx.slot_id;
  request.conversation_id = turn.conversation_id;
  request.user_id = ctx.user_id;
  request.prompt = std::move(turn.prompt);
  for (const auto& m : turn.messages) {
    if (m.files) request.files.insert(request.files.end(), m.files->begin(), m.files->end());
    request.message_ids.push_back(m.id);
  }
  request.message_count = request.message_ids.size();
  if (!turn.batch.team_run_ids.empty()) request.team_run_id = turn.batch.team_run_ids.front();
  request.on_turn_started = std::make_shared<TurnStartedHandler>(
      [state](TurnStartedNotice notice) { return on_turn_started(state, std::move(notice)); });
  request.role = turn.role;

  std::optional<TurnResult> result;
  if (!stop) {
    result = co_await ctx.turn_port->run_agent_turn(std::move(request));
  } else {
    auto [tx, rx] = kalvex::OneShot<TurnResult>::make();
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          run_turn_detached(ctx.turn_port, std::move(request), stop, std::move(tx)),
                          boost::asio::detached);
    auto raced = co_await kalvex::serialized(rx.async_recv() || stop->async_wait());
    if (raced.index() == 0 && std::get<0>(raced)) result = std::move(*std::get<0>(raced));
    if (!result) {
      // Stopped mid-turn (the member was removed or the session stops): the
      // running turn is cancelled so its conversation is free again; the batch
      // is left to whoever stopped the loop.
      std::string turn_id;
      {
        std::lock_guard lock(state->mu);
        turn_id = state->turn_id;
      }
      if (state->started->load() && state->cancel_port) {
        auto cancelled = co_await state->cancel_port->cancel_agent_turn(ctx.user_id, turn.conversation_id, turn_id);
        if (!cancelled) {
          kalvex::log::warn(kLoopTarget, "stopped member turn cancellation failed",
                            {{"team_id", ctx.team_id},
                             {"slot_id", ctx.slot_id},
                             {"turn_id", turn_id},
                             {"error", cancelled.error().message()}});
        }
      }
      co_return true;
    }
  }
  const WorkBatch& batch = turn.batch;
  if (!*result) {
    const auto& error = result->error();
    if (!state->started->load() && error.kind() == AgentTurnExecutionError::Kind::Skipped &&
        error.text().find("already running") != std::string::npos) {
      coordinator->retry_start(batch, "already_running");
      (void)co_await ctx.teammates->set_status(ctx.slot_id, TeammateStatus::Idle);
      co_return true;
    }
    kalvex::log::warn(kLoopTarget, "agent turn start failed",
                      {{"team_id", ctx.team_id},
                       {"slot_id", ctx.slot_id},
                       {"batch_id", batch.batch_id},
                       {"error", error.message()}});
    co_await mark_batch_messages_read(ctx, batch, unmarked, stop.get());
    coordinator->terminalize_batch(batch, WorkIntentState::failed("turn_start_failed"), "turn_start_failed");
    (void)co_await ctx.teammates->set_status(ctx.slot_id, TeammateStatus::Error);
    co_return false;
  }
  const AgentTurnOutcome& outcome = **result;
  co_await mark_batch_messages_read(ctx, batch, unmarked, stop.get());
  bool stale = false;
  kalvex::api::TeamRunStatus status = kalvex::api::TeamRunStatus::Completed;
  if (outcome.failed) {
    stale = coordinator->terminalize_batch(batch, WorkIntentState::failed("turn_failed"), "turn_failed");
    (void)co_await ctx.teammates->set_status(ctx.slot_id, TeammateStatus::Error);
    status = kalvex::api::TeamRunStatus::Failed;
  } else {
    stale = coordinator->terminalize_batch(batch, WorkIntentState::completed(), "completed");
  }
  if (!stale) {
    for (const auto& run_id : batch.team_run_ids) {
      emitter->broadcast_child_turn("team.childTurnCompleted",
                                    child_turn(ctx.team_id, run_id, ctx.slot_id, turn.role, outcome.conversation_id,
                                               outcome.turn_id, status));
    }
  }
  auto wake = co_await ctx.teammates->mark_idle(ctx.slot_id, std::nullopt);
  if (!wake) {
    kalvex::log::warn(kLoopTarget, "scheduler turn finalization failed",
                      {{"team_id", ctx.team_id}, {"slot_id", ctx.slot_id}, {"error", wake.error().message()}});
  } else if (*wake && **wake != ctx.slot_id) {
    const std::string target = **wake;
    auto queued = co_await session.enqueue_existing_work(target, WorkSource::IdleNotification, std::nullopt,
                                                         RunCausality::active_run());
    if (!queued) {
      kalvex::log::warn(kLoopTarget, "leader settle signal enqueue failed",
                        {{"team_id", ctx.team_id},
                         {"slot_id", ctx.slot_id},
                         {"wake_target", target},
                         {"error", queued.error().message()}});
    }
  }
  co_return false;
}

}  // namespace kalvexcore_team
