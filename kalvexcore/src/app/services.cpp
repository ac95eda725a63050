#include "kalvexcore/app/services.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "kalvexcore-ai-agent/factory/acp_manager_backend.hpp"
#include "kalvexcore-ai-agent/factory/kalvexng.hpp"
#include "kalvexcore-auth/storage_key.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "kalvexcore-db/repos/sqlite_mcp_servers.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-db/repos/sqlite_skills.hpp"
#include "kalvexcore-db/repos/sqlite_users.hpp"
#include "kalvexcore-extension/skill_service.hpp"
#include "kalvexcore-runtime/vqdxcli.hpp"
#include "kalvexcore/app/module_builders.hpp"

namespace kalvex::app {
namespace {

constexpr std::string_view kServicesTarget = "kalvexcore::services";

// An environment variable that is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

// KALVEX_WS_SLOW_CLIENT_GRACE_SECS: how long a /ws client may stay behind
// (its queue overflowing) before it is closed so that it reconnects; 0 keeps
// such clients registered. Unset or invalid: the default of 5 s.
std::chrono::milliseconds slow_client_grace() {
  constexpr const char* kVar = "KALVEX_WS_SLOW_CLIENT_GRACE_SECS";
  const std::optional<std::string> value = utf8_env(kVar);
  if (!value) return realtime::kDefaultBehindGrace;
  const std::string_view digits = text::trim(*value);
  std::uint32_t secs = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || secs > 86'400) {
    log::warn(kServicesTarget, "invalid env value; using default",
              {{"env_var", kVar}, {"value", *value}, {"default_secs", realtime::kDefaultBehindGrace.count() / 1000}});
    return realtime::kDefaultBehindGrace;
  }
  return std::chrono::seconds(secs);
}

std::unexpected<AppServicesError> failed(std::string_view what, std::string_view cause) {
  return std::unexpected(AppServicesError{std::string(what) + ": " + std::string(cause)});
}

}  // namespace

std::filesystem::path current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return "kalvexcore";
  return path;
}

std::filesystem::path current_executable_dir() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return ".";
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec || !canonical.has_parent_path()) return ".";
  return canonical.parent_path();
}

boost::asio::awaitable<std::expected<AppServices, AppServicesError>> AppServices::from_config(const AppConfig& config,
                                                                                              db::Database db) {
  AppServices s;
  // 1. Copies of the configuration.
  s.data_dir = config.data_dir;
  s.work_dir = config.work_dir;
  s.log_dir = config.log_dir;
  s.app_version = config.app_version;
  s.local = config.local;
  s.allow_null_origin = config.allow_null_origin;
  s.dump_prompts = config.dump_prompts;
  s.host = config.host;
  s.db = db;

  // 2. The user repository.
  s.user_repo = std::make_shared<db::SqliteUserRepository>(db);

  // 3. The secret from the environment, when set and valid UTF-8 (an empty
  // value is ignored when the secret is resolved).
  const std::optional<std::string> env_secret = utf8_env("JWT_SECRET");

  // 4. The system user and its stored secret.
  auto system_user = co_await s.user_repo->get_system_user();
  if (!system_user) co_return failed("Failed to get system user", system_user.error().message());
  std::optional<std::string_view> stored_secret;
  if (*system_user && (*system_user)->jwt_secret) stored_secret = *(*system_user)->jwt_secret;

  // 5. The server secret.
  auto resolved = auth::jwt::resolve_jwt_secret(env_secret, stored_secret);
  if (!resolved) co_return failed("Failed to resolve JWT secret", resolved.error());

  // 6. A new secret is kept on the system user; without one it serves this
  // run only.
  if (resolved->generated && *system_user) {
    auto stored = co_await s.user_repo->update_jwt_secret((*system_user)->id, resolved->secret);
    if (!stored) co_return failed("Failed to persist JWT secret", stored.error().message());
    log::info(kServicesTarget, "Generated and persisted new JWT secret");
  }

  // 7. The stored-secret key: derived from the server secret the first time
  // the server runs on this data directory and kept there, so that it
  // survives the secret rotation of a password change.
  const config::EncryptionKey derived = config::derive_encryption_key(resolved->secret);
  auto load_key = [&] { return auth::load_or_create_storage_key(config.data_dir, derived); };
  auto key = co_await kalvex::blocking(load_key);
  if (!key) co_return failed("Failed to load stored-secret key", key.error());
  s.stored_secret_key = *key;

  // 8. Single sign-on, when the account service's address is configured.
  const std::optional<std::string> sso_base = utf8_env("KALVEX_API_BASE_URL");
  if (sso_base && !text::is_blank(*sso_base)) {
    log::info(kServicesTarget, "vantorel-sso enabled (server API base configured)");
    s.sso_verifier = std::make_shared<auth::HttpSsoVerifier>(text::trim(*sso_base));
  } else {
    log::warn(kServicesTarget, "vantorel-sso disabled: KALVEX_API_BASE_URL is not set");
  }

  // 9. The provider repository.
  s.provider_repo = std::make_shared<db::SqliteProviderRepository>(db);

  // 10. The event bus.
  s.event_bus = std::make_shared<realtime::BroadcastEventBus>(realtime::kEventBusCapacity);

  // 11. The MCP server repository.
  s.mcp_server_repo = std::make_shared<db::SqliteMcpServerRepository>(db);

  // 12. The agent registry: engine homes under data_dir/agent-home, then
  // hydrated; without a catalogue the server does not start.
  s.agent_registry =
      kalvexcore_ai_agent::registry::AgentRegistry::create(std::make_shared<db::SqliteAgentMetadataRepository>(db));
  s.agent_registry->set_agent_homes_root(config.data_dir / "agent-home");
  if (auto hydrated = co_await s.agent_registry->hydrate(); !hydrated)
    co_return failed("Failed to hydrate agent registry", hydrated.error().to_string());
  s.agent_catalog = kalvexcore_ai_agent::registry::as_agent_catalog(s.agent_registry);

  // 13. The ACP session sync service.
  s.acp_session_sync = kalvexcore_ai_agent::acp_agent::AcpSessionSyncService::create(
      std::make_shared<db::SqliteAcpSessionRepository>(db));

  // 14. The conversation and skill repositories.
  s.conversation_repo = std::make_shared<db::SqliteConversationRepository>(db);
  s.skill_repo = std::make_shared<db::SqliteSkillRepository>(db);

  // 15. The executable's directory (skill folders are found beside it).
  const auto exe_dir = current_executable_dir();
  // 16. The office tool: when KALVEX_VQDX_CLI_PATH is unset and the tool is
  // found beside the program, the variable names it for the rest of the
  // process (later lookups and child processes see it).
  if (!std::getenv(std::string(kalvexcore_runtime::vqdxcli::kPathVariable).c_str())) {
    if (auto tool = kalvexcore_runtime::vqdxcli::resolve_vqdxcli_path())
      ::setenv(std::string(kalvexcore_runtime::vqdxcli::kPathVariable).c_str(), tool->c_str(), 1);
  }
  // 17. The skill folders, shared by the skill manager, the conversation
  // service and the skill routes.
  auto skill_paths = std::make_shared<const kalvexcore_ai_agent::SkillPaths>(
      kalvexcore_extension::skill_service::resolve_skill_paths(exe_dir, config.data_dir));
  s.skill_paths = skill_paths;
  // 18. The skills table in step with the skill folders on disk.
  if (auto synced = co_await kalvexcore_extension::skill_service::sync_skill_catalog_into_repo(skill_paths, s.skill_repo);
      !synced) {
    co_return failed("Failed to synchronize skill catalog", synced.error().to_string());
  }

  // 19. The executable path and the base URL handed to agent processes.
  s.backend_binary_path = text::lossy_utf8(current_executable_path().native());
  s.local_base_url = config.local_base_url();

  // 20. The ACP skill manager over the skill library's listing.
  s.acp_skill_manager = kalvexcore_ai_agent::AcpSkillManager::with_lister(
      skill_paths, std::make_shared<kalvexcore_extension::skill_service::LibrarySkillLister>(skill_paths, s.skill_repo),
      s.skill_repo);

  // 21. The agent factory. Catalogue updates of running agents go to the
  // registry's queue.
  s.acp_managers = kalvexcore_ai_agent::factory::make_acp_manager_backend(
      s.acp_skill_manager, s.agent_registry->catalog_sender(), s.acp_session_sync);
  kalvexcore_ai_agent::factory::AgentFactoryDeps deps;
  deps.data_dir = s.data_dir;
  deps.acp_managers = s.acp_managers;
  deps.providers = s.provider_repo;
  deps.registry = s.agent_catalog;
  deps.events = s.event_bus;
  deps.executable_path = std::make_shared<const std::string>(s.backend_binary_path);
  deps.encryption_key = s.stored_secret_key;
  deps.dump_prompts = s.dump_prompts;
  deps.mcp_servers = s.mcp_server_repo;
  deps.kalvexng = kalvexcore_ai_agent::factory::kalvexng::build;
  auto builder = kalvexcore_ai_agent::factory::build_agent_factory(std::move(deps));

  // 22. Activity leases, runtime tokens and the task table, which is also
  // the conversation-delete hook.
  s.active_leases = std::make_shared<kalvexcore_ai_agent::ActiveLeaseRegistry>();
  s.runtime_tokens = std::make_shared<kalvexcore_ai_agent::RuntimeTokenService>();
  auto tasks = kalvexcore_ai_agent::WorkerTaskManagerImpl::new_with_active_leases(std::move(builder), s.active_leases);
  tasks->with_runtime_token_service(s.runtime_tokens);
  s.worker_task_manager = tasks;
  s.conversation_delete_hook = tasks;

  // 23. The conversation runtime state: empty, since claims and marks live
  // in memory only.
  s.runtime_state = std::make_shared<kalvexcore_conversation::ConversationRuntimeStateService>();

  // 24. The conversation service, with the task table as its first delete
  // hook.
  s.conversation_service = std::make_shared<kalvexcore_conversation::ConversationService>(
      build_conversation_service(s, skill_paths));

  // 25. The authentication services and the realtime client registry.
  s.jwt_service = std::make_shared<auth::JwtService>(resolved->secret);
  s.cookie_config = std::make_shared<const auth::CookieConfig>(auth::CookieConfig::from_env());
  s.qr_token_store = std::make_shared<auth::QrTokenStore>();
  s.ws_manager = std::make_shared<realtime::WebSocketManager>(slow_client_grace());

  // 26. The secret moves into the bundle.
  s.jwt_secret = std::move(resolved->secret);
  co_return s;
}

}  // namespace kalvex::app
