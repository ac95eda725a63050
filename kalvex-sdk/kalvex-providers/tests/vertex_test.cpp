#include <gtest/gtest.h>

#include "kalvex-providers/vertex.hpp"
#include "provider_support.hpp"

namespace {

using namespace provider_test;

json anthropic_text_stream() {
  return json::array({"event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":3}}}\n\n",
                      "event: content_block_delta\ndata: {\"delta\":{\"type\":\"text_delta\",\"text\":\"ok\"}}\n\n",
                      "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":1}}\n\n",
                      "event: message_stop\ndata: {}\n\n"});
}

struct VertexSetup {
  TempDir home;
  std::unique_ptr<kalvex_test::ScopedEnv> home_env;
  std::unique_ptr<Vendor> tokens;
  std::unique_ptr<Vendor> model;
  std::shared_ptr<std::uint64_t> clock = std::make_shared<std::uint64_t>(1'800'000'000);

  VertexSetup(json token_answers, json model_answers) {
    home_env = std::make_unique<kalvex_test::ScopedEnv>("HOME", home.path().string());
    tokens = std::make_unique<Vendor>(std::move(token_answers));
    model = std::make_unique<Vendor>(std::move(model_answers));
  }
  void write_adc(const json& adc) {
    std::filesystem::create_directories(home / ".config/gcloud");
    kalvex_test::write_file(home / ".config/gcloud/application_default_credentials.json", adc.dump());
  }
  std::shared_ptr<LlmProvider> provider(std::optional<std::string> key_file = std::nullopt) {
    auto cfg = config_for(kalvex_config::ProviderKind::Vertex, "");
    kalvex_config::VertexConfig vc;
    vc.project_id = "proj";
    vc.region = "europe-west1";
    vc.credentials_file = key_file;
    cfg.vertex = vc;
    cfg.prompt_caching = false;
    Recorder rec;
    auto opts = rec.options();
    opts.vertex.endpoint = model->base();
    opts.vertex.token_url = tokens->base() + "/token";
    opts.vertex.clock_seconds = [c = clock] { return *c; };
    return create_provider(cfg, std::move(opts));
  }
};

const json kAdc = {{"client_id", "cid"}, {"client_secret", "csecret"}, {"refresh_token", "rt/1"}, {"type", "authorized_user"}};

TEST(VertexStream, ApplicationDefaultTokensAreCachedUntilAMinuteBeforeExpiry) {
  VertexSetup s(json::array({json{{"expectForm", {{"client_id", "cid"}, {"client_secret", "csecret"}, {"refresh_token", "rt/1"}, {"grant_type", "refresh_token"}}},
                                  {"headers", {{"content-type", "application/json"}}},
                                  {"chunks", json::array({R"({"access_token":"tok1","expires_in":3599})"})}}}),
                json::array({json{{"bearer", "tok1"}, {"chunks", anthropic_text_stream()}}}));
  s.write_adc(kAdc);
  auto p = s.provider();
  auto req = simple_request();
  req.model = "claude-sonnet-4@20250514";
  const std::uint64_t t0 = *s.clock;
  struct Step {
    std::uint64_t at;
    std::size_t token_requests;
  };
  for (auto step : {Step{t0, 1}, Step{t0 + 3538, 1}, Step{t0 + 3539, 2}}) {
    *s.clock = step.at;
    auto r = stream_all(*p, req);
    ASSERT_FALSE(r.error) << r.error->display();
    EXPECT_EQ(r.events, (std::vector<std::string>{"text:ok", "done:end_turn:3/1/0/0"}));
    EXPECT_EQ(s.tokens->requests().size(), step.token_requests) << step.at - t0;
  }
  auto m = s.model->requests()[0];
  EXPECT_EQ(m["path"], "/v1/projects/proj/locations/europe-west1/publishers/anthropic/models/claude-sonnet-4@20250514:streamRawPredict");
  auto body = kalvex::base64::decode(m["body"].get<std::string>());
  auto j = json::parse(std::string(body->begin(), body->end()));
  EXPECT_EQ(j["anthropic_version"], "vertex-2023-10-16");
  EXPECT_EQ(j["stream"], true);
  EXPECT_FALSE(j.contains("model"));
}

TEST(VertexStream, AShortLivedTokenIsFetchedEveryTime) {
  VertexSetup s(json::array({json{{"chunks", json::array({R"({"access_token":"tok1","expires_in":60})"})}}}),
                json::array({json{{"bearer", "tok1"}, {"chunks", anthropic_text_stream()}}}));
  s.write_adc(kAdc);
  auto p = s.provider();
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(stream_all(*p, simple_request()).error);
  EXPECT_EQ(s.tokens->requests().size(), 2u);
}

TEST(VertexStream, ServiceAccountAssertionIsSignedWithTheKey) {
  TempDir keys;
  ASSERT_EQ(std::system(("cd '" + keys.path().string() +
                         "' && openssl genrsa -out k.pem 2048 2>/dev/null && openssl rsa -in k.pem -pubout -out pub.pem 2>/dev/null")
                            .c_str()),
            0);
  const std::string pub = kalvex_test::read_file(keys / "pub.pem");
  VertexSetup s(json::array(), json::array({json{{"bearer", "sa-token"}, {"chunks", anthropic_text_stream()}}}));
  // The assertion goes to the key's own token_uri, which is also its audience ("SELF").
  Vendor sa_tokens(json::array({json{{"jwt", {{"publicKey", pub}, {"iss", "bot@proj.iam"}, {"aud", "SELF"}}},
                                     {"chunks", json::array({R"({"access_token":"sa-token","expires_in":3600})"})}}}));
  const std::string token_uri = sa_tokens.base() + "/sa-token";
  json key{{"client_email", "bot@proj.iam"}, {"private_key", kalvex_test::read_file(keys / "k.pem")}, {"token_uri", token_uri}};
  kalvex_test::write_file(keys / "sa.json", key.dump());
  *s.clock = static_cast<std::uint64_t>(std::time(nullptr));
  auto r = stream_all(*s.provider((keys / "sa.json").string()), simple_request());
  ASSERT_FALSE(r.error) << r.error->display();
  EXPECT_EQ(r.events.front(), "text:ok");
  EXPECT_EQ(sa_tokens.requests().size(), 1u);
}

TEST(VertexStream, TokenFailureTexts) {
  struct Case {
    std::function<void(VertexSetup&, TempDir&)> prepare;
    bool key_file;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](VertexSetup&, TempDir&) {}, false, "Failed to read ADC at "},
      {[](VertexSetup& s, TempDir&) { s.write_adc(json{{"client_id", "x"}, {"type", "service_account"}}); }, false,
       "Failed to parse ADC: missing field `client_secret`"},
      {[](VertexSetup& s, TempDir&) { s.write_adc(kAdc); }, false,
       "Token parse error: missing field `access_token`"},
      {[](VertexSetup&, TempDir& d) { kalvex_test::write_file(d / "sa.json", R"({"client_email":"a","private_key":"k"})"); }, true,
       "Failed to parse key file: missing field `token_uri`"},
      {[](VertexSetup&, TempDir& d) {
         kalvex_test::write_file(d / "sa.json", R"({"client_email":"a","private_key":"not a key","token_uri":"http://127.0.0.1:1/t"})");
       },
       true, "Invalid RSA key: "},
  };
  for (const auto& c : cases) {
    VertexSetup s(json::array({json{{"status", 400}, {"chunks", json::array({R"({"error":"invalid_grant"})"})}}}),
                  json::array({json{{"chunks", anthropic_text_stream()}}}));
    TempDir d;
    c.prepare(s, d);
    auto r = stream_all(*s.provider(c.key_file ? std::optional((d / "sa.json").string()) : std::nullopt), simple_request());
    ASSERT_TRUE(r.error) << c.text;
    EXPECT_TRUE(r.error->display().starts_with("Connection error: " + c.text)) << r.error->display();
    EXPECT_TRUE(s.model->requests().empty());
  }
}

TEST(VertexTokens, MetadataServerAskedWithItsHeader) {
  Vendor meta(json::array({json{{"expectHeader", {{"Metadata-Flavor", "Google"}}},
                                {"chunks", json::array({R"({"access_token":"m1","expires_in":300})"})}}}));
  VertexHosts hosts;
  hosts.metadata_base = meta.base();
  VertexTokenSource src({VertexCredentials::Kind::Metadata, ""}, hosts, std::make_shared<const HttpClient>());
  auto t = run_coroutine(src.access_token());
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(*t, "m1");
  EXPECT_EQ(meta.requests()[0]["path"], "/computeMetadata/v1/instance/service-accounts/default/token");
}

}  // namespace
