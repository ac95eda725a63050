// Tool schema cleaning: exact JSON out for the legal and the sanitized forms.
#include <gtest/gtest.h>

#include "kalvex-config/schema.hpp"

namespace kalvex_config {
namespace {

json parse(const char* text) { return json::parse(text); }

constexpr const char* kSchemaUri = "https://json-schema.org/draft/2020-12/schema";

TEST(LegalizeSchema, TopLevelObjectSchemasGainTheMissingKeysOnly) {
  struct Case {
    const char* in;
    std::string out;
  };
  const std::string empty = std::string(R"({"$schema":")") + kSchemaUri + R"(","properties":{},"type":"object"})";
  const std::vector<Case> cases = {
      {R"({"type":"object","properties":{"path":{"type":"string"}}})",
       std::string(R"({"$schema":")") + kSchemaUri + R"(","properties":{"path":{"type":"string"}},"type":"object"})"},
      {R"({"properties":{"a":{}}})",
       std::string(R"({"$schema":")") + kSchemaUri + R"(","properties":{"a":{}},"type":"object"})"},
      {R"({"type":"object"})", empty},
      {R"({"type":"object","$schema":"old","additionalProperties":false,"properties":{"x":{"type":["string","null"]}}})",
       std::string(R"({"$schema":")") + kSchemaUri +
           R"(","additionalProperties":false,"properties":{"x":{"type":["string","null"]}},"type":"object"})"},
      {"{}", empty},
      {"null", empty},
      {"[1]", empty},
      {R"("object")", empty},
      {R"({"type":"string"})", empty},
      {R"({"type":["object","null"]})", empty},
      {R"({"type":1})", empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(legalize_json_schema(parse(c.in)).dump(), c.out);
  }
  EXPECT_EQ(std::string(kJsonSchemaDraft202012).size(), 44u);
  EXPECT_EQ(empty_object_schema().dump(), empty);
}

TEST(SanitizeSchema, WrapsStripsAndCollapsesAtAnyDepth) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {R"({"type":"string"})", R"({"properties":{"value":{"type":"string"}},"required":["value"],"type":"object"})"},
      {R"(["x"])", R"({"properties":{"value":["x"]},"required":["value"],"type":"object"})"},
      {R"({"properties":{}})", R"({"properties":{"value":{"properties":{}}},"required":["value"],"type":"object"})"},
      {R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":"object","additionalProperties":true},"additionalProperties":{"type":"string"},"l":{"type":"array","items":{"type":"object","additionalProperties":false}}}})",
       R"({"properties":{"a":{"type":"object"},"l":{"items":{"type":"object"},"type":"array"}},"type":"object"})"},
      {R"({"type":"object","properties":{"a":{"type":["string","null"]},"b":{"type":["string","integer"]},"c":{"type":["null"]},"d":{"type":["string","integer","null"]},"e":{"type":[]},"f":{"type":["null",null]},"g":{"items":[{"type":["null","number"]}]}}})",
       R"({"properties":{"a":{"type":"string"},"b":{"type":["string","integer"]},"c":{"type":["null"]},"d":{"type":["string","integer","null"]},"e":{"type":[]},"f":{"type":null},"g":{"items":[{"type":"number"}]}},"type":"object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_json_schema(parse(c.in)).dump(), c.out);
  }
}

TEST(SanitizeSchema, TheInputIsLeftAlone) {
  const json in = parse(R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":["string","null"]}}})");
  const json copy = in;
  (void)sanitize_json_schema(in);
  (void)legalize_json_schema(in);
  EXPECT_EQ(in, copy);
}

}  // namespace
}  // namespace kalvex_config
