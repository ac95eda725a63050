// Mapping of stored provider rows onto the built-in engine's provider family,
// endpoint and Bedrock settings.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-ai-agent/factory/kalvexng_provider.hpp"

namespace {

namespace kng_map = kalvexcore_ai_agent::factory::kalvexng;
using kalvex_config::OpenAiApiMode;

TEST(KalvexngProviderMapping, PlatformsAndProtocols) {
  struct Case {
    std::string platform;
    std::string model;
    std::optional<std::string> protocols;
    std::string expected;  // engine provider, or the error text
  };
  const std::vector<Case> cases = {
      {"openai", "gpt-4o", std::nullopt, "openai"},
      {"gemini", "gemini-3.5-flash", std::nullopt, "openai"},
      {"bedrock", "anthropic.claude", std::nullopt, "bedrock"},
      {"anthropic", "claude", std::nullopt, "anthropic"},
      {"gemini-vertex-ai", "gemini", std::nullopt, "vertex"},
      // The fixed platforms never read the protocols, broken or not.
      {"openai", "m", "not json", "openai"},
      {"Openai", "m", std::nullopt, "openai"},  // case-sensitive: a custom platform, default protocol
      {"custom", "m", std::nullopt, "openai"},
      {"custom", "m", "  \n\t", "openai"},
      {"custom", "m", R"({"m":"gemini"})", "openai"},
      {"custom", "m", R"({"m":"anthropic"})", "anthropic"},
      {"custom", "m", R"({"other":"anthropic"})", "openai"},
      {"custom", "m", R"({"m":""})", "openai"},
      {"custom", "m", R"({"m":7})", "openai"},
      {"custom", "m", R"({"m":"Anthropic"})", "Bad request: Unsupported model protocol 'Anthropic' for model 'm'"},
      {"custom", "m", R"({"m":"bedrock"})", "Bad request: Unsupported model protocol 'bedrock' for model 'm'"},
      {"custom", "m", R"({"m":"vertex"})", "Bad request: Unsupported model protocol 'vertex' for model 'm'"},
  };
  for (const auto& c : cases) {
    auto r = kng_map::map_kalvexng_provider(c.platform, c.model, c.protocols);
    if (r) {
      EXPECT_EQ(*r, c.expected) << c.platform << " " << c.protocols.value_or("-");
    } else {
      EXPECT_EQ(r.error().to_string(), c.expected) << c.platform << " " << c.protocols.value_or("-");
    }
  }
}

TEST(KalvexngProviderMapping, BrokenProtocolTablesNameTheModel) {
  for (const std::string text : {"[1]", "{", R"({"m":"a","m":"b"})"}) {
    auto r = kng_map::resolve_model_protocol("gpt-x", text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), kalvexcore_ai_agent::AgentError::Kind::BadRequest);
    EXPECT_TRUE(r.error().text().starts_with("Invalid model protocols config for model 'gpt-x': ")) << r.error().text();
    EXPECT_GT(r.error().text().size(), std::string("Invalid model protocols config for model 'gpt-x': ").size());
  }
  // Protocol names are taken as written, not trimmed or lower-cased.
  EXPECT_EQ(*kng_map::resolve_model_protocol("m", R"(  {"m":" Anthropic "}  )"), " Anthropic ");
}

TEST(KalvexngProviderMapping, EndpointTable) {
  struct Case {
    std::string name;
    std::string platform, base_url, engine, model;
    bool full_url;
    kng_map::EndpointResolution expected;
  };
  const auto responses = OpenAiApiMode::Responses;
  const std::string chat = "/chat/completions";
  const std::vector<Case> cases = {
      {"full url, gpt-5.6, chat path with three slashes", "custom", "https://gw.test/v1/chat/completions///", "openai",
       "gpt-5.6", true, {"https://gw.test/v1/responses", std::nullopt, "", responses}},
      {"full url, gpt-5.6, already responses", "custom", "https://gw.test/v1/responses/", "openai", "gpt-5.6-mini", true,
       {"https://gw.test/v1/responses", std::nullopt, "", responses}},
      {"full url, other model", "custom", "https://gw.test/v1/chat/completions///", "openai", "gpt-4o", true,
       {"https://gw.test/v1/chat/completions", std::nullopt, "", std::nullopt}},
      {"full url, gpt-5.6, other path", "custom", "https://gw.test/run", "openai", "gpt-5.6", true,
       {"https://gw.test/run", std::nullopt, "", std::nullopt}},
      {"full url, empty", "custom", "///", "openai", "gpt-4o", true, {"", std::nullopt, "", std::nullopt}},
      {"gemini", "gemini", "https://gl.test/", "openai", "gemini-3.5-flash", false,
       {"https://gl.test/v1beta/openai", std::nullopt, chat, std::nullopt}},
      {"gemini, empty url", "gemini", "", "openai", "gpt-5.6", false,
       {"/v1beta/openai", std::nullopt, chat, std::nullopt}},
      {"official host upper case", "openai", "HTTPS://API.OPENAI.COM/", "openai", "gpt-4o", false,
       {"HTTPS://API.OPENAI.COM", "max_completion_tokens", chat, std::nullopt}},
      {"official host with path", "openai", "https://api.openai.com/v1", "openai", "gpt-4o", false,
       {"https://api.openai.com/v1", "max_completion_tokens", chat, std::nullopt}},
      {"host that only begins like the official one", "openai", "https://api.openai.com.example/v1", "openai", "gpt-4o",
       false, {"https://api.openai.com.example/v1", std::nullopt, chat, std::nullopt}},
      {"official host with a port", "openai", "https://api.openai.com:8443/v1", "openai", "gpt-4o", false,
       {"https://api.openai.com:8443/v1", std::nullopt, chat, std::nullopt}},
      {"gpt-5.6 family in capitals", "custom", "https://compat.test/v1", "openai", "GPT-5.6-MINI", false,
       {"https://compat.test/v1", std::nullopt, "/responses", responses}},
      {"gpt-5.60 is not the family", "custom", "https://compat.test/v1", "openai", "gpt-5.60", false,
       {"https://compat.test/v1", std::nullopt, chat, std::nullopt}},
      {"openai, empty url keeps the engine's default path", "openai", "", "openai", "gpt-5.6", false,
       {std::nullopt, std::nullopt, std::nullopt, responses}},
      {"anthropic engine, other platform", "custom", "https://proxy.test/", "anthropic", "claude", false,
       {"https://proxy.test", std::nullopt, "/v1/messages", std::nullopt}},
      {"anthropic engine, empty url", "custom", "", "anthropic", "claude", false,
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"anthropic platform", "anthropic", "https://an.test", "anthropic", "claude", false,
       {"https://an.test", std::nullopt, std::nullopt, std::nullopt}},
      {"bedrock", "bedrock", "https://br.test/", "bedrock", "gpt-5.6", false,
       {"https://br.test", std::nullopt, std::nullopt, std::nullopt}},
      {"vertex", "gemini-vertex-ai", "", "vertex", "gemini", false,
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"white space is not trimmed", "custom", " https://w.test/ ", "openai", "gpt-4o", false,
       {" https://w.test/ ", std::nullopt, chat, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kng_map::resolve_kalvexng_url_and_compat(c.platform, c.base_url, c.engine, c.model, c.full_url), c.expected)
        << c.name;
  }
  // On the gemini platform the same model keeps chat completions.
  auto gemini = kng_map::resolve_kalvexng_url_and_compat("gemini", "https://gl.test", "openai", "GPT-5.6-mini", false);
  EXPECT_EQ(gemini.api_path, chat);
  EXPECT_FALSE(gemini.openai_api_mode);
}

TEST(KalvexngProviderMapping, OverridesLayOverTheFamilyDefaults) {
  const auto endpoint = kng_map::resolve_kalvexng_url_and_compat("custom", "https://gw.test/v1/chat/completions", "openai",
                                                             "gpt-5.6", true);
  const auto merged =
      kalvex_config::ProviderCompat::merge(kalvex_config::ProviderCompat::openai_defaults(), kng_map::compat_overrides(endpoint));
  EXPECT_EQ(merged.transport.api_path, "");
  EXPECT_EQ(merged.transport.openai_api_mode, OpenAiApiMode::Responses);
  // Unset overrides keep what the family defaults say.
  EXPECT_EQ(merged.transport.max_tokens_field, kalvex_config::ProviderCompat::openai_defaults().transport.max_tokens_field);
  EXPECT_EQ(merged.tool, kalvex_config::ProviderCompat::openai_defaults().tool);
}

TEST(KalvexngProviderMapping, BedrockSettings) {
  auto keys = kng_map::resolve_bedrock_config(
      R"({"auth_method":"accessKey","region":"eu-west-1","access_key_id":"AK","secret_access_key":"SK","extra":1})");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (kalvex_config::BedrockConfig{"eu-west-1", "AK", "SK", std::nullopt, std::nullopt}));
  auto profile = kng_map::resolve_bedrock_config(R"({"auth_method":"profile","region":"us-east-1","profile":"dev"})");
  ASSERT_TRUE(profile);
  EXPECT_EQ(*profile, (kalvex_config::BedrockConfig{"us-east-1", std::nullopt, std::nullopt, std::nullopt, "dev"}));

  for (const std::optional<std::string>& text : std::vector<std::optional<std::string>>{
           std::nullopt,
           "",
           "not json",
           R"({"auth_method":"accessKey"})",                                    // no region
           R"({"region":"eu-west-1"})",                                         // no auth method
           R"({"auth_method":"sso","region":"eu-west-1"})",                     // unknown method
           R"({"auth_method":"profile","region":7})",                           // wrong type
           R"({"auth_method":"profile","region":"a","region":"b"})",            // key twice
       }) {
    EXPECT_FALSE(kng_map::resolve_bedrock_config(text)) << text.value_or("<absent>");
  }
}

}  // namespace
