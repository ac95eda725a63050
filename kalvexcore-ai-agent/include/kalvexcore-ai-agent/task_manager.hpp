#pragma once
// The worker task table: the one place where a conversation's agent is built,
// found again, replaced or stopped. One slot per conversation holds a
// once-filled cell; the first caller builds while the others wait on the
// slot's permit, so a conversation never runs two builds at once. No map lock
// is held across a build or a kill.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-ai-agent/active_lease.hpp"
#include "kalvexcore-ai-agent/agent_task.hpp"
#include "kalvexcore-ai-agent/runtime_token.hpp"
#include "kalvexcore-ai-agent/types.hpp"
#include "kalvexcore-common/hooks.hpp"
#include "kalvexcore-common/sharded_map.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"

namespace kalvexcore_ai_agent {

// Builds the agent of one conversation; may run for several conversations at
// once.
using AgentBuilder = std::function<boost::asio::awaitable<AgentResult<AgentInstance>>(BuildTaskOptions)>;

class IWorkerTaskManager {
 public:
  virtual ~IWorkerTaskManager() = default;

  // The live agent; never waits, never builds.
  virtual std::optional<AgentInstance> get_task(const std::string& conversation_id) const = 0;
  // The live agent, built when there is none (or rebuilt when it lacks the
  // options' capability version).
  virtual boost::asio::awaitable<AgentResult<AgentInstance>> get_or_build_task(std::string conversation_id,
                                                                               BuildTaskOptions options) = 0;
  // Removes the slot and asks the agent to stop, without waiting. A
  // conversation without an agent succeeds.
  virtual AgentResult<> kill(const std::string& conversation_id, std::optional<kalvex::AgentKillReason> reason) = 0;
  // Removes the slot and completes once the agent has stopped.
  virtual boost::asio::awaitable<void> kill_and_wait(std::string conversation_id,
                                                     std::optional<kalvex::AgentKillReason> reason) = 0;
  // Stops every agent and waits for all of them; no time limit of its own.
  virtual boost::asio::awaitable<void> clear() = 0;
  virtual std::size_t active_count() const = 0;
  virtual std::vector<std::string> list_active_task_ids() const = 0;
  // ACP agents finished or never used, idle longer than the threshold and
  // without an active lease. Selects only.
  virtual std::vector<std::string> collect_idle(std::int64_t idle_threshold_ms) = 0;
  // Every agent built with that provider moves to its new settings: one
  // without a running turn is stopped now (ProviderCredentialChanged); one in
  // a turn finishes that turn on the settings it began with and is rebuilt
  // at the next get_or_build_task.
  virtual void recycle_for_provider(const std::string& provider_id) = 0;
};

struct ManagedAgentTask {
  AgentInstance instance;
  std::optional<std::uint32_t> capability_version;
};

class WorkerTaskManagerImpl final : public IWorkerTaskManager, public kalvex::hooks::OnConversationDelete {
 public:
  WorkerTaskManagerImpl(AgentBuilder builder, std::shared_ptr<ActiveLeaseRegistry> active_leases);
  static std::shared_ptr<WorkerTaskManagerImpl> new_with_active_leases(AgentBuilder builder,
                                                                       std::shared_ptr<ActiveLeaseRegistry> leases);
  // Attaches the token service (replacing an earlier one); call before the
  // table is shared.
  WorkerTaskManagerImpl& with_runtime_token_service(std::shared_ptr<RuntimeTokenService> tokens);

  std::optional<AgentInstance> get_task(const std::string& conversation_id) const override;
  boost::asio::awaitable<AgentResult<AgentInstance>> get_or_build_task(std::string conversation_id,
                                                                       BuildTaskOptions options) override;
  AgentResult<> kill(const std::string& conversation_id, std::optional<kalvex::AgentKillReason> reason) override;
  boost::asio::awaitable<void> kill_and_wait(std::string conversation_id,
                                             std::optional<kalvex::AgentKillReason> reason) override;
  boost::asio::awaitable<void> clear() override;
  std::size_t active_count() const override;
  std::vector<std::string> list_active_task_ids() const override;
  std::vector<std::string> collect_idle(std::int64_t idle_threshold_ms) override;
  void recycle_for_provider(const std::string& provider_id) override;

  boost::asio::awaitable<void> on_conversation_deleted(std::string conversation_id) override;

  struct TaskSlot;

 private:
  std::shared_ptr<TaskSlot> find_slot(const std::string& conversation_id) const;
  std::shared_ptr<RuntimeTokenService> token_service() const;

  kalvex::ShardedMap<std::string, std::shared_ptr<TaskSlot>> tasks_;
  AgentBuilder builder_;
  std::shared_ptr<ActiveLeaseRegistry> active_leases_;
  mutable std::mutex token_mu_;
  std::shared_ptr<RuntimeTokenService> token_service_;
};

// One slot: filled once with the agent; its permit is held by whoever builds.
struct WorkerTaskManagerImpl::TaskSlot {
  kalvexcore_runtime::AsyncMutex permit;
  mutable std::mutex mu;
  std::optional<ManagedAgentTask> value;
  // Set when the slot was removed while its build ran: the agent is stopped
  // with this reason as soon as the build ends, so it never outlives its slot.
  std::optional<std::optional<kalvex::AgentKillReason>> removed_while_building;
  // Set when the agent's provider changed during one of its turns: the next
  // build request that finds no turn running replaces the agent.
  bool provider_changed = false;

  std::optional<ManagedAgentTask> get() const {
    std::lock_guard lock(mu);
    return value;
  }
};

}  // namespace kalvexcore_ai_agent
