// The system routes through the real route tree: settings, client
// preferences, system information and the feedback report, sign-in included.
#include <gtest/gtest.h>

#include <thread>

#include "app_test_support.hpp"
#include "http_test_support.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-db/repos/providers.hpp"
#include "kalvexcore-runtime/platform.hpp"
#include "log_capture.hpp"

namespace kalvex::app {
namespace {

using http::test::http;
using http::test::HttpResult;
using testing::AppTestServer;

const std::vector<std::string> kJson = {"Content-Type: application/json"};

json data_of(const HttpResult& r) {
  const auto body = json::parse(r.body);
  EXPECT_EQ(body["success"], true) << r.body;
  return body.contains("data") ? body["data"] : json();
}

std::int64_t settings_rows(AppTestServer& server) {
  return server.services().db.run_blocking([](db::Connection& c) {
    return c.query_i64("SELECT COUNT(*) FROM system_settings");
  }).value().value_or(-1);
}

TEST(SystemSettingsRoutes, FreshDefaultsThenPatchesMergeAndBadInputChangesNothing) {
  AppTestServer server(true);
  const auto fresh = http("GET", server.url("/api/settings"));
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body,
            R"({"success":true,"data":{"language":"en-US","notification_enabled":true,)"
            R"("cron_notification_enabled":false,"command_queue_enabled":false,"save_upload_to_workspace":false}})");
  EXPECT_EQ(settings_rows(server), 0);

  struct Case {
    std::string body;
    long status;
    std::string error;  // for refusals
  };
  const Case cases[] = {
      {R"({"language":"en_US"})", 400, "Unsupported language code: 'en_US'"},
      {R"({"language":"EN-US"})", 400, "Unsupported language code: 'EN-US'"},
      {R"({"language":""})", 400, "Unsupported language code: ''"},
      {R"({"command_queue_enabled":"yes"})", 400, "Invalid JSON request body."},
      {R"({"language":"ja-JP","unknown":1})", 200, ""},
      {R"({"language":null,"notification_enabled":false})", 200, ""},
      {R"({})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = http("PATCH", server.url("/api/settings"), kJson, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(json::parse(r.body)["error"], c.error);
    }
  }
  const auto now = data_of(http("GET", server.url("/api/settings")));
  EXPECT_EQ(now["language"], "ja-JP");
  EXPECT_EQ(now["notification_enabled"], false);

  const auto plain = http("PATCH", server.url("/api/settings"), {"Content-Type: text/plain"}, R"({"language":"de-DE"})");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(data_of(http("GET", server.url("/api/settings")))["language"], "ja-JP");
}

TEST(SystemSettingsRoutes, ConcurrentPatchesOfDifferentSettingsAreAllKept) {
  AppTestServer server(true);
  const std::vector<std::string> switches = {"notification_enabled", "cron_notification_enabled",
                                             "command_queue_enabled", "save_upload_to_workspace"};
  const std::vector<std::string> languages = {"de-DE", "fr-FR"};
  for (int round = 0; round < 10; ++round) {
    const bool value = round % 2 == 0;
    std::vector<std::thread> senders;
    std::atomic<int> ok{0};
    for (const auto& key : switches) {
      senders.emplace_back([&, key] {
        json body{{key, value}};
        if (http("PATCH", server.url("/api/settings"), kJson, body.dump()).status == 200) ++ok;
      });
    }
    senders.emplace_back([&] {
      json body{{"language", languages[static_cast<std::size_t>(round % 2)]}};
      if (http("PATCH", server.url("/api/settings"), kJson, body.dump()).status == 200) ++ok;
    });
    for (auto& t : senders) t.join();
    ASSERT_EQ(ok, 5);
    const auto now = data_of(http("GET", server.url("/api/settings")));
    for (const auto& key : switches) EXPECT_EQ(now[key], value) << key << " round " << round;
    EXPECT_EQ(now["language"], languages[static_cast<std::size_t>(round % 2)]);
  }
}

TEST(SystemRoutesAuth, EveryRouteNeedsSignInOutsideLocalMode) {
  AppTestServer server(false);
  constexpr std::string_view csrf = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::vector<std::string> pair = {"Cookie: kalvexcore-csrf-token=" + std::string(csrf),
                                         "X-CSRF-Token: " + std::string(csrf), "Content-Type: application/json"};
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/settings"},
      {"PATCH", "/api/settings"},
      {"GET", "/api/settings/client"},
      {"PUT", "/api/settings/client"},
      {"GET", "/api/system/info"},
      {"POST", "/api/system/ensure-node-runtime"},
      {"POST", "/api/system/ensure-managed-acp-tool"},
      {"GET", "/api/system/diagnostics/feedback-report"},
      {"GET", "/api/providers"},
      {"POST", "/api/providers"},
      {"PUT", "/api/providers/p1"},
      {"DELETE", "/api/providers/p1"},
      {"POST", "/api/providers/detect-protocol"},
      {"POST", "/api/providers/fetch-models"},
      {"POST", "/api/providers/p1/models"},
      {"POST", "/api/bedrock/test-connection"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(std::string(method) + " " + path);
    const bool get = std::string_view(method) == "GET";
    const auto r = http(method, server.url(path), get ? std::vector<std::string>{} : pair,
                        get ? std::nullopt : std::optional<std::string>("{}"));
    EXPECT_EQ(r.status, 401) << r.body;
  }
  // Signed in, the same request reaches the handler.
  const auto signed_in = http("GET", server.url("/api/system/info"), {"Authorization: Bearer " + server.token()});
  EXPECT_EQ(signed_in.status, 200);
  EXPECT_EQ(data_of(signed_in)["platform"], kalvexcore_runtime::platform::kNpmOs);
}

TEST(ClientPreferenceRoutes, KeysAreSplitTrimmedAndUnreadableInputIsRefused) {
  AppTestServer server(true);
  ASSERT_EQ(http("PUT", server.url("/api/settings/client"), kJson, R"({"theme":"dark","speechToText":{"on":true},"fontSize":14})")
                .body,
            R"({"success":true})");
  const auto some = data_of(http("GET", server.url("/api/settings/client?keys=speechToText,%20theme,,")));
  EXPECT_EQ(some, json::parse(R"({"speechToText":{"on":true},"theme":"dark"})"));
  for (const std::string q : {"", "?keys=", "?keys=,,"}) {
    const auto all = data_of(http("GET", server.url("/api/settings/client" + q)));
    EXPECT_EQ(all["fontSize"], 14) << q;
    EXPECT_EQ(all["theme"], "dark") << q;
  }
  const auto twice = http("GET", server.url("/api/settings/client?keys=a&keys=b"));
  EXPECT_EQ(twice.status, 400);

  const auto not_object = http("PUT", server.url("/api/settings/client"), kJson, "[1,2]");
  EXPECT_EQ(not_object.status, 400);
  EXPECT_EQ(json::parse(not_object.body)["error"], "Invalid JSON request body.");
  const auto bad_keep_awake =
      http("PUT", server.url("/api/settings/client"), kJson, R"({"keepAwake":"sometimes","theme":"light"})");
  EXPECT_EQ(bad_keep_awake.status, 400);
  EXPECT_EQ(json::parse(bad_keep_awake.body)["error"], "keepAwake must be a boolean or null");
  EXPECT_EQ(data_of(http("GET", server.url("/api/settings/client?keys=theme")))["theme"], "dark");
}

TEST(FeedbackReportRoute, AnswersTheResolvedContextAndTheFixedPrivacyNote) {
  AppTestServer server(true);
  const auto r = http("GET", server.url("/api/system/diagnostics/feedback-report?route_at_open=%2Fconversations%2Fabc"
                                        "&selected_module=mcp"));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto d = data_of(r);
  EXPECT_EQ(d["schema_version"], "feedback-diagnostics/v1");
  EXPECT_EQ(d["context"]["conversation_id"], "abc");
  EXPECT_EQ(d["context"]["route_at_open"], "/conversations/abc");
  EXPECT_EQ(d["context"]["team_id"], nullptr);
  EXPECT_EQ(d["context"]["selected_profiles"],
            json::parse(R"(["conversation-session","model-auth","mcp-tools","global-summary"])"));
  std::vector<std::string> names;
  for (const auto& p : d["profiles"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"conversation-session", "model-auth", "mcp-tools", "global-summary"}));
  EXPECT_EQ(d["profiles"][0]["mode"], "not_found");
  EXPECT_EQ(d["privacy"]["api_keys_included"], false);
  EXPECT_EQ(http("GET", server.url("/api/system/diagnostics/feedback-report?team_id=a&team_id=b")).status, 400);
}

// Runs python3 with the script and answers its standard output.
std::string python(const std::string& script) {
  const std::string cmd = "python3 -c '" + script + "'";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

TEST(ProviderRoutes, CrudStatusesAndASealedKeyThatTheStorageKeyOpens) {
  AppTestServer server(true);
  const std::string body = R"({"platform":"openai","name":"N","base_url":"https://api.test/v1","api_key":"sk-secret-1"})";
  const auto created = http("POST", server.url("/api/providers"), kJson, body);
  ASSERT_EQ(created.status, 201) << created.body;
  const auto provider = data_of(created);
  const std::string id = provider["id"];
  EXPECT_EQ(id.rfind("prov_", 0), 0u);
  EXPECT_EQ(provider["api_key"], "sk-secret-1");

  auto with_id = json::parse(body);
  with_id["id"] = id;
  EXPECT_EQ(http("POST", server.url("/api/providers"), kJson, with_id.dump()).status, 409);
  EXPECT_EQ(http("GET", server.url("/api/providers/" + id)).status, 405);
  const auto listed = data_of(http("GET", server.url("/api/providers")));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);

  // The stored column opens with AES-256-GCM under the data directory's key.
  const std::string sealed = server.services().db.run_blocking([&](db::Connection& c) {
    return c.fetch_all<db::Provider>("SELECT * FROM providers WHERE id = ?", id);
  }).value().at(0).api_key_encrypted;
  EXPECT_EQ(sealed.find("sk-secret"), std::string::npos);
  const auto key_file = (server.data_dir() / "secret-storage.key").string();
  const auto opened = python(
      "import base64,sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "k=base64.b64decode(open(\"" + key_file + "\").read().strip())\n"
      "b=base64.b64decode(\"" + sealed + "\")\n"
      "sys.stdout.write(AESGCM(k).decrypt(b[:12],b[12:],None).decode())");
  EXPECT_EQ(opened, "sk-secret-1");

  EXPECT_EQ(http("PUT", server.url("/api/providers/" + id), kJson, R"({"name":"M"})").status, 200);
  const auto deleted = http("DELETE", server.url("/api/providers/" + id), {"X-Test: 1"});
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"success":true})");
  for (int i = 0; i < 2; ++i) {
    const auto again = http("DELETE", server.url("/api/providers/" + id));
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(json::parse(again.body)["error"], "Provider '" + id + "' not found");
  }
  EXPECT_EQ(data_of(http("GET", server.url("/api/providers"))), json::array());
}

// The composition attaches the credential recycler: a key change (and only a
// real change) announces the recycling of the provider's sessions.
TEST(ProviderRoutes, AKeyChangeRecyclesTheProvidersSessions) {
  AppTestServer server(true);
  const auto created = http("POST", server.url("/api/providers"), kJson,
                            R"({"platform":"openai","name":"N","base_url":"https://api.test/v1","api_key":"k1"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = data_of(created)["id"];
  testing::LogCapture logs;
  const auto recycled = [&] {
    return logs.with_message("Provider API key changed \xE2\x80\x94 recycling dependent kalvexng sessions").size();
  };
  ASSERT_EQ(http("PUT", server.url("/api/providers/" + id), kJson, R"({"api_key":"k1"})").status, 200);
  EXPECT_EQ(recycled(), 0u);
  ASSERT_EQ(http("PUT", server.url("/api/providers/" + id), kJson, R"({"api_key":"k2"})").status, 200);
  ASSERT_EQ(recycled(), 1u);
  EXPECT_EQ(logs.with_message("Provider API key changed \xE2\x80\x94 recycling dependent kalvexng sessions")[0]
                .fields["provider_id"],
            id);
}

TEST(ConnectionTestRoute, RefusesIncompleteSettingsAndReportsAFailedCallAs422) {
  AppTestServer server(true);
  // Nothing listens on the discard port: the call cannot be sent.
  testing::ScopedEnv endpoint("AWS_ENDPOINT_URL_BEDROCK", "http://127.0.0.1:9");
  struct Case {
    std::string body;
    long status;
    std::string error;
  };
  const Case cases[] = {
      {R"({"bedrock_config":{"auth_method":"accessKey","region":"","access_key_id":"a","secret_access_key":"s"}})", 400,
       "region is required"},
      {R"({"bedrock_config":{"auth_method":"profile","region":"us-east-1","profile":"","access_key_id":"a"}})", 400,
       "profile is required for profile auth method"},
      {R"({"bedrock_config":{"auth_method":"sso","region":"us-east-1"}})", 400, "Invalid JSON request body."},
      {R"({"bedrock_config":{"region":"us-east-1"}})", 400, "Invalid JSON request body."},
      {R"({"bedrock_config":{"auth_method":"accessKey","region":"us-east-1","access_key_id":"a","secret_access_key":"s"}})",
       422, "Bedrock credentials invalid: dispatch failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = http("POST", server.url("/api/bedrock/test-connection"), kJson, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json::parse(r.body)["error"], c.error);
  }
}

TEST(ProviderRoutes, ParallelUpdatesOfDifferentFieldsAreAllKept) {
  AppTestServer server(true);
  const auto id = data_of(http("POST", server.url("/api/providers"), kJson,
                               R"({"platform":"openai","name":"N","base_url":"https://a.test","api_key":"k"})"))["id"]
                      .get<std::string>();
  const std::vector<json> changes = {
      json{{"name", "renamed"}},         json{{"base_url", "https://b.test"}},
      json{{"models", {"m1", "m2"}}},    json{{"enabled", false}},
      json{{"context_limit", 4096}},     json{{"is_full_url", true}},
      json{{"model_protocols", {{"m1", "openai"}}}},
      json{{"model_enabled", {{"m1", true}}}},
      json{{"model_health", {{"m1", {{"status", "healthy"}}}}}},
      json{{"capabilities", {{{"type", "vision"}}}}},
  };
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> senders;
    std::atomic<int> ok{0};
    for (const auto& change : changes) {
      senders.emplace_back([&, change] {
        if (http("PUT", server.url("/api/providers/" + id), kJson, change.dump()).status == 200) ++ok;
      });
    }
    for (auto& t : senders) t.join();
    ASSERT_EQ(ok, static_cast<int>(changes.size()));
  }
  const auto now = data_of(http("GET", server.url("/api/providers")))[0];
  for (const auto& change : changes)
    for (const auto& [k, v] : change.items()) EXPECT_EQ(now[k], v) << k;
}

TEST(ModelFetchRoutes, AnswerListsAndRefuseWhatTheyCannotUse) {
  AppTestServer server(true);
  const auto fixed = http("POST", server.url("/api/providers/fetch-models"), kJson,
                          R"({"platform":"minimax","base_url":"http://unused","api_key":"k","extra":1})");
  EXPECT_EQ(fixed.status, 200);
  EXPECT_EQ(fixed.body, R"({"success":true,"data":{"models":["MiniMax-Text-01","abab6.5s-chat","abab6.5-chat"]}})");
  const auto no_key = http("POST", server.url("/api/providers/fetch-models"), kJson,
                           R"({"platform":"bedrock","base_url":"http://x"})");
  EXPECT_EQ(no_key.status, 400);
  EXPECT_EQ(json::parse(no_key.body)["error"], "Invalid JSON request body.");
  const auto unknown = http("POST", server.url("/api/providers/nope/models"), kJson, "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body)["error"], "Provider nope not found");
  EXPECT_EQ(http("POST", server.url("/api/providers/nope/models"), {"Content-Type: text/plain"}, "{}").status, 415);
}

}  // namespace
}  // namespace kalvex::app
