#pragma once
// A team session for the member loops without member runtimes (a slot is
// ready once its loop is registered), a scripted turn port and a recording
// cancellation port. The benchmark uses them too.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kalvexcore-team/event_loop.hpp"
#include "kalvexcore-team/team_run.hpp"

namespace kalvexcore_team::testing {

using boost::asio::awaitable;
using TurnResult = std::expected<AgentTurnOutcome, AgentTurnExecutionError>;

class LoopSessionDouble final : public TeamLoopSession {
 public:
  LoopSessionDouble(std::string team_id, std::vector<TeamAgent> members,
                    std::shared_ptr<kalvex::db::ITeamRepository> repo,
                    std::shared_ptr<kalvex::realtime::EventBroadcaster> bus,
                    std::shared_ptr<TeamProjectionMessageStore> store,
                    std::shared_ptr<AgentTurnCancellationPort> cancel)
      : team_id_(std::move(team_id)),
        bus_(std::move(bus)),
        store_(std::move(store)),
        cancel_(std::move(cancel)),
        mailbox_(std::make_shared<Mailbox>(repo)),
        emitter_(std::make_shared<TeamEventEmitter>(team_id_, bus_)),
        runs_(std::make_shared<TeamRunManager>(team_id_, emitter_)),
        coordinator_(std::make_shared<SlotWorkCoordinator>(team_id_, "generation-1", runs_)),
        roster_(std::make_shared<TeammateManager>(team_id_, std::move(members), mailbox_,
                                                  std::make_shared<TaskBoard>(repo), bus_)) {}

  void set_registry(std::shared_ptr<EventLoopRegistry> r) { registry_ = std::move(r); }
  void set_dump_dir(std::filesystem::path p) { dump_ = std::move(p); }
  std::shared_ptr<TeamRunManager> runs() const { return runs_; }

  const std::string& team_id() const override { return team_id_; }
  const std::string& team_name() const override { return team_name_; }
  const std::string& owner_user_id() const override { return owner_; }
  const std::optional<std::filesystem::path>& prompt_dump_dir() const override { return dump_; }
  std::shared_ptr<TeammateManager> teammates() const override { return roster_; }
  std::shared_ptr<Mailbox> mailbox() const override { return mailbox_; }
  std::shared_ptr<SlotWorkCoordinator> work_coordinator() const override { return coordinator_; }
  std::shared_ptr<TeamProjectionMessageStore> projection_store() const override { return store_; }
  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster() const override { return bus_; }
  std::shared_ptr<AgentTurnCancellationPort> turn_cancellation() const override { return cancel_; }
  std::shared_ptr<TeamEventEmitter> team_event_emitter() const override { return emitter_; }

  awaitable<TeamResult<RuntimeConstraintUpdate>> publish_runtime_constraint(std::string slot_id) override {
    ++preparations;
    const bool ready = registry_ && registry_->has(slot_id);
    auto update = coordinator_->set_runtime_constraint(
        slot_id, ready ? RuntimeConstraint::ready() : RuntimeConstraint::runtime_starting(0));
    if (!update.message_ids.empty()) {
      auto marked = co_await mailbox_->mark_read_batch(update.message_ids);
      if (!marked) co_return std::unexpected(std::move(marked.error()));
    }
    co_return update;
  }

  awaitable<TeamResult<void>> enqueue_existing_work(std::string slot_id, WorkSource source,
                                                    std::optional<std::string> message_id,
                                                    RunCausality causality) override {
    auto member = co_await roster_->get_agent(slot_id);
    const TeammateRole role = member ? member->role : TeammateRole::Teammate;
    EnqueueRequest request{slot_id, std::move(causality), role, source};
    auto lease = coordinator_->acquire_enqueue(request);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    auto commit = coordinator_->commit_enqueue(*lease, std::move(message_id));
    if (!commit) {
      coordinator_->abort_enqueue(*lease, "enqueue_commit_failed");
      co_return std::unexpected(std::move(commit.error()));
    }
    if (registry_) registry_->notify(slot_id);
    co_return TeamResult<void>{};
  }

  awaitable<TeamResult<kalvex::api::TeamToolTransport>> team_tool_transport_for_agent(TeamAgent) override {
    co_return transport;
  }

  // The enqueue path of the team session: lease, store the mail, commit, wake.
  awaitable<TeamResult<std::string>> send(std::string to, std::string from, std::string content, WorkSource source,
                                          RunCausality causality) {
    auto member = co_await roster_->get_agent(to);
    EnqueueRequest request{to, std::move(causality), member ? member->role : TeammateRole::Teammate, source};
    auto lease = coordinator_->acquire_enqueue(request);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    auto written = co_await mailbox_->write(team_id_, to, std::move(from), MailboxMessageType::Message,
                                            std::move(content), std::nullopt);
    if (!written) {
      coordinator_->abort_enqueue(*lease, "mailbox_write_failed");
      co_return std::unexpected(std::move(written.error()));
    }
    auto commit = coordinator_->commit_enqueue(*lease, written->id);
    if (!commit) {
      coordinator_->abort_enqueue(*lease, "enqueue_commit_failed");
      co_return std::unexpected(std::move(commit.error()));
    }
    if (registry_) registry_->notify(to);
    co_return written->id;
  }

  AgentLoopContext context(const std::string& slot_id, std::shared_ptr<AgentTurnExecutionPort> port,
                           std::shared_ptr<TeamLoopSession> self) const {
    return AgentLoopContext{team_id_, slot_id, owner_, std::move(self), roster_, mailbox_, std::move(port),
                            registry_};
  }

  std::atomic<int> preparations{0};
  kalvex::api::TeamToolTransport transport = kalvex::api::TeamToolTransport::Mcp;

 private:
  std::string team_id_;
  std::string team_name_ = "Crew";
  std::string owner_ = "user-1";
  std::optional<std::filesystem::path> dump_;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> bus_;
  std::shared_ptr<TeamProjectionMessageStore> store_;
  std::shared_ptr<AgentTurnCancellationPort> cancel_;
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<TeamEventEmitter> emitter_;
  std::shared_ptr<TeamRunManager> runs_;
  std::shared_ptr<SlotWorkCoordinator> coordinator_;
  std::shared_ptr<TeammateManager> roster_;
  std::shared_ptr<EventLoopRegistry> registry_;
};

// Starts each turn at once (turn ids "turn-1", "turn-2", …) and finishes it,
// unless `script` decides otherwise.
class ScriptedTurnPort final : public AgentTurnExecutionPort {
 public:
  std::function<awaitable<TurnResult>(AgentTurnRequest)> script;

  awaitable<TurnResult> run_agent_turn(AgentTurnRequest request) override {
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
    }
    if (script) co_return co_await script(std::move(request));
    co_return co_await start_and_finish(std::move(request));
  }

  awaitable<TurnResult> start_and_finish(AgentTurnRequest request, bool failed = false) {
    const std::string turn_id = "turn-" + std::to_string(++turns);
    if (request.on_turn_started) {
      TurnStartedNotice notice{request.slot_id, request.conversation_id, turn_id, request.team_run_id, request.role};
      co_await (*request.on_turn_started)(std::move(notice));
    }
    AgentTurnOutcome outcome{request.conversation_id, turn_id, std::nullopt, failed};
    co_return outcome;
  }

  std::vector<AgentTurnRequest> taken() {
    std::lock_guard lock(mu);
    return requests;
  }

  std::mutex mu;
  std::vector<AgentTurnRequest> requests;
  std::atomic<int> turns{0};
};

class RecordingCancelPort final : public AgentTurnCancellationPort {
 public:
  awaitable<std::expected<void, AgentTurnExecutionError>> cancel_agent_turn(std::string user_id,
                                                                            std::string conversation_id,
                                                                            std::string turn_id) override {
    std::lock_guard lock(mu);
    calls.push_back(user_id + "/" + conversation_id + "/" + turn_id);
    co_return std::expected<void, AgentTurnExecutionError>{};
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// An in-memory message store standing in for the conversation layer.
class MemoryStore final : public TeamProjectionMessageStore {
 public:
  std::string mint_message_id() override { return "minted-" + std::to_string(++minted); }
  awaitable<TeamResult<std::optional<kalvex::db::MessageRow>>> find_projected_message(std::string conversation_id,
                                                                                      std::string msg_id,
                                                                                      std::string type) override {
    std::lock_guard lock(mu);
    ++finds;
    for (const auto& r : rows) {
      if (r.conversation_id == conversation_id && r.msg_id == msg_id && r.type == type) {
        co_return std::optional<kalvex::db::MessageRow>(r);
      }
    }
    co_return std::optional<kalvex::db::MessageRow>{};
  }
  awaitable<TeamResult<void>> insert_projected_message(kalvex::db::MessageRow row) override {
    std::lock_guard lock(mu);
    for (const auto& r : rows) {
      if (r.id == row.id) co_return std::unexpected(TeamError::invalid_request("duplicate id"));
    }
    rows.push_back(std::move(row));
    co_return TeamResult<void>{};
  }
  std::mutex mu;
  std::vector<kalvex::db::MessageRow> rows;
  int minted = 0;
  int finds = 0;
};

}  // namespace kalvexcore_team::testing
