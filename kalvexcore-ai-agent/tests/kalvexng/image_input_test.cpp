// The image-input catalog: parsing, API roots and the capability answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-ai-agent/capability/image_input.hpp"

namespace {

namespace img_in = kalvexcore_ai_agent::capability::image_input;
using kalvex_types::ImageInputCapability;

TEST(ImageInputCatalog, EmbeddedCatalogParses) {
  auto catalog = img_in::parse_catalog(img_in::embedded_catalog_text());
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->providers.size(), 25u);
  EXPECT_FALSE(catalog->providers.at("amazon-bedrock").api);
  EXPECT_TRUE(catalog->providers.at("lingyi").models.contains("Yi-Vision-V2"));
  EXPECT_TRUE(catalog->providers.at("lingyi").models.contains("yi-vision-v2"));
  // Every root in the data is usable; a provider with an unusable one would never match.
  for (const auto& [key, provider] : catalog->providers) {
    if (provider.api) {
      EXPECT_TRUE(provider.api->starts_with("https://")) << key;
      EXPECT_TRUE(provider.api_root) << key;
    }
  }
}

TEST(ImageInputCatalog, BrokenCatalogs) {
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"{", "invalid catalog JSON: "},
      {R"({"schema_version":1})", "invalid catalog JSON: "},
      {R"({"schema_version":-1,"providers":{}})", "invalid catalog JSON: "},
      {R"({"schema_version":1,"providers":{"a":{"models":[]},"a":{"models":[]}}})", "invalid catalog JSON: "},
      {R"({"schema_version":1,"providers":{"a":{"models":[1]}}})", "invalid catalog JSON: "},
      {R"({"schema_version":2,"providers":{"a":{"models":[]}}})", "unsupported catalog schema version 2; expected 1"},
      {R"({"schema_version":1,"providers":{}})", "catalog contains no providers"},
  };
  for (const auto& c : cases) {
    auto r = img_in::parse_catalog(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.text << " -> " << r.error();
  }
  auto ok = img_in::parse_catalog(R"({"schema_version":1,"providers":{"a":{"models":["m"],"extra":true}},"note":"x"})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->providers.at("a").models.contains("m"));
  // Without a catalog every answer is unknown.
  EXPECT_EQ(img_in::resolve_image_input_capability_in(nullptr, "openai", std::nullopt, "gpt-5.6"),
            ImageInputCapability::Unknown);
}

TEST(ImageInputCatalog, NormalizedRoots) {
  struct Case {
    std::string url;
    std::optional<std::string> root;
  };
  const std::vector<Case> cases = {
      {"https://API.Example.COM/v1/chat/completions/", "api.example.com/v1"},
      {"  http://h.test:8080/V1/responses?x=1  ", "h.test:8080/V1"},
      {"https://h.test/messages", "h.test"},
      {"https://h.test", "h.test"},
      {"https://h.test/", "h.test"},
      {"https://h.test/v1/chat/completions/responses", "h.test/v1/chat/completions"},  // one suffix only
      {"HTTPS://h.test/api#frag", "h.test/api"},
      {"ftp://h.test/v1", std::nullopt},
      {"h.test/v1", std::nullopt},
      {"https:///v1", std::nullopt},
      {"https://h test/v1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(img_in::normalize_api_root(c.url), c.root) << c.url;
}

TEST(ImageInputCatalog, CapabilityTable) {
  struct Case {
    std::string engine;
    std::optional<std::string> base_url;
    std::string model;
    ImageInputCapability expected;
  };
  const auto yes = ImageInputCapability::Supported;
  const auto unknown = ImageInputCapability::Unknown;
  const std::vector<Case> cases = {
      {"openai", "https://api.openai.com/v1/", "gpt-5.6", yes},
      {"openai", "https://gateway.internal.test/v1", "gpt-5.6", unknown},
      {"openai", std::nullopt, "gpt-5.6-sol", yes},
      {"openai", "https://api.openai.com", "gpt-5.6", yes},  // bare host: "/v1" rule
      {"openai", "https://api.openai.com/v2", "gpt-5.6", yes},  // no root matches, official host fallback
      {"openai", "https://api.openai.com/v1", "GPT-5.6", unknown},
      {"anthropic", std::nullopt, "claude-opus-4-8", yes},
      {"anthropic", "https://api.anthropic.com/v1/messages", "claude-haiku-4-5", yes},
      {"anthropic", "https://proxy.test", "claude-haiku-4-5", unknown},
      {"bedrock", std::nullopt, "us.anthropic.claude-haiku-4-5-20251001-v1:0", yes},
      {"bedrock", "https://bedrock-runtime.eu-west-1.amazonaws.com", "global.anthropic.claude-opus-4-8", yes},
      {"bedrock", std::nullopt, "xx.anthropic.claude-haiku-4-5-20251001-v1:0", unknown},
      {"bedrock", std::nullopt, "us.amazon.nova-lite-v1:0", unknown},  // prefix only before "anthropic."
      {"openai", "https://generativelanguage.googleapis.com/v1beta/openai", "models/gemini-3.5-flash", yes},
      {"openai", "https://generativelanguage.googleapis.com", "models/gemini-3.5-flash", yes},
      {"vertex", std::nullopt, "gemini-3.5-flash", unknown},
      {"vertex", "https://us-central1-aiplatform.googleapis.com", "gemini-3.5-flash", unknown},
      {"openai", "https://openrouter.ai/api/v1/chat/completions", "amazon/nova-lite-v1", yes},
      {"openai", "https://openrouter.ai/api", "amazon/nova-lite-v1", yes},
      {"openai", "https://openrouter.ai/other", "amazon/nova-lite-v1", unknown},
      {"openai", "https://api.lingyiwanwu.com/v1", "YI-VISION-V2", unknown},
      {"openai", "https://api.lingyiwanwu.com/v1", "yi-vision-v2", yes},
      {"openai", "https://api.deepseek.com", "deepseek-chat", unknown},  // a vendor with no models
      {"openai", "ftp://api.openai.com/v1", "gpt-5.6", unknown},  // not http(s): no fallback either
      {"openai", "not a url", "gpt-5.6", unknown},
      {"cohere", std::nullopt, "gpt-5.6", unknown},
      // Two vendors share ids: either root finds them.
      {"openai", "https://api.siliconflow.cn/v1", "Qwen/Qwen2.5-VL-32B-Instruct", yes},
      {"openai", "https://api.siliconflow.com/v1", "Qwen/Qwen2.5-VL-32B-Instruct", yes},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(img_in::resolve_image_input_capability(c.engine, c.base_url, c.model), c.expected)
        << c.engine << " " << c.base_url.value_or("<none>") << " " << c.model;
  }
}

}  // namespace
