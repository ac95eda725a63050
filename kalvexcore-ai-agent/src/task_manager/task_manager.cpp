#include "kalvexcore-ai-agent/task_manager.hpp"

#include <boost/asio/this_coro.hpp>

#include <limits>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "util/joinable.hpp"

namespace kalvexcore_ai_agent {

namespace {

constexpr std::string_view kTaskTarget = "kalvexcore_ai_agent::task_manager";

using Slot = WorkerTaskManagerImpl::TaskSlot;

kalvex::json reason_field(std::optional<kalvex::AgentKillReason> reason) {
  if (!reason) return nullptr;
  return std::string(kalvex::enum_text(*reason));
}

kalvex::json status_field(std::optional<kalvex::ConversationStatus> status) {
  if (!status) return nullptr;
  return std::string(kalvex::enum_text(*status));
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

void log_removal(const std::string& conversation_id, std::optional<kalvex::AgentKillReason> reason,
                 const std::optional<AgentInstance>& instance, std::string_view other_message) {
  if (reason == kalvex::AgentKillReason::IdleTimeout) {
    kalvex::json agent_type = nullptr;
    if (instance) agent_type = std::string(kalvex::enum_text(instance->agent_type()));
    kalvex::log::info(kTaskTarget, "Idle kill: task removed from manager",
                      {{"conversation_id", conversation_id}, {"agent_type", agent_type}, {"reason", "IdleTimeout"}});
  } else {
    kalvex::log::info(kTaskTarget, other_message, {{"conversation_id", conversation_id}, {"reason", reason_field(reason)}});
  }
}

// Takes the agent out of a removed slot; an empty slot is marked so that its
// build, when it succeeds, stops the agent at once.
std::optional<AgentInstance> detach_removed(Slot& slot, std::optional<kalvex::AgentKillReason> reason,
                                            bool mark_if_building) {
  std::lock_guard lock(slot.mu);
  if (slot.value) return slot.value->instance;
  if (mark_if_building) slot.removed_while_building = reason;
  return std::nullopt;
}

bool turn_running(const AgentInstance& agent) { return agent.status() == kalvex::ConversationStatus::Running; }

// Read under the slot's lock, where recycle_for_provider marks it. The mark
// leaves with the slot: the replacement's slot starts without one.
bool provider_changed_between_turns(Slot& slot, const AgentInstance& agent) {
  std::lock_guard lock(slot.mu);
  return slot.provider_changed && !turn_running(agent);
}

boost::asio::awaitable<void> kill_and_wait_agent(AgentInstance agent, std::optional<kalvex::AgentKillReason> reason) {
  co_await agent.kill_and_wait(reason);
}

}  // namespace

WorkerTaskManagerImpl::WorkerTaskManagerImpl(AgentBuilder builder, std::shared_ptr<ActiveLeaseRegistry> active_leases)
    : builder_(std::move(builder)), active_leases_(std::move(active_leases)) {}

std::shared_ptr<WorkerTaskManagerImpl> WorkerTaskManagerImpl::new_with_active_leases(
    AgentBuilder builder, std::shared_ptr<ActiveLeaseRegistry> leases) {
  return std::make_shared<WorkerTaskManagerImpl>(std::move(builder), std::move(leases));
}

WorkerTaskManagerImpl& WorkerTaskManagerImpl::with_runtime_token_service(std::shared_ptr<RuntimeTokenService> tokens) {
  std::lock_guard lock(token_mu_);
  token_service_ = std::move(tokens);
  return *this;
}

std::shared_ptr<RuntimeTokenService> WorkerTaskManagerImpl::token_service() const {
  std::lock_guard lock(token_mu_);
  return token_service_;
}

std::shared_ptr<Slot> WorkerTaskManagerImpl::find_slot(const std::string& conversation_id) const {
  return tasks_.read(conversation_id, [](const std::shared_ptr<Slot>* s) { return s ? *s : nullptr; });
}

std::optional<AgentInstance> WorkerTaskManagerImpl::get_task(const std::string& conversation_id) const {
  auto slot = find_slot(conversation_id);
  if (!slot) return std::nullopt;
  auto value = slot->get();
  if (!value) return std::nullopt;
  return value->instance;
}

boost::asio::awaitable<AgentResult<AgentInstance>> WorkerTaskManagerImpl::get_or_build_task(std::string conversation_id,
                                                                                            BuildTaskOptions options) {
  if (auto existing = find_slot(conversation_id)) {
    if (auto stored = existing->get()) {
      const bool capable = !options.capability_version ||
                           (stored->capability_version && *stored->capability_version >= *options.capability_version);
      // An agent whose provider changed in a turn is replaced once no turn
      // runs: the turn ended on its old settings, the next one gets the new.
      const bool provider_moved = provider_changed_between_turns(*existing, stored->instance);
      if (capable && !provider_moved) co_return stored->instance;
      const auto reason = capable ? kalvex::AgentKillReason::ProviderCredentialChanged
                                  : kalvex::AgentKillReason::RuntimeCapabilityChanged;
      kalvex::log::info(kTaskTarget,
                        capable ? "Rebuilding agent task because its provider changed during its last turn"
                                : "Rebuilding agent task because runtime capabilities changed",
                        {{"conversation_id", conversation_id}});
      if (auto killed = kill(conversation_id, reason); !killed) {
        co_return std::unexpected(std::move(killed.error()));
      }
      // The kill invalidated the conversation's tokens: a team member gets a
      // fresh one in place of the stale variable.
      if (auto tokens = token_service(); tokens && options.session.team_binding) {
        auto issued = tokens->issue(options.session.conversation.user_id, options.session.conversation.conversation_id,
                                    std::string(kDefaultRuntimeScope), kAllRuntimeCapabilities);
        auto& env = options.session.env;
        std::erase_if(env, [](const EnvVar& v) { return v.name == "KALVEX_RUNTIME_TOKEN"; });
        if (issued) {
          env.push_back({"KALVEX_RUNTIME_TOKEN", issued->token});
        } else {
          kalvex::log::warn(kTaskTarget, "Failed to reissue runtime token for rebuilt agent",
                            {{"conversation_id", conversation_id}, {"error", issued.error()}});
        }
      }
    }
  }

  auto slot = tasks_.write(conversation_id, [&](auto& map) {
    auto& entry = map[conversation_id];
    if (!entry) entry = std::make_shared<Slot>();
    return entry;
  });

  if (auto value = slot->get()) co_return value->instance;
  auto permit = co_await slot->permit.lock();
  // Filled by the build this caller waited for.
  if (auto value = slot->get()) co_return value->instance;

  const AgentBuilder builder = builder_;
  const std::optional<std::uint32_t> version = options.capability_version;
  auto built = co_await builder(std::move(options));
  if (!built) co_return std::unexpected(std::move(built.error()));

  std::optional<std::optional<kalvex::AgentKillReason>> removed;
  {
    std::lock_guard lock(slot->mu);
    slot->value.emplace(ManagedAgentTask{*built, version});
    removed = slot->removed_while_building;
  }
  permit.unlock();
  if (removed) {
    // Stopped while it was being built: it must not outlive its slot.
    kalvex::log::info(kTaskTarget, "Stopping agent whose task was removed during its build",
                      {{"conversation_id", conversation_id}, {"reason", reason_field(*removed)}});
    if (auto killed = built->kill(*removed); !killed) {
      kalvex::log::warn(kTaskTarget, "Failed to stop agent built for a removed task",
                        {{"conversation_id", conversation_id}, {"error", killed.error().to_string()}});
    }
  }
  co_return std::move(*built);
}

AgentResult<> WorkerTaskManagerImpl::kill(const std::string& conversation_id,
                                          std::optional<kalvex::AgentKillReason> reason) {
  auto taken = tasks_.take(conversation_id);
  if (!taken) return {};
  if (auto tokens = token_service()) tokens->invalidate_conversation_any_user(conversation_id);
  const auto instance = detach_removed(**taken, reason, true);
  log_removal(conversation_id, reason, instance, "Killing agent task");
  if (instance) return instance->kill(reason);
  return {};
}

boost::asio::awaitable<void> WorkerTaskManagerImpl::kill_and_wait(std::string conversation_id,
                                                                  std::optional<kalvex::AgentKillReason> reason) {
  auto taken = tasks_.take(conversation_id);
  if (!taken) co_return;
  std::shared_ptr<Slot> slot = std::move(*taken);
  if (auto tokens = token_service()) tokens->invalidate_conversation_any_user(conversation_id);
  auto instance = detach_removed(*slot, reason, false);
  log_removal(conversation_id, reason, instance, "Killing agent task (awaitable)");
  if (!instance) {
    // A build may be in flight: wait for it, then stop what it made.
    {
      auto permit = co_await slot->permit.lock();
      if (auto value = slot->get()) instance = value->instance;
    }
    if (!instance) {
      kalvex::log::debug(kTaskTarget, "Kill requested for task slot that did not finish initialization",
                         {{"conversation_id", conversation_id},
                          {"reason", reason_field(reason)},
                          {"error", AgentError::internal("task slot removed before initialization").to_string()}});
      co_return;
    }
  }
  co_await instance->kill_and_wait(reason);
}

boost::asio::awaitable<void> WorkerTaskManagerImpl::clear() {
  std::vector<std::string> keys;
  tasks_.for_each([&](const std::string& key, const std::shared_ptr<Slot>&) { keys.push_back(key); });
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<kalvex::OneShotReceiver<util::JoinResult>> stopping;
  for (const auto& key : keys) {
    auto taken = tasks_.take(key);
    if (!taken) continue;
    if (auto tokens = token_service()) tokens->invalidate_conversation_any_user(key);
    kalvex::log::info(kTaskTarget, "Clearing agent task", {{"conversation_id", key}});
    // A build still running stops its agent when it ends.
    if (auto instance = detach_removed(**taken, std::nullopt, true)) {
      stopping.push_back(util::spawn_joinable(ex, kill_and_wait_agent(std::move(*instance), std::nullopt)));
    }
  }
  for (auto& rx : stopping) {
    if (auto failed = co_await util::join(rx)) {
      kalvex::log::debug(kTaskTarget, "Agent stop during clear failed", {{"error", *failed}});
    }
  }
}

std::size_t WorkerTaskManagerImpl::active_count() const {
  std::size_t n = 0;
  tasks_.for_each([&](const std::string&, const std::shared_ptr<Slot>& slot) {
    if (slot->get()) ++n;
  });
  return n;
}

std::vector<std::string> WorkerTaskManagerImpl::list_active_task_ids() const {
  std::vector<std::string> ids;
  tasks_.for_each([&](const std::string& key, const std::shared_ptr<Slot>& slot) {
    if (slot->get()) ids.push_back(key);
  });
  return ids;
}

std::vector<std::string> WorkerTaskManagerImpl::collect_idle(std::int64_t idle_threshold_ms) {
  const std::int64_t now = kalvex::timestamp::now_ms();
  std::vector<std::pair<std::string, AgentInstance>> filled;
  tasks_.for_each([&](const std::string& key, const std::shared_ptr<Slot>& slot) {
    if (auto value = slot->get()) filled.emplace_back(key, value->instance);
  });
  std::vector<std::string> selected;
  for (const auto& [id, agent] : filled) {
    if (agent.agent_type() != kalvex::AgentType::Acp) continue;
    const auto status = agent.status();
    if (status && *status != kalvex::ConversationStatus::Finished) continue;
    const std::int64_t idle_ms = saturating_sub(now, agent.last_activity_at());
    if (idle_ms <= idle_threshold_ms) continue;
    if (active_leases_) {
      if (auto lease = active_leases_->active_until(id)) {
        kalvex::log::debug(kTaskTarget, "Idle scan: active lease protects idle agent",
                           {{"conversation_id", id},
                            {"status", status_field(status)},
                            {"idle_ms", idle_ms},
                            {"lease_expires_in_ms", saturating_sub(*lease, now)},
                            {"reason", "ActiveLease"}});
        continue;
      }
    }
    kalvex::log::info(kTaskTarget, "Idle scan: selected idle agent",
                      {{"conversation_id", id},
                       {"agent_type", std::string(kalvex::enum_text(agent.agent_type()))},
                       {"status", status_field(status)},
                       {"idle_ms", idle_ms},
                       {"threshold_ms", idle_threshold_ms},
                       {"idle_class", status ? "Finished" : "WarmupOnly"},
                       {"reason", "IdleTimeout"}});
    selected.push_back(id);
  }
  return selected;
}

void WorkerTaskManagerImpl::recycle_for_provider(const std::string& provider_id) {
  std::vector<std::string> selected;
  std::vector<std::string> in_turn;
  tasks_.for_each([&](const std::string& key, const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(slot->mu);
    if (!slot->value) return;
    const auto built_with = slot->value->instance.built_with_provider();
    if (!built_with || *built_with != provider_id) return;
    // Stopping it now would cut the answer it is giving: it finishes on the
    // settings the turn began with and is replaced before the next turn.
    if (turn_running(slot->value->instance)) {
      slot->provider_changed = true;
      in_turn.push_back(key);
    } else {
      selected.push_back(key);
    }
  });
  if (selected.empty() && in_turn.empty()) return;
  kalvex::log::info(kTaskTarget, "Recycling sessions after provider credential change",
                    {{"provider_id", provider_id},
                     {"count", selected.size() + in_turn.size()},
                     {"stopped_now", selected.size()},
                     {"after_their_turn", in_turn.size()}});
  for (const auto& id : in_turn) {
    kalvex::log::info(kTaskTarget, "Provider changed during a turn; the session moves to it when the turn ends",
                      {{"conversation_id", id}, {"provider_id", provider_id}});
  }
  for (const auto& id : selected) {
    if (auto killed = kill(id, kalvex::AgentKillReason::ProviderCredentialChanged); !killed) {
      kalvex::log::warn(kTaskTarget, "Failed to recycle session after provider credential change",
                        {{"conversation_id", id}, {"error", killed.error().to_string()}});
    }
  }
}

boost::asio::awaitable<void> WorkerTaskManagerImpl::on_conversation_deleted(std::string conversation_id) {
  if (auto killed = kill(conversation_id, kalvex::AgentKillReason::ConversationDeleted); !killed) {
    kalvex::log::warn(kTaskTarget, "Failed to kill agent task on conversation delete (non-fatal)",
                      {{"conversation_id", conversation_id}, {"error", killed.error().to_string()}});
  }
  co_return;
}

}  // namespace kalvexcore_ai_agent
