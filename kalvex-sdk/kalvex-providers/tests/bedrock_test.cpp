#include <gtest/gtest.h>

#include "kalvex-providers/bedrock.hpp"
#include "kalvex-providers/bedrock_control.hpp"
#include "provider_support.hpp"

namespace {

using namespace provider_test;
using namespace std::chrono;

std::chrono::system_clock::time_point vector_time() {
  return std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} + 12h + 36min;
}

const AwsStaticCredentials kExampleKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};

std::string signature_of(const kalvexcore_runtime::http_client::HeaderList& h) {
  for (const auto& [k, v] : h) {
    if (k == "authorization") return v.substr(v.find("Signature=") + 10);
  }
  return {};
}

TEST(SigV4, PublishedVectors) {
  struct Case {
    SigV4Request request;
    std::string service;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {{"GET", "example.amazonaws.com", "/", "", {}, ""}, "service",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {{"POST", "example.amazonaws.com", "/", "", {}, ""}, "service",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {{"GET", "iam.amazonaws.com", "/", "Action=ListUsers&Version=2010-05-08",
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}, ""},
       "iam", "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };
  for (const auto& c : cases) {
    auto h = sigv4_sign(c.request, c.service, "us-east-1", vector_time(), kExampleKeys);
    EXPECT_EQ(signature_of(h), c.signature) << c.request.method << " " << c.request.host;
    EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"x-amz-date", "20150830T123600Z"}));
  }
}

TEST(BedrockConfig, CredentialSourcesAndErrorTexts) {
  using kalvex_config::BedrockConfig;
  BedrockConfig only_id;
  only_id.access_key_id = "a";
  only_id.session_token = "t";
  EXPECT_EQ(credentials_from_config(only_id), AwsCredentials(AwsDefaultChain{}));
  only_id.profile = "work";
  EXPECT_EQ(credentials_from_config(only_id), AwsCredentials(AwsProfile{"work"}));
  only_id.secret_access_key = "s";
  EXPECT_EQ(credentials_from_config(only_id), AwsCredentials(AwsStaticCredentials{"a", "s", "t"}));
  EXPECT_EQ(credentials_from_config(std::nullopt), AwsCredentials(AwsDefaultChain{}));

  struct Case {
    std::uint16_t status;
    std::string body;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {400, R"({"__type":"A","type":"B","message":"bad Schema"})",
            R"({"__type":"A","type":"B","message":"bad Schema"} [A])"
            "\nHint: Request schema validation failed. If using tools, try enabling sanitize_schema=true in [providers.bedrock.compat]."},
           {400, "oops", "oops\nHint: Bad request \xE2\x80\x94 check model parameters and message format."},
           {500, R"({"type":1})", R"({"type":1})"},
           {529, "x", "x\nHint: Service overloaded or throttled. You may have exceeded your provisioned throughput quota. Retry after a moment or request a quota increase."},
       }) {
    EXPECT_EQ(format_bedrock_error(c.status, c.body), c.text);
  }
}

TEST(BedrockConfig, SharedFilesAndEnvironment) {
  TempDir home;
  std::filesystem::create_directories(home / ".aws");
  kalvex_test::write_file(home / ".aws/credentials", "[default]\naws_access_key_id = AK1\naws_secret_access_key = S1\n");
  kalvex_test::write_file(home / ".aws/config", "[profile work]\naws_access_key_id=AK2\naws_secret_access_key=S2\naws_session_token=T2\n");
  kalvex_test::ScopedEnv h("HOME", home.path().string());
  kalvex_test::ScopedEnv m("AWS_EC2_METADATA_DISABLED", "true");
  {
    kalvex_test::ScopedEnv a("AWS_ACCESS_KEY_ID", "ENV");
    kalvex_test::ScopedEnv b("AWS_SECRET_ACCESS_KEY", "ENVS");
    EXPECT_EQ(load_aws_credentials(std::nullopt)->access_key_id, "ENV");
    EXPECT_EQ(load_aws_credentials("work")->session_token, std::optional<std::string>("T2"));
  }
  EXPECT_EQ(load_aws_credentials(std::nullopt)->access_key_id, "AK1");
  EXPECT_FALSE(load_aws_credentials("missing"));
  std::filesystem::remove_all(home / ".aws");
  auto none = load_aws_credentials(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "Connection error: No AWS credentials found. Set AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY, AWS_PROFILE, or "
            "configure credentials in ~/.aws/credentials");
}

json bedrock_events() {
  return json::array({
      {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 9}, {"cache_read_input_tokens", 2}}}}}},
      {{"type", "content_block_start"}, {"content_block", {{"type", "text"}}}},
      {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "héllo"}}}},
      {{"type", "content_block_stop"}},
  });
}

struct BedrockRun {
  std::unique_ptr<Vendor> vendor;
  StreamResult result;
};

BedrockRun run_bedrock(json answer, std::optional<kalvex_config::BedrockConfig> bedrock, Recorder rec = {}) {
  BedrockRun out;
  out.vendor = std::make_unique<Vendor>(json::array({std::move(answer)}));
  auto cfg = config_for(kalvex_config::ProviderKind::Bedrock, "");
  cfg.bedrock = std::move(bedrock);
  cfg.prompt_caching = false;
  auto opts = rec.options();
  opts.bedrock_endpoint = out.vendor->base();
  auto p = create_provider(cfg, std::move(opts));
  auto req = simple_request();
  req.model = "anthropic.claude-3-5-sonnet-20240620-v1:0";
  out.result = stream_all(*p, req);
  return out;
}

kalvex_config::BedrockConfig static_keys(std::string secret) {
  kalvex_config::BedrockConfig b;
  b.region = "eu-west-3";
  b.access_key_id = "AKIDTEST";
  b.secret_access_key = std::move(secret);
  b.session_token = "session/token+1";
  return b;
}

json sigv4_check() {
  return json{{"accessKeyId", "AKIDTEST"}, {"secretAccessKey", "right-secret"}, {"sessionToken", "session/token+1"}, {"region", "eu-west-3"}};
}

TEST(BedrockStream, SignedRequestAndFramesAtEverySplit) {
  const std::vector<std::string> expected = {"text:héllo", "done:end_turn:9/0/0/2"};
  for (int split : {0, 1, 7}) {
    json answer{{"sigv4", sigv4_check()}, {"bedrock", bedrock_events()}};
    if (split) answer["splitEvery"] = split;
    auto r = run_bedrock(answer, static_keys("right-secret"));
    ASSERT_FALSE(r.result.error) << r.result.error->display();
    EXPECT_EQ(r.result.events, expected) << split;
    auto req = r.vendor->requests()[0];
    EXPECT_EQ(req["path"], "/model/anthropic.claude-3-5-sonnet-20240620-v1:0/invoke-with-response-stream");
    auto body = kalvex::base64::decode(req["body"].get<std::string>());
    auto j = json::parse(std::string(body->begin(), body->end()));
    EXPECT_EQ(j["anthropic_version"], "bedrock-2023-05-31");
    EXPECT_FALSE(j.contains("model"));
    EXPECT_FALSE(j.contains("stream"));
  }
  Recorder rec;
  auto wrong = run_bedrock(json{{"sigv4", sigv4_check()}}, static_keys("wrong-secret"), rec);
  ASSERT_TRUE(wrong.result.error);
  EXPECT_EQ(wrong.result.error->status, 403);
  EXPECT_TRUE(wrong.result.error->message.find("Hint: Check IAM permissions") != std::string::npos);
  EXPECT_TRUE(rec.delays->empty());
}

TEST(BedrockStream, ExceptionsShortMessagesAndBreaks) {
  json exception = bedrock_events();
  exception.push_back(json{{"exception", "Too many tokens"}});
  // A message declaring 12 bytes in total: shorter than its own prelude.
  const std::string shorty("\x00\x00\x00\x0c\x00\x00\x00\x00\x00\x00\x00\x00", 12);
  json short_msg = bedrock_events();
  short_msg.push_back(json{{"rawB64", kalvex::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(shorty.data()), shorty.size()))}});
  struct Case {
    json answer;
    std::vector<std::string> prefix;
    std::string last;
  };
  const std::vector<Case> cases = {
      {json{{"bedrock", exception}}, {"text:héllo"}, "error:Too many tokens"},
      {json{{"bedrock", short_msg}}, {"text:héllo"}, "error:Connection error: malformed AWS event-stream message: total length 12 is below 16 bytes"},
      {json{{"bedrock", json::array({json{{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 4}}}}}}})}, {"after", "reset"}},
       {}, "error:Connection error: "},
  };
  for (const auto& c : cases) {
    Recorder rec;
    kalvex_config::BedrockConfig keys = static_keys("s");
    auto r = run_bedrock(c.answer, keys, rec);
    ASSERT_FALSE(r.result.error) << r.result.error->display();
    ASSERT_EQ(r.result.events.size(), c.prefix.size() + 1) << c.answer.dump();
    for (std::size_t i = 0; i < c.prefix.size(); ++i) EXPECT_EQ(r.result.events[i], c.prefix[i]);
    EXPECT_TRUE(r.result.events.back().starts_with(c.last)) << r.result.events.back();
    EXPECT_TRUE(rec.delays->empty());  // Bedrock never retries a stream
    EXPECT_EQ(r.vendor->requests().size(), 1u);
  }
}

json json_answer(int status, const json& body, json check = nullptr) {
  json a{{"status", status}, {"headers", {{"content-type", "application/json"}}}, {"chunks", json::array({body.dump()})}};
  if (!check.is_null()) a["sigv4"] = std::move(check);
  return a;
}

BedrockControlSettings control_settings(const Vendor& vendor, AwsCredentials credentials) {
  BedrockControlSettings s;
  s.region = "eu-west-3";
  s.credentials = std::move(credentials);
  s.endpoint = vendor.base();
  s.timeout = 10s;
  return s;
}

const AwsStaticCredentials kControlKeys{"AKIDTEST", "right-secret", std::string("session/token+1")};

TEST(BedrockControl, SignedListingAndModelLookupWithKeysAndProfiles) {
  const json profiles{{"inferenceProfileSummaries",
                       json::array({json{{"inferenceProfileId", "us.anthropic.claude-3-5-sonnet-20240620-v1:0"}},
                                    json{{"inferenceProfileId", "meta.llama3-8b"}}})},
                      {"nextToken", "page-2"}};
  // Static keys with a session token.
  Vendor keyed(json::array({json_answer(200, profiles, sigv4_check())}));
  auto ids = run_coroutine(list_inference_profile_ids(control_settings(keyed, kControlKeys)));
  ASSERT_TRUE(ids) << ids.error().detail();
  EXPECT_EQ(*ids, (std::vector<std::string>{"us.anthropic.claude-3-5-sonnet-20240620-v1:0", "meta.llama3-8b"}));
  auto seen = keyed.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "/inference-profiles");  // first page only: no token, no filter

  // A named profile from a config file named by AWS_CONFIG_FILE, in a home
  // without credentials of its own.
  TempDir home;
  kalvex_test::write_file(home / "aws-config",
                          "[profile team]\naws_access_key_id = AKIDTEST\naws_secret_access_key = right-secret\n"
                          "aws_session_token = session/token+1\n");
  kalvex_test::ScopedEnv h("HOME", home.path().string());
  kalvex_test::ScopedEnv c("AWS_CONFIG_FILE", (home / "aws-config").string());
  kalvex_test::ScopedEnv m("AWS_EC2_METADATA_DISABLED", "true");
  Vendor profiled(json::array({json_answer(200, json::object(), sigv4_check()),
                               json_answer(200, json{{"modelDetails", {{"modelId", "x"}}}}, sigv4_check())}));
  auto empty = run_coroutine(list_inference_profile_ids(control_settings(profiled, AwsProfile{"team"})));
  ASSERT_TRUE(empty) << empty.error().detail();
  EXPECT_TRUE(empty->empty());
  // The model id travels percent-encoded and is signed as such.
  auto model = run_coroutine(
      get_foundation_model(control_settings(profiled, AwsProfile{"team"}), "anthropic.claude-sonnet-4-5-20250929-v1:0"));
  ASSERT_TRUE(model) << model.error().detail();
  EXPECT_EQ(profiled.requests()[1]["path"], "/foundation-models/anthropic.claude-sonnet-4-5-20250929-v1%3A0");
}

// The vendor's own SDK reads the fake's control-plane answers as we do, its
// requests pass the same signature check, and it asks for the same paths.
TEST(BedrockControl, TheVendorsSdkReadsTheSameAnswersAtTheSamePaths) {
  const std::string model_id = "anthropic.claude-sonnet-4-5-20250929-v1:0";
  const json script = json::array(
      {json_answer(200,
                   json{{"inferenceProfileSummaries", json::array({json{{"inferenceProfileId", "us.anthropic.claude-x"}},
                                                                  json{{"inferenceProfileId", "meta.llama3-8b"}}})}},
                   sigv4_check()),
       json_answer(200, json{{"modelDetails", {{"modelId", model_id}, {"providerName", "Anthropic"}}}}, sigv4_check())});
  Vendor theirs(script);
  EXPECT_EQ(run_sdk_check("bedrock-control", theirs.base()),
            (std::vector<std::string>{"profile:us.anthropic.claude-x", "profile:meta.llama3-8b", "model:" + model_id}));

  Vendor ours(script);
  auto ids = run_coroutine(list_inference_profile_ids(control_settings(ours, kControlKeys)));
  ASSERT_TRUE(ids) << ids.error().detail();
  EXPECT_EQ(*ids, (std::vector<std::string>{"us.anthropic.claude-x", "meta.llama3-8b"}));
  auto model = run_coroutine(get_foundation_model(control_settings(ours, kControlKeys), model_id));
  ASSERT_TRUE(model) << model.error().detail();
  const auto sent_theirs = theirs.requests();
  const auto sent_ours = ours.requests();
  ASSERT_EQ(sent_theirs.size(), 2u);
  ASSERT_EQ(sent_ours.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent_ours[i]["method"], sent_theirs[i]["method"]);
    EXPECT_EQ(sent_ours[i]["path"], sent_theirs[i]["path"]);
  }
}

TEST(BedrockControl, FailureKinds) {
  TempDir home;
  kalvex_test::ScopedEnv h("HOME", home.path().string());
  kalvex_test::ScopedEnv m("AWS_EC2_METADATA_DISABLED", "true");
  struct Case {
    std::string name;
    json answer;
    AwsCredentials credentials;
    std::string region;
    std::chrono::milliseconds timeout;
    bool closed_port;
    std::string detail_prefix;
  };
  const std::vector<Case> cases = {
      {"rejected signature", json_answer(200, json::object(), sigv4_check()),
       AwsStaticCredentials{"AKIDTEST", "wrong-secret", std::string("session/token+1")}, "eu-west-3", 10s, false,
       "service error: HTTP 403: The request signature we calculated does not match"},
      {"service exception",
       json{{"status", 404},
            {"headers", {{"content-type", "application/json"}, {"x-amzn-errortype", "ResourceNotFoundException:http://x/"}}},
            {"chunks", json::array({R"({"message":"no such model"})"})}},
       kControlKeys, "eu-west-3", 10s, false, "service error: HTTP 404 ResourceNotFoundException: no such model"},
      {"closed port", json::object(), kControlKeys, "eu-west-3", 10s, true, "dispatch failure"},
      {"stalled answer", json{{"status", 200}, {"after", "stall"}}, kControlKeys, "eu-west-3", 300ms, false,
       "request has timed out"},
      {"not JSON", json{{"status", 200}, {"chunks", json::array({"<html>"})}}, kControlKeys, "eu-west-3", 10s, false,
       "response error"},
      {"bad summaries", json_answer(200, json{{"inferenceProfileSummaries", json::array({1})}}), kControlKeys,
       "eu-west-3", 10s, false, "response error"},
      {"region outside a host name", json::object(), kControlKeys, "evil.example/x", 10s, false,
       "failed to construct request"},
      {"blank region", json::object(), kControlKeys, "   ", 10s, false, "failed to construct request"},
      {"unknown profile", json::object(), AwsProfile{"nobody"}, "eu-west-3", 10s, false, "dispatch failure"},
  };
  for (const auto& c : cases) {
    Vendor vendor(json::array({c.answer}));
    auto s = control_settings(vendor, c.credentials);
    s.region = c.region;
    s.timeout = c.timeout;
    if (c.closed_port) s.endpoint = "http://127.0.0.1:1";
    auto r = run_coroutine(list_inference_profile_ids(s));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().detail().starts_with(c.detail_prefix)) << c.name << ": " << r.error().detail();
    for (const char* secret : {"right-secret", "wrong-secret"})
      EXPECT_EQ(r.error().detail().find(secret), std::string::npos) << c.name;
    const bool network = !c.closed_port && c.region == "eu-west-3" && !std::holds_alternative<AwsProfile>(c.credentials);
    EXPECT_EQ(vendor.requests().size(), network ? 1u : 0u) << c.name;
  }
}

TEST(BedrockControl, EndpointFromTheEnvironmentFirst) {
  kalvex_test::ScopedEnv a("AWS_ENDPOINT_URL_BEDROCK", "");
  kalvex_test::ScopedEnv b("AWS_ENDPOINT_URL", "");
  EXPECT_EQ(bedrock_control_endpoint("us-east-1", std::nullopt), "https://bedrock.us-east-1.amazonaws.com");
  EXPECT_EQ(bedrock_control_endpoint("us-east-1", "http://h:1"), "http://h:1");
  {
    kalvex_test::ScopedEnv any("AWS_ENDPOINT_URL", "http://all:2");
    EXPECT_EQ(bedrock_control_endpoint("us-east-1", "http://h:1"), "http://all:2");
    kalvex_test::ScopedEnv only("AWS_ENDPOINT_URL_BEDROCK", "http://bedrock:3");
    EXPECT_EQ(bedrock_control_endpoint("us-east-1", "http://h:1"), "http://bedrock:3");
  }
}

}  // namespace
