#include <gtest/gtest.h>

#include "kalvex-testing/run_coroutine.hpp"
#include "kalvex-tools/tool.hpp"

namespace {

using namespace kalvex_tools;

// A tool with only the required operations, so every default is visible.
class NamedTool final : public Tool {
 public:
  NamedTool(std::string name, std::string answer, bool fail = false)
      : name_(std::move(name)), answer_(std::move(answer)), fail_(fail) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "d"; }
  json input_schema() const override { return json{{"type", "object"}}; }
  bool is_concurrency_safe() const override { return true; }
  boost::asio::awaitable<ToolResult> execute(json) const override {
    co_return fail_ ? ToolResult::error(answer_) : ToolResult::success(answer_);
  }
  ToolCategory category() const override { return ToolCategory::Info; }

 private:
  std::string name_, answer_;
  bool fail_;
};

TEST(ToolRegistryTest, LookupIsExactAndTheFirstOfOneNameWins) {
  ToolRegistry reg;
  reg.register_tool(std::make_shared<NamedTool>("Read", "first"));
  reg.register_tool(std::make_shared<NamedTool>("Grep", "grep"));
  reg.register_tool(std::make_shared<NamedTool>("Read", "second"));
  EXPECT_EQ(reg.tool_names(), (std::vector<std::string>{"Read", "Grep", "Read"}));
  EXPECT_EQ(reg.get("read"), nullptr);
  EXPECT_EQ(reg.get("Rea"), nullptr);
  auto tool = reg.get("Read");
  ASSERT_NE(tool, nullptr);
  auto out = kalvex::testkit::run_coroutine(tool->execute_with_follow_up(json::object()));
  EXPECT_EQ(out.result.content, "first");
}

TEST(ToolRegistryTest, DefaultsOfTheInterface) {
  NamedTool ok("ToolSearch", "x");
  NamedTool failing("Failing", "broken", true);
  EXPECT_EQ(ok.describe(json{{"query", "a b"}}), R"(ToolSearch: {"query":"a b"})");
  EXPECT_EQ(ok.describe(json{{"b", 1}, {"a", 2}}), R"(ToolSearch: {"a":2,"b":1})");
  EXPECT_EQ(ok.max_result_size(), 50000u);
  EXPECT_FALSE(ok.is_deferred());
  EXPECT_FALSE(ok.requires_image_input());
  EXPECT_FALSE(ok.context_modifier_for(json::object()));
  EXPECT_FALSE(ok.skill_hooks_for(json::object()));
  auto out = kalvex::testkit::run_coroutine(failing.execute_with_follow_up(json::object()));
  EXPECT_TRUE(out.result.is_error);
  EXPECT_TRUE(out.follow_up.empty());
  auto def = ok.definition();
  EXPECT_EQ(def.name, "ToolSearch");
  EXPECT_EQ(def.parameters, (json{{"type", "object"}}));
}

TEST(TruncateUtf8Test, CutsOnlyAtCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a\xC3\xA9", 2, "a"},           // a then é (two bytes)
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"abc", 0, ""},
      {"abc", 10, "abc"},
      {"\xE2\x82\xAC", 2, ""},         // € is longer than the limit
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_utf8(c.text, c.max), c.want) << c.text << " " << c.max;
}

}  // namespace
