#pragma once
// AppServices: the long-lived services, built once at start-up after the
// database is migrated and before the router is assembled. Module-state
// builders and the router take every shared service from here; nothing in
// it is rebuilt while the process runs.
//
//   auto services = co_await AppServices::from_config(config, std::move(db));
//   if (!services) -> BOOTSTRAP_SERVICE_INIT_FAILED with services.error().to_string()
//
// Services of subsystems that are not built yet are marked below at the step
// of from_config where they join; add the member there and build it in that
// step (services.cpp keeps the steps in their fixed order).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "kalvexcore-ai-agent/capability/skill_manager.hpp"
#include "kalvexcore-ai-agent/manager/acp/session_sync.hpp"
#include "kalvexcore-auth/credentials.hpp"
#include "kalvexcore-auth/jwt.hpp"
#include "kalvexcore-auth/rate_limit.hpp"
#include "kalvexcore-ai-agent/active_lease.hpp"
#include "kalvexcore-ai-agent/factory/factory.hpp"
#include "kalvexcore-ai-agent/registry/registry.hpp"
#include "kalvexcore-ai-agent/runtime_token.hpp"
#include "kalvexcore-ai-agent/task_manager.hpp"
#include "kalvexcore-auth/sso.hpp"
#include "kalvexcore-common/hooks.hpp"
#include "kalvexcore-conversation/runtime_state.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/conversations.hpp"
#include "kalvexcore-db/repos/mcp_servers.hpp"
#include "kalvexcore-db/repos/skills.hpp"
#include "kalvexcore-db/repos/users.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "kalvexcore-realtime/manager.hpp"
#include "kalvexcore/config.hpp"

namespace kalvex::app {

// The failure of from_config: one of the texts "Failed to ...: <cause>".
struct AppServicesError {
  std::string text;
  const std::string& to_string() const { return text; }
};

struct AppServices {
  db::Database db;
  std::shared_ptr<auth::JwtService> jwt_service;
  std::shared_ptr<db::IUserRepository> user_repo;
  std::shared_ptr<const auth::CookieConfig> cookie_config;
  std::shared_ptr<auth::QrTokenStore> qr_token_store;
  // Null unless single sign-on is configured (KALVEX_API_BASE_URL).
  std::shared_ptr<auth::SsoVerifier> sso_verifier;
  std::shared_ptr<realtime::WebSocketManager> ws_manager;
  std::shared_ptr<realtime::BroadcastEventBus> event_bus;
  std::shared_ptr<db::IProviderRepository> provider_repo;
  // The MCP server records (step 11): the agent factory offers them to
  // sessions and the MCP routes keep them.
  std::shared_ptr<db::IMcpServerRepository> mcp_server_repo;
  // The per-conversation agent task table, its activity leases and runtime
  // tokens; the same table is the conversation-delete hook.
  std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> worker_task_manager;
  std::shared_ptr<kalvexcore_ai_agent::ActiveLeaseRegistry> active_leases;
  std::shared_ptr<kalvexcore_ai_agent::RuntimeTokenService> runtime_tokens;
  std::shared_ptr<hooks::OnConversationDelete> conversation_delete_hook;
  // Joining with their subsystems, in this order: runtime_state
  // (conversation runtime); conversation_service (conversations).
  // The agent catalogue (step 12), hydrated before start-up goes on; the
  // factory reads it through agent_catalog.
  std::shared_ptr<kalvexcore_ai_agent::registry::AgentRegistry> agent_registry;
  std::shared_ptr<kalvexcore_ai_agent::factory::IAgentCatalog> agent_catalog;
  // ACP agent managers as the factory builds them (step 21).
  std::shared_ptr<kalvexcore_ai_agent::factory::IAcpManagerBackend> acp_managers;
  std::shared_ptr<db::IConversationRepository> conversation_repo;
  // The one record of claimed turns and conversation lifecycles; every
  // conversation service of the process is given this instance.
  std::shared_ptr<kalvexcore_conversation::ConversationRuntimeStateService> runtime_state;
  // The application's conversation service (step 24); the route state and
  // the other modules take copies, which share its slots and delete hooks.
  std::shared_ptr<kalvexcore_conversation::ConversationService> conversation_service;
  std::shared_ptr<db::ISkillRepository> skill_repo;
  // Writes each ACP agent's session id and runtime state (step 13).
  std::shared_ptr<kalvexcore_ai_agent::acp_agent::AcpSessionSyncService> acp_session_sync;
  // The skill manager every ACP agent shares (step 20), and the skill folders
  // it reads, which every conversation service's skill resolver reads too.
  std::shared_ptr<kalvexcore_ai_agent::AcpSkillManager> acp_skill_manager;
  std::shared_ptr<const kalvexcore_ai_agent::SkillPaths> skill_paths;

  // The session-signing secret as resolved at start-up. A password change
  // replaces the live one inside jwt_service; this copy is not updated.
  std::string jwt_secret;
  // The key for stored secrets. Fixed per data directory (it survives a
  // password change): builders take it from here and never derive it from
  // jwt_secret themselves.
  config::EncryptionKey stored_secret_key{};
  std::filesystem::path data_dir;
  std::filesystem::path work_dir;
  // Where the log files are written; empty when the composition was given none.
  std::filesystem::path log_dir;
  std::string app_version;
  // The server executable as UTF-8 (invalid sequences replaced), or
  // "kalvexcore" when it cannot be found; agent processes call back through it.
  std::string backend_binary_path;
  // The server's own base URL for local clients and agent processes.
  std::string local_base_url;
  // The configured bind host: in local mode a request may name it as Host.
  std::string host;
  bool dump_prompts = false;
  bool local = false;
  bool allow_null_origin = false;  // local mode: the opaque Origin "null" is admitted

  // Builds every service whose subsystem exists, in the fixed order. Runs
  // once, on the start-up task; blocking steps go to the blocking pool.
  static boost::asio::awaitable<std::expected<AppServices, AppServicesError>> from_config(const AppConfig& config,
                                                                                          db::Database db);
};

// The running executable (not resolved further), or "kalvexcore".
std::filesystem::path current_executable_path();
// The directory of the canonical executable path, or ".".
std::filesystem::path current_executable_dir();

}  // namespace kalvex::app
