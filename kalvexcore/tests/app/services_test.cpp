// AppServices::from_config on a real database file: the server secret's
// sources, the stored-secret key across a password change, single sign-on
// and the values handed to agent processes.
#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-db/repos/sqlite_users.hpp"
#include "kalvexcore/app/services.hpp"
#include "log_capture.hpp"

namespace kalvex::app {
namespace {

using testing::LogCapture;
using kalvex::testkit::run_coroutine;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kGenerated = "Generated and persisted new JWT secret";

AppConfig config_in(const TempDir& dir) {
  AppConfig c;
  c.host = "127.0.0.1";
  c.port = 25808;
  c.data_dir = dir.path();
  c.work_dir = dir.path() / "work";
  c.app_version = "1.2.3";
  return c;
}

std::optional<std::string> stored_secret(const db::Database& db) {
  db::SqliteUserRepository users(db);
  auto u = run_coroutine(users.get_system_user());
  if (!u || !*u) return std::nullopt;
  return (*u)->jwt_secret;
}

void set_stored_secret(const db::Database& db, std::optional<std::string> secret) {
  auto r = db.run_blocking([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto done = c.execute("UPDATE users SET jwt_secret = ?1 WHERE id = 'system_default_user'", secret);
    if (!done) return std::unexpected(done.error());
    return {};
  });
  ASSERT_TRUE(r.has_value());
}

AppServices build(const AppConfig& config, const db::Database& db) {
  auto s = run_coroutine(AppServices::from_config(config, db));
  if (!s) ADD_FAILURE() << s.error().text;
  return std::move(*s);
}

bool signs_and_verifies(const AppServices& s) {
  auto token = s.jwt_service->sign("u1", "alice");
  return token && s.jwt_service->verify(*token).has_value();
}

TEST(AppServicesSecret, EnvironmentSecretWinsAndNothingIsStored) {
  TempDir dir;
  auto db = testing::open_database(dir.path());
  set_stored_secret(db, "stored-secret");
  ScopedEnv env("JWT_SECRET", "from-the-environment");
  LogCapture logs;

  const AppServices s = build(config_in(dir), db);
  EXPECT_EQ(s.jwt_secret, "from-the-environment");
  EXPECT_EQ(stored_secret(db), "stored-secret");
  EXPECT_TRUE(logs.with_message(kGenerated).empty());
  EXPECT_TRUE(signs_and_verifies(s));
}

TEST(AppServicesSecret, StoredSecretIsUsedAsIs) {
  TempDir dir;
  auto db = testing::open_database(dir.path());
  set_stored_secret(db, "stored-secret");
  ScopedEnv env("JWT_SECRET", std::nullopt);
  LogCapture logs;

  EXPECT_EQ(build(config_in(dir), db).jwt_secret, "stored-secret");
  EXPECT_EQ(stored_secret(db), "stored-secret");
  EXPECT_TRUE(logs.with_message(kGenerated).empty());
}

TEST(AppServicesSecret, EmptySecretsAreReplacedByAGeneratedOneThatIsKept) {
  for (const std::optional<std::string>& stored : {std::optional<std::string>(), std::optional<std::string>("")}) {
    TempDir dir;
    auto db = testing::open_database(dir.path());
    set_stored_secret(db, stored);
    // An empty variable is no secret at all: it must never sign sessions.
    ScopedEnv env("JWT_SECRET", "");
    LogCapture logs;

    const std::string first = build(config_in(dir), db).jwt_secret;
    EXPECT_EQ(first.size(), 88u);
    EXPECT_EQ(stored_secret(db), first);
    EXPECT_EQ(logs.with_message(kGenerated).size(), 1u);

    // The next start reads it back.
    EXPECT_EQ(build(config_in(dir), db).jwt_secret, first);
    EXPECT_EQ(logs.with_message(kGenerated).size(), 1u);
  }
}

TEST(AppServicesSecret, WithoutASystemUserTheGeneratedSecretServesOneRun) {
  TempDir dir;
  auto db = testing::open_database(dir.path());
  ASSERT_TRUE(db.run_blocking([](db::Connection& c) -> std::expected<void, db::DbError> {
                  auto done = c.execute("DELETE FROM users");
                  if (!done) return std::unexpected(done.error());
                  return {};
                }).has_value());
  ScopedEnv env("JWT_SECRET", std::nullopt);
  LogCapture logs;

  const AppServices s = build(config_in(dir), db);
  EXPECT_EQ(s.jwt_secret.size(), 88u);
  EXPECT_TRUE(signs_and_verifies(s));
  EXPECT_TRUE(logs.with_message(kGenerated).empty());
  EXPECT_NE(build(config_in(dir), db).jwt_secret, s.jwt_secret);
}

TEST(AppServicesSecret, DatabaseFailureNamesTheStep) {
  TempDir dir;
  auto db = testing::open_database(dir.path());
  db.close_blocking();
  auto s = run_coroutine(AppServices::from_config(config_in(dir), db));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().text.starts_with("Failed to get system user: ")) << s.error().text;
}

// After a password change the server signs with a new secret; a secret
// stored before it must still decrypt after the next start.
TEST(AppServicesStoredSecretKey, SurvivesThePasswordChangeRotation) {
  TempDir dir;
  auto db = testing::open_database(dir.path());
  ScopedEnv env("JWT_SECRET", std::nullopt);

  std::string ciphertext;
  config::EncryptionKey first_key{};
  {
    const AppServices s = build(config_in(dir), db);
    first_key = s.stored_secret_key;
    EXPECT_EQ(first_key, config::derive_encryption_key(s.jwt_secret));
    auto enc = crypto::encrypt_string("sk-provider-key", s.stored_secret_key);
    ASSERT_TRUE(enc.has_value());
    ciphertext = *enc;

    // What the password change does: rotate and keep the new secret.
    auto rotated = s.jwt_service->rotate_secret();
    ASSERT_TRUE(rotated.has_value());
    ASSERT_TRUE(run_coroutine(s.user_repo->update_jwt_secret("system_default_user", *rotated)).has_value());
  }

  const AppServices restarted = build(config_in(dir), db);
  EXPECT_NE(restarted.stored_secret_key, config::derive_encryption_key(restarted.jwt_secret));
  EXPECT_EQ(restarted.stored_secret_key, first_key);
  auto dec = crypto::decrypt_string(ciphertext, restarted.stored_secret_key);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(*dec, "sk-provider-key");

  // A supplied secret changes sessions, not the stored secrets.
  ScopedEnv other("JWT_SECRET", "a-new-deployment-secret");
  EXPECT_EQ(build(config_in(dir), db).stored_secret_key, first_key);
}

TEST(AppServicesStoredSecretKey, AnUnreadableKeyFileStopsStartUp) {
  TempDir dir;
  auto db = testing::open_database(dir.path());
  {
    std::FILE* f = std::fopen((dir.path() / "secret-storage.key").c_str(), "w");
    std::fputs("not a key\n", f);
    std::fclose(f);
  }
  auto s = run_coroutine(AppServices::from_config(config_in(dir), db));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().text.starts_with("Failed to load stored-secret key: ")) << s.error().text;
}

TEST(AppServicesSso, OnlyANonBlankBaseUrlEnablesIt) {
  TempDir dir;
  auto db = testing::open_database(dir.path());
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> base;  // the verifier's base URL, none when off
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"  https://accounts.example.test  ", "https://accounts.example.test"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KALVEX_API_BASE_URL", c.value);
    LogCapture logs;
    const AppServices s = build(config_in(dir), db);
    if (c.base) {
      auto* verifier = dynamic_cast<auth::HttpSsoVerifier*>(s.sso_verifier.get());
      ASSERT_NE(verifier, nullptr);
      EXPECT_EQ(verifier->base_url(), *c.base);
      EXPECT_EQ(logs.with_message("vantorel-sso enabled (server API base configured)").size(), 1u);
    } else {
      EXPECT_EQ(s.sso_verifier, nullptr) << c.value.value_or("<unset>");
      const auto warned = logs.with_message("vantorel-sso disabled: KALVEX_API_BASE_URL is not set");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, log::Level::warn);
    }
  }
}

TEST(AppServicesValues, CopiesOfTheConfigurationAndTheAgentCallbackValues) {
  TempDir dir;
  auto db = testing::open_database(dir.path());
  AppConfig config = config_in(dir);
  config.host = "::1";
  config.port = 4190;
  config.local = true;
  config.dump_prompts = true;
  const AppServices s = build(config, db);
  EXPECT_EQ(s.local_base_url, "http://[::1]:4190");
  EXPECT_EQ(s.data_dir, config.data_dir);
  EXPECT_EQ(s.work_dir, config.work_dir);
  EXPECT_EQ(s.app_version, "1.2.3");
  EXPECT_TRUE(s.local);
  EXPECT_TRUE(s.dump_prompts);
  EXPECT_EQ(s.host, "::1");
  // The test binary stands in for the server executable.
  EXPECT_TRUE(std::filesystem::exists(s.backend_binary_path)) << s.backend_binary_path;
  EXPECT_EQ(s.event_bus->receiver_count(), 0u);
  EXPECT_EQ(s.ws_manager->client_count(), 0u);
  EXPECT_TRUE(s.acp_session_sync);
  ASSERT_TRUE(s.acp_skill_manager);
  EXPECT_EQ(s.acp_skill_manager->repo(), s.skill_repo);
  EXPECT_EQ(s.acp_skill_manager->paths()->data_dir, config.data_dir);
}

// Steps 12 and 21-22: the hydrated registry feeds the factory; one task
// table, shared as the conversation-delete hook.
TEST(AppServicesAgentTasks, TheTaskTableIsTheDeleteHookAndBuildsReadTheRegistry) {
  TempDir dir;
  auto db = testing::open_database(dir.path());
  const AppServices s = build(config_in(dir), db);
  ASSERT_TRUE(s.worker_task_manager && s.active_leases && s.runtime_tokens && s.provider_repo && s.acp_managers);
  ASSERT_TRUE(s.agent_registry && s.agent_catalog);
  EXPECT_EQ(s.agent_registry->list_all_including_hidden().size(), 3u);
  EXPECT_EQ(dynamic_cast<void*>(s.conversation_delete_hook.get()), dynamic_cast<void*>(s.worker_task_manager.get()));
  kalvexcore_ai_agent::BuildTaskOptions options;
  auto acp = std::make_shared<kalvexcore_ai_agent::AcpSessionBuildContext>();
  acp->extra.backend = "claude";
  options.session.kind = acp;
  options.session.conversation.conversation_id = "c1";
  auto build_error = [&]() -> boost::asio::awaitable<std::string> {
    auto built = co_await s.worker_task_manager->get_or_build_task("c1", std::move(options));
    co_return built ? std::string("built") : built.error().to_string();
  };
  // No built-in claude row in a fresh catalogue.
  EXPECT_EQ(run_coroutine(build_error()), "Bad request: ACP agent requires either agent_id or backend in extra");
  EXPECT_EQ(s.worker_task_manager->active_count(), 0u);
  run_coroutine(s.conversation_delete_hook->on_conversation_deleted("c1"));
}

}  // namespace
}  // namespace kalvex::app
