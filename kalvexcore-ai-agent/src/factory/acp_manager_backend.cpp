#include "kalvexcore-ai-agent/factory/acp_manager_backend.hpp"

namespace kalvexcore_ai_agent::factory {

namespace {

class ManagerHandle final : public AcpManagerHandle {
 public:
  ManagerHandle(std::shared_ptr<acp_agent::AcpAgentManager> manager, acp_agent::SessionEventReceiver events,
                std::shared_ptr<acp_agent::AcpSessionSyncService> sync)
      : manager_(std::move(manager)), events_(std::move(events)), sync_(std::move(sync)) {}

  std::shared_ptr<IAcpAgentTask> agent() const override { return manager_; }

  boost::asio::awaitable<void> record_stored_session_id(std::string session_id) override {
    co_await manager_->record_stored_session_id(std::move(session_id));
  }

  boost::asio::awaitable<AgentResult<>> warmup_session() override { co_return co_await manager_->warmup_session(); }

  boost::asio::awaitable<void> attach_persistence() override {
    if (!sync_ || !events_) co_return;
    auto events = std::move(*events_);
    events_.reset();
    co_await sync_->attach(manager_->params().conversation_id, std::move(events));
  }

 private:
  std::shared_ptr<acp_agent::AcpAgentManager> manager_;
  std::optional<acp_agent::SessionEventReceiver> events_;
  std::shared_ptr<acp_agent::AcpSessionSyncService> sync_;
};

class ManagerBackend final : public IAcpManagerBackend {
 public:
  ManagerBackend(std::shared_ptr<AcpSkillManager> skills, acp_agent::CatalogSender catalog,
                 std::shared_ptr<acp_agent::AcpSessionSyncService> sync, acp_agent::AcpManagerSettings settings)
      : skills_(std::move(skills)), catalog_(std::move(catalog)), sync_(std::move(sync)), settings_(settings) {}

  boost::asio::awaitable<AgentResult<std::unique_ptr<AcpManagerHandle>>> build(
      std::shared_ptr<const AcpSessionParams> params, std::optional<SessionConfigScratch> scratch) override {
    auto built = co_await acp_agent::AcpAgentManager::build(std::move(params), skills_, std::move(scratch), catalog_,
                                                            settings_);
    if (!built) co_return std::unexpected(std::move(built.error()));
    std::unique_ptr<AcpManagerHandle> handle =
        std::make_unique<ManagerHandle>(std::move(built->manager), std::move(built->session_events), sync_);
    co_return handle;
  }

 private:
  std::shared_ptr<AcpSkillManager> skills_;
  acp_agent::CatalogSender catalog_;
  std::shared_ptr<acp_agent::AcpSessionSyncService> sync_;
  acp_agent::AcpManagerSettings settings_;
};

}  // namespace

std::shared_ptr<IAcpManagerBackend> make_acp_manager_backend(std::shared_ptr<AcpSkillManager> skill_manager,
                                                             acp_agent::CatalogSender catalog,
                                                             std::shared_ptr<acp_agent::AcpSessionSyncService> session_sync,
                                                             acp_agent::AcpManagerSettings settings) {
  return std::make_shared<ManagerBackend>(std::move(skill_manager), std::move(catalog), std::move(session_sync), settings);
}

}  // namespace kalvexcore_ai_agent::factory
