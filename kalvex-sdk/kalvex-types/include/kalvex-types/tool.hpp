#pragma once
// What engine tools hand back and how the engine describes them: the result of
// one call, the approval category, the definition offered to the model and the
// context change a call may bring (a skill narrowing tools or switching model).
//
//   ToolResult r = ToolResult::error("Missing required parameter: path");
//   std::string_view key = kalvex::enum_text(ToolCategory::Edit);   // "edit"
#include <optional>
#include <string>
#include <vector>

#include "kalvex-types/message.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex_types {

// The result of one tool call: text for the model, or the error message.
struct ToolResult {
  std::string content;
  bool is_error = false;

  static ToolResult success(std::string content) { return {std::move(content), false}; }
  static ToolResult error(std::string message) { return {std::move(message), true}; }

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// The approval keys of the turn loop are these texts.
enum class ToolCategory { Info, Edit, Exec, Mcp };
KALVEX_ENUM(ToolCategory, "info", "edit", "exec", "mcp");

// One tool as offered to the model. A deferred tool's schema is not sent up
// front; the model loads it through the tool-search tool.
struct ToolDef {
  std::string name;
  std::string description;
  json parameters = json::object();
  bool deferred = false;

  friend bool operator==(const ToolDef&, const ToolDef&) = default;
};

enum class PlanModeChange { None, Leave, Enter };

// A change of the agent's context that comes with a tool call.
struct ContextModifier {
  std::vector<std::string> allowed_tools;
  std::optional<std::string> model;
  PlanModeChange plan_mode = PlanModeChange::None;
  std::optional<Effort> effort;

  friend bool operator==(const ContextModifier&, const ContextModifier&) = default;
};

}  // namespace kalvex_types
