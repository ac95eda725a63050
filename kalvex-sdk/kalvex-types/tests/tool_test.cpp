// Tool-side engine types: category texts and the plain values tools return.
#include <gtest/gtest.h>

#include "kalvex-types/tool.hpp"

namespace kalvex_types {
namespace {

TEST(ToolTypes, CategoriesAreWrittenAsTheirApprovalKeys) {
  EXPECT_EQ(kalvex::enum_text(ToolCategory::Info), "info");
  EXPECT_EQ(kalvex::enum_text(ToolCategory::Edit), "edit");
  EXPECT_EQ(kalvex::enum_text(ToolCategory::Exec), "exec");
  EXPECT_EQ(kalvex::enum_text(ToolCategory::Mcp), "mcp");
  EXPECT_EQ(kalvex::enum_from_text<ToolCategory>("exec"), ToolCategory::Exec);
  EXPECT_EQ(kalvex::enum_from_text<ToolCategory>("Exec"), std::nullopt);
}

TEST(ToolTypes, ResultsAndModifiersAreValues) {
  EXPECT_TRUE(ToolResult::error("boom").is_error);
  EXPECT_FALSE(ToolResult::success("ok").is_error);
  ContextModifier a{{"Read"}, "m", PlanModeChange::Enter, Effort::High};
  ContextModifier b = a;
  b.allowed_tools.push_back("Write");
  EXPECT_EQ(a.allowed_tools.size(), 1u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kalvex_types
