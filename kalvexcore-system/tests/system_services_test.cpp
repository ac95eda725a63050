// The system services in process: error conversions, settings validation,
// system information, feedback context resolution, runtime progress events
// and client preferences over a real database.
#include <gtest/gtest.h>

#include <mutex>

#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-db/repos/sqlite_client_preferences.hpp"
#include "kalvexcore-system/client_pref.hpp"
#include "kalvexcore-system/diagnostics.hpp"
#include "kalvexcore-system/runtime_prepare.hpp"
#include "kalvexcore-system/settings.hpp"
#include "kalvexcore-runtime/platform.hpp"
#include "kalvexcore-runtime/cache.hpp"
#include "kalvexcore-system/sysinfo.hpp"
#include "repo_case.hpp"
#include "system_test_support.hpp"

namespace kalvexcore_system {
namespace {

using kalvex::json;
using kalvex::db::DbError;
using kalvex::db::testing::await;
using kalvex::db::testing::RepoDb;

using testing::ScopedVar;

// ---- errors

TEST(SystemErrorTest, DatabaseAndCryptoFailuresMapToTheirKindsAndStatuses) {
  struct Case {
    SystemError error;
    SystemError::Kind kind;
    std::string message;
    std::uint16_t status;
    std::string code;
    std::string public_error;
  };
  const Case cases[] = {
      {SystemError::from_db(DbError::query("disk I/O error")), SystemError::Kind::Internal,
       "Database error: disk I/O error", 500, "INTERNAL_ERROR", ""},
      {SystemError::from_db(DbError::init("no pool")), SystemError::Kind::Internal, "Database init error: no pool",
       500, "INTERNAL_ERROR", ""},
      {SystemError::from_db(DbError::not_found("Provider 'x' not found")), SystemError::Kind::NotFound,
       "Provider 'x' not found", 404, "NOT_FOUND", "Provider 'x' not found"},
      {SystemError::from_db(DbError::conflict("dup")), SystemError::Kind::Conflict, "dup", 409, "CONFLICT", "dup"},
      {SystemError::from_crypto(kalvex::crypto::CryptoError::decryption_failed()), SystemError::Kind::BadRequest,
       "Decryption failed: invalid key or corrupted data", 400, "BAD_REQUEST",
       "Decryption failed: invalid key or corrupted data"},
      {SystemError::from_crypto(kalvex::crypto::CryptoError::with_detail(kalvex::crypto::CryptoError::Kind::Encryption,
                                                                          "boom")),
       SystemError::Kind::Internal, "Encryption failed: boom", 500, "INTERNAL_ERROR", ""},
      {SystemError::request_timeout("slow"), SystemError::Kind::RequestTimeout, "slow", 504, "GATEWAY_TIMEOUT", ""},
      {SystemError::unprocessable("bad shape"), SystemError::Kind::UnprocessableEntity, "bad shape", 422,
       "UNPROCESSABLE_ENTITY", "bad shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    const auto api = c.error.to_api_error();
    EXPECT_EQ(api.status(), c.status);
    const auto body = json::parse(api.into_response().body);
    EXPECT_EQ(body["code"], c.code);
    // Internal, gateway and time-out texts reach only the access log.
    if (!c.public_error.empty()) EXPECT_EQ(body["error"], c.public_error);
    else EXPECT_EQ(body["error"].get<std::string>().find(c.message), std::string::npos);
  }
  EXPECT_EQ(SystemError::request_timeout("x").to_string(), "Request timeout: x");
  EXPECT_EQ(SystemError::not_found("y").to_string(), "Not found: y");
}

// ---- settings

TEST(SettingsTest, OnlyTheEighteenCodesExactlyAreLanguages) {
  for (const char* ok : {"en-US", "zh-TW", "id-ID", "pt-BR"}) EXPECT_TRUE(settings::validate_language(ok)) << ok;
  for (const char* bad : {"en_US", "EN-US", "en-us", "", "en-GB", " en-US"}) {
    auto r = settings::validate_language(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Unsupported language code: '" + std::string(bad) + "'");
  }
}

// ---- system information

TEST(SystemInfoTest, VariablesWinWhenSetAndNotEmptyElseTheFoldersInUse) {
  ScopedVar home("HOME", "/home/tester");
  const sysinfo::FoldersInUse in_use{.cache_dir = "/data/runtime", .log_dir = "/data/logs"};
  {
    ScopedVar cache("KALVEX_CACHE_DIR", "");
    ScopedVar work("KALVEX_WORK_DIR", "/srv/work");
    ScopedVar logs("KALVEX_LOG_DIR", "relative/logs");
    const auto info = sysinfo::get_system_info(in_use);
#if defined(__APPLE__)
    EXPECT_EQ(info.cache_dir, "/home/tester/Library/Caches/kalvexcore");
#else
    EXPECT_EQ(info.cache_dir, "/data/runtime");
#endif
    EXPECT_EQ(info.work_dir, "/srv/work");
    EXPECT_EQ(info.log_dir, "relative/logs");
    EXPECT_EQ(info.platform, kalvexcore_runtime::platform::kNpmOs);
    EXPECT_EQ(info.arch, kalvexcore_runtime::platform::kNpmCpu);
  }
  ScopedVar cache("KALVEX_CACHE_DIR", std::nullopt);
  ScopedVar work("KALVEX_WORK_DIR", std::nullopt);
  ScopedVar logs("KALVEX_LOG_DIR", std::nullopt);
  const auto info = sysinfo::get_system_info(in_use);
  EXPECT_EQ(info.work_dir, "/home/tester/Library/Application Support/kalvexcore");
#if defined(__APPLE__)
  EXPECT_EQ(info.log_dir, "/home/tester/Library/Logs/kalvexcore");
#else
  // Nothing is written under ~/Library here: the folders in use are shown.
  EXPECT_EQ(info.cache_dir, "/data/runtime");
  EXPECT_EQ(info.log_dir, "/data/logs");
  // Without folders named, the process's runtime root is its cache, and no log folder is known.
  const auto bare = sysinfo::get_system_info();
  EXPECT_EQ(bare.cache_dir, kalvexcore_runtime::cache::runtime_root().value_or("").string());
  EXPECT_EQ(bare.log_dir, "");
#endif
}

TEST(SystemInfoTest, WithoutHomeTheAccountsHomeDirectoryIsUsed) {
  ScopedVar home("HOME", std::nullopt);
  ScopedVar work("KALVEX_WORK_DIR", std::nullopt);
  const auto info = sysinfo::get_system_info();
  // The account database knows a home for the user running the tests.
  EXPECT_TRUE(info.work_dir.empty() || info.work_dir.ends_with("/Library/Application Support/kalvexcore"))
      << info.work_dir;
}

// ---- feedback context

TEST(FeedbackDiagnosticsTest, ContextAndProfilesFollowRoutesModulesAndNames) {
  using kalvex::api::FeedbackDiagnosticsQuery;
  struct Case {
    std::string name;
    FeedbackDiagnosticsQuery query;
    std::optional<std::string> conversation;
    std::vector<std::string> profiles;
  };
  auto q = [](auto fill) {
    FeedbackDiagnosticsQuery query;
    fill(query);
    return query;
  };
  const std::vector<std::string> conv = {"conversation-session", "model-auth", "mcp-tools", "global-summary"};
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, {"global-summary"}},
      {"open route", q([](auto& x) { x.route_at_open = "/conversations/abc"; }), "abc", conv},
      {"reserved id", q([](auto& x) { x.route_at_open = "/conversations/new"; }), std::nullopt, conv},
      {"submit wins", q([](auto& x) {
         x.route_at_submit = "/chat?conversationId=c1&tab=2";
         x.route_at_open = "/conversations/c0";
       }),
       "c1", conv},
      {"explicit wins", q([](auto& x) {
         x.route_at_submit = "/chat?conversationId=c1";
         x.conversation_id = "c2";
       }),
       "c2", conv},
      {"segment is case-sensitive", q([](auto& x) { x.route_at_open = "#/Conversations/abc/"; }), std::nullopt, conv},
      {"settings module", q([](auto& x) { x.selected_module = "SeTTings"; }), std::nullopt,
       {"client-ui-settings", "workspace-summary", "model-auth", "mcp-tools", "global-summary"}},
      {"module with a blank", q([](auto& x) { x.selected_module = " settings"; }), std::nullopt, {"global-summary"}},
      {"profile names", q([](auto& x) { x.profiles = " mcp-tools , Global-Summary ,global-summary"; }),
       std::nullopt, {"mcp-tools", "global-summary"}},
      {"team route then module", q([](auto& x) {
         x.route_at_open = "/team/t1";
         x.selected_module = "scheduled-task";
       }),
       std::nullopt, {"agent-team", "conversation-session", "global-summary"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ctx = diagnostics::resolve_context(c.query);
    EXPECT_EQ(ctx.conversation_id, c.conversation);
    std::vector<std::string> names;
    for (auto p : diagnostics::resolve_profiles(c.query, ctx.conversation_id.has_value()))
      names.emplace_back(kalvex::db::to_string(p));
    EXPECT_EQ(names, c.profiles);
  }
  EXPECT_EQ(diagnostics::extract_query_value("/x?conversation_id=/abc/#frag", "conversation_id"), "abc");
  EXPECT_EQ(diagnostics::extract_segment_after("/conversations//search/x", "conversations"), std::nullopt);
}

struct FailingDiagnostics final : kalvex::db::IFeedbackDiagnosticsRepository {
  std::optional<kalvex::db::FeedbackDiagnosticsRequest> seen;
  Result<kalvex::db::FeedbackDiagnosticsReport> collect_feedback_diagnostics(
      kalvex::db::FeedbackDiagnosticsRequest r) override {
    seen = r;
    co_return std::unexpected(DbError::query("locked"));
  }
};

TEST(FeedbackDiagnosticsTest, TheServiceHandsTheResolvedRequestOverAndMapsFailures) {
  auto repo = std::make_shared<FailingDiagnostics>();
  kalvex::api::FeedbackDiagnosticsQuery query;
  query.route_at_open = "/conversations/abc";
  query.team_id = "t9";
  auto r = await(FeedbackDiagnosticsService(repo).collect("u1", query));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Database error: locked");
  ASSERT_TRUE(repo->seen);
  EXPECT_EQ(repo->seen->user_id, "u1");
  EXPECT_EQ(repo->seen->conversation_id, "abc");
  EXPECT_EQ(repo->seen->team_id, "t9");
  EXPECT_EQ(repo->seen->profiles.back(), kalvex::db::FeedbackDiagnosticsProfile::GlobalSummary);

  auto ok = await(FeedbackDiagnosticsService(std::make_shared<EmptyFeedbackDiagnosticsRepository>()).collect("u1", query));
  ASSERT_TRUE(ok);
  const auto v = kalvex::to_json_value(*ok);
  EXPECT_EQ(v["schema_version"], "feedback-diagnostics/v1");
  EXPECT_EQ(v["profiles"], json::array());
  EXPECT_EQ(v["context"]["conversation_id"], "abc");
  EXPECT_EQ(v["context"]["provider_id"], nullptr);
  EXPECT_EQ(v["privacy"]["raw_content_included"], true);
  EXPECT_EQ(v["privacy"]["api_keys_included"], false);
}

// ---- runtime progress events

struct Recorder final : kalvex::realtime::EventBroadcaster {
  std::mutex m;
  std::vector<kalvex::realtime::WebSocketMessage> messages;
  void broadcast(kalvex::realtime::WebSocketMessage message) override {
    std::lock_guard lock(m);
    messages.push_back(std::move(message));
  }
};

TEST(RuntimePrepareTest, ReportersPublishTheScopeAndResourceWithOnlyWhatTheReportCarries) {
  auto bus = std::make_shared<Recorder>();
  RuntimePrepareService service(bus);
  const kalvex::api::RuntimeStatusScope scope{kalvex::api::RuntimeStatusScopeKind::Mcp, "m1"};
  service.node_runtime_reporter(scope)({"", std::nullopt, kalvexcore_runtime::RuntimeStatusPhase::Ready, std::nullopt});
  service.acp_tool_runtime_reporter(scope, kalvexcore_runtime::acp_tool_runtime::ManagedAcpToolId::CodexAcp)(
      {"npm failed", 404, kalvexcore_runtime::RuntimeStatusPhase::Failed, kalvexcore_runtime::RuntimeFailureKind::HttpStatus});
  ASSERT_EQ(bus->messages.size(), 2u);
  EXPECT_EQ(bus->messages[0].name, "runtime.statusChanged");
  EXPECT_EQ(bus->messages[0].data.dump(),
            R"({"phase":"ready","resource":"node","scope":{"id":"m1","kind":"mcp"}})");
  EXPECT_EQ(bus->messages[1].data.dump(),
            R"({"failure_kind":"http_status","message":"npm failed","phase":"failed","resource":"acp_tool",)"
            R"("resource_id":"codex-acp","scope":{"id":"m1","kind":"mcp"},"status_code":404})");
}

TEST(RuntimePrepareTest, AnUnknownToolFailsAtOnceWithoutEvents) {
  auto bus = std::make_shared<Recorder>();
  auto r = await(RuntimePrepareService(bus).ensure_managed_acp_tool(
      "Codex-acp", {kalvex::api::RuntimeStatusScopeKind::Conversation, "c1"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SystemError::Kind::BadRequest);
  EXPECT_EQ(r.error().message(), "Unsupported managed ACP tool 'Codex-acp'");
  EXPECT_TRUE(bus->messages.empty());
}

// ---- client preferences

// Records the switches; refuses them while `refuse` is set.
struct RecordingController final : KeepAwakeController {
  std::mutex m;
  std::vector<std::string> calls;
  bool refuse = false;
  boost::asio::awaitable<std::expected<void, SystemError>> set_enabled(bool on) override {
    {
      std::lock_guard lock(m);
      calls.push_back(on ? "set(true)" : "set(false)");
    }
    if (refuse) co_return std::unexpected(SystemError::internal("helper missing"));
    co_return std::expected<void, SystemError>{};
  }
  boost::asio::awaitable<std::expected<void, SystemError>> restore_enabled_from_preferences(bool on) override {
    {
      std::lock_guard lock(m);
      calls.push_back(on ? "restore(true)" : "restore(false)");
    }
    co_return std::expected<void, SystemError>{};
  }
};

// The real repository, except that writes can be made to fail.
struct FlakyRepo final : kalvex::db::IClientPreferenceRepository {
  std::shared_ptr<kalvex::db::IClientPreferenceRepository> inner;
  bool fail_upsert = false;
  Result<std::vector<kalvex::db::ClientPreference>> get_all() override { co_return co_await inner->get_all(); }
  Result<std::vector<kalvex::db::ClientPreference>> get_by_keys(std::vector<std::string> k) override {
    co_return co_await inner->get_by_keys(std::move(k));
  }
  Result<void> upsert_batch(std::vector<std::pair<std::string, std::string>> e) override {
    if (fail_upsert) co_return std::unexpected(DbError::query("disk full"));
    co_return co_await inner->upsert_batch(std::move(e));
  }
  Result<void> delete_keys(std::vector<std::string> k) override { co_return co_await inner->delete_keys(std::move(k)); }
};

class ClientPrefTest : public ::testing::Test {
 protected:
  RepoDb t;
  std::shared_ptr<FlakyRepo> repo = [this] {
    auto r = std::make_shared<FlakyRepo>();
    r->inner = std::make_shared<kalvex::db::SqliteClientPreferenceRepository>(t.db);
    return r;
  }();
  std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
  ClientPrefService service = ClientPrefService::with_keep_awake_controller(repo, controller, std::nullopt);

  std::string stored(const std::string& key) {
    auto raw = t.raw();
    auto row = raw->fetch_all<kalvex::db::ClientPreference>("SELECT * FROM client_preferences WHERE key = ?", key);
    if (!row || row->empty()) return "<none>";
    return row->front().value;
  }
  void put_raw(const std::string& key, const std::string& value) {
    ASSERT_TRUE(await(repo->inner->upsert_batch({{key, value}})));
  }
};

TEST_F(ClientPrefTest, ValuesAreStoredAsCompactJsonAndForeignTextReadsAsAString) {
  PreferenceMap update{{"theme", "dark"}, {"fontSize", 14}, {"layout", json::parse(R"({"a": [1, 2]})")}};
  ASSERT_TRUE(await(service.update_preferences(update)));
  EXPECT_EQ(stored("theme"), "\"dark\"");
  EXPECT_EQ(stored("fontSize"), "14");
  EXPECT_EQ(stored("layout"), R"({"a":[1,2]})");
  put_raw("legacy", "dark");
  auto all = await(service.get_preferences(std::nullopt)).value();
  EXPECT_EQ(all["legacy"], "dark");
  EXPECT_EQ(all["theme"], "dark");
  EXPECT_EQ(all["fontSize"], 14);
  auto some = await(service.get_preferences(std::vector<std::string>{"theme", "missing"})).value();
  EXPECT_EQ(some.size(), 1u);
  EXPECT_TRUE(controller->calls.empty());
}

TEST_F(ClientPrefTest, NullDeletesAndKeysAreCheckedByTheirByteLength) {
  put_raw("theme", "\"dark\"");
  ASSERT_TRUE(await(service.update_preferences({{"theme", nullptr}, {"never-stored", nullptr}})));
  EXPECT_EQ(stored("theme"), "<none>");

  struct Case {
    std::string key;
    std::optional<std::string> error;
  };
  std::string three_byte;
  for (int i = 0; i < 100; ++i) three_byte += "\xE2\x82\xAC";  // 300 bytes
  const Case cases[] = {
      {std::string(255, 'k'), std::nullopt},
      {std::string(256, 'k'), "Preference key exceeds maximum length of 255 characters"},
      {three_byte, "Preference key exceeds maximum length of 255 characters"},
      {"", "Preference key must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.size());
    auto r = await(service.update_preferences({{c.key, 1}, {"zzz-other", 2}}));
    if (!c.error) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SystemError::Kind::BadRequest);
    EXPECT_EQ(r.error().message(), *c.error);
    EXPECT_EQ(stored(c.key), "<none>");
  }
}

TEST_F(ClientPrefTest, KeepAwakeIsCheckedFirstAppliedBeforeStoringAndUndoneWhenStoringFails) {
  // A string keepAwake refuses the whole PUT before anything happens.
  auto bad = await(service.update_preferences({{"keepAwake", "sometimes"}, {"theme", "dark"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "keepAwake must be a boolean or null");
  EXPECT_EQ(stored("theme"), "<none>");
  EXPECT_TRUE(controller->calls.empty());

  // Refused by the controller: nothing stored, not even the other entries.
  controller->refuse = true;
  auto refused = await(service.update_preferences({{"keepAwake", true}, {"theme", "dark"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "helper missing");
  EXPECT_EQ(stored("keepAwake"), "<none>");
  EXPECT_EQ(stored("theme"), "<none>");
  controller->refuse = false;

  // Storing fails: switched on, then back to the stored (false) state.
  controller->calls.clear();
  put_raw("keepAwake", "false");
  repo->fail_upsert = true;
  auto failed = await(service.update_preferences({{"keepAwake", true}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SystemError::Kind::Internal);
  EXPECT_EQ(failed.error().message(), "Failed to upsert preferences: Database query failed: disk full");
  EXPECT_EQ(failed.error().to_api_error().status(), 500);
  EXPECT_EQ(controller->calls, (std::vector<std::string>{"set(true)", "set(false)"}));
  EXPECT_EQ(stored("keepAwake"), "false");
  repo->fail_upsert = false;

  controller->calls.clear();
  ASSERT_TRUE(await(service.update_preferences({{"keepAwake", nullptr}})));
  EXPECT_EQ(controller->calls, (std::vector<std::string>{"set(false)"}));
  EXPECT_EQ(stored("keepAwake"), "<none>");
}

TEST_F(ClientPrefTest, TheRestoreSeedsAFirstLaunchAndLeavesAStoredFalseAlone) {
  struct Case {
    std::optional<std::string> stored_value;
    std::vector<std::string> calls;
    std::string after;
  };
  const Case cases[] = {
      {std::nullopt, {"restore(true)"}, "true"},
      {"\"sometimes\"", {"restore(true)"}, "true"},
      {"false", {}, "false"},
      {"null", {}, "null"},
      {"true", {"restore(true)"}, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_value.value_or("<none>"));
    ASSERT_TRUE(await(repo->inner->delete_keys({"keepAwake"})));
    if (c.stored_value) put_raw("keepAwake", *c.stored_value);
    controller->calls.clear();
    boost::asio::io_context ioc;
    auto s = ClientPrefService::with_keep_awake_controller(repo, controller, ioc.get_executor());
    ioc.run();
    EXPECT_EQ(controller->calls, c.calls);
    EXPECT_EQ(stored("keepAwake"), c.after);
  }
}

TEST_F(ClientPrefTest, ShutdownSwitchesOffAndNeverFails) {
  controller->refuse = true;
  await(service.shutdown_keep_awake());
  EXPECT_EQ(controller->calls, (std::vector<std::string>{"set(false)"}));
}

// The speech settings' keys are stored sealed (as provider keys are) and
// answered as they were given: a round trip through both preference keys and
// both services, rows written in the clear before, a row sealed under another
// key, values the sealing leaves alone, and a service without the key.
TEST_F(ClientPrefTest, SpeechKeysAreStoredSealedAndAnsweredAsGiven) {
  StoredSecretKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  const auto sealing = service.with_sealed_speech_keys(key);
  const json settings = json::parse(R"({"enabled": true, "provider": "openai",
      "openai": {"api_key": "sk-speech-secret", "model": "whisper-1", "base_url": null},
      "deepgram": {"api_key": "dg-secret-token", "model": "nova-2", "punctuate": true}})");

  for (const std::string pref : {"speechToText", "tools.speechToText"}) {
    SCOPED_TRACE(pref);
    ASSERT_TRUE(await(sealing.update_preferences({{pref, settings}})));
    const std::string row = stored(pref);
    EXPECT_EQ(row.find("sk-speech-secret"), std::string::npos) << row;
    EXPECT_EQ(row.find("dg-secret-token"), std::string::npos) << row;
    const auto on_disk = json::parse(row);
    for (const auto& [service_name, plain] : {std::pair{"openai", "sk-speech-secret"}, {"deepgram", "dg-secret-token"}}) {
      EXPECT_FALSE(on_disk[service_name].contains("api_key"));
      // The provider keys' sealing, opened by the crypto layer itself.
      const auto opened =
          kalvex::crypto::decrypt_string(on_disk[service_name][std::string(kSealedSpeechKeyField)].get<std::string>(), key);
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, plain);
    }
    EXPECT_EQ(on_disk["openai"]["model"], "whisper-1");
    EXPECT_EQ(await(sealing.get_preferences(std::vector<std::string>{pref})).value().at(pref), settings);
    // The speech routes' own service (no keep-awake control) reads it the same.
    const auto shell_side = ClientPrefService(repo).with_sealed_speech_keys(key);
    EXPECT_EQ(await(shell_side.get_preferences(std::nullopt)).value().at(pref), settings);
  }

  // A row written in the clear before: read as it is; the next write seals it.
  const std::string clear = settings.dump();
  put_raw("speechToText", clear);
  EXPECT_EQ(await(sealing.get_preferences(std::vector<std::string>{"speechToText"})).value().at("speechToText"), settings);
  EXPECT_EQ(stored("speechToText"), clear);

  // Sealed under another data folder's key: the key reads as empty (the
  // routes answer "not configured"), the rest of the record stays, the row too.
  StoredSecretKey other = key;
  other[0] ^= 0xff;
  ASSERT_TRUE(await(service.with_sealed_speech_keys(other).update_preferences({{"speechToText", settings}})));
  const std::string foreign = stored("speechToText");
  kalvex::testkit::LogCapture logs;
  const auto unreadable = await(sealing.get_preferences(std::vector<std::string>{"speechToText"})).value().at("speechToText");
  EXPECT_EQ(unreadable["openai"]["api_key"], "");
  EXPECT_EQ(unreadable["deepgram"]["api_key"], "");
  EXPECT_EQ(unreadable["openai"]["model"], "whisper-1");
  EXPECT_FALSE(unreadable["openai"].contains(std::string(kSealedSpeechKeyField)));
  const auto warned = logs.with_message("Stored speech key cannot be opened; reading it as empty");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].fields["key"], "speechToText");
  EXPECT_EQ(stored("speechToText"), foreign);

  // Only the two services' string keys of the two preferences are sealed.
  const json leave = json::parse(R"({"openai": {"api_key": 7}, "deepgram": "text", "other": {"api_key": "x"}})");
  ASSERT_TRUE(await(sealing.update_preferences({{"speechToText", leave}, {"theme", settings}})));
  EXPECT_EQ(json::parse(stored("speechToText")), leave);
  EXPECT_EQ(json::parse(stored("theme")), settings);

  // Without the key (as before): stored in the clear.
  ASSERT_TRUE(await(service.update_preferences({{"speechToText", settings}})));
  EXPECT_EQ(json::parse(stored("speechToText")), settings);
}

}  // namespace
}  // namespace kalvexcore_system
