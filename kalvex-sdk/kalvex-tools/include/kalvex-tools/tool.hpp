#pragma once
// The one interface every action of the engine's model goes through (files,
// commands, MCP proxies, skills, sub-agents), and the per-agent list of them.
// Tool objects are immutable and shared: one object serves every turn of an
// agent, several calls at once, so nothing here changes a tool; state that
// changes (the file cache) lives in objects the tool holds and that lock for
// themselves.
//
//   ToolRegistry reg;
//   reg.register_tool(std::make_shared<ReadTool>(cache));
//   if (auto tool = reg.get("Read")) {
//     ToolExecutionOutput out = co_await tool->execute_with_follow_up(input);
//   }
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvex-config/hook_config.hpp"
#include "kalvex-types/message.hpp"
#include "kalvex-types/tool.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvex_tools {

using kalvex::json;
using kalvex_types::ContentBlock;
using kalvex_types::ContextModifier;
using kalvex_types::ToolCategory;
using kalvex_types::ToolDef;
using kalvex_types::ToolResult;

inline constexpr std::size_t kDefaultMaxResultSize = 50000;

// What a call yields: its result and the blocks the engine places into the
// conversation after the tool result (an image a tool loaded).
struct ToolExecutionOutput {
  ToolResult result;
  std::vector<ContentBlock> follow_up;
};

class Tool {
 public:
  virtual ~Tool() = default;

  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  // {"type":"object","properties":{...},"required":[...]}
  virtual json input_schema() const = 0;
  virtual bool is_concurrency_safe() const = 0;
  // Never fails: every failure is a result with `is_error` set. The input is
  // whatever the model sent, any JSON value.
  virtual boost::asio::awaitable<ToolResult> execute(json input) const = 0;
  // Default: `execute` and no follow-up blocks.
  virtual boost::asio::awaitable<ToolExecutionOutput> execute_with_follow_up(json input) const;
  virtual bool requires_image_input() const { return false; }
  virtual std::optional<ContextModifier> context_modifier_for(const json& input) const;
  virtual std::optional<kalvex_config::HooksConfig> skill_hooks_for(const json& input) const;
  virtual std::size_t max_result_size() const { return kDefaultMaxResultSize; }
  virtual ToolCategory category() const = 0;
  virtual bool is_deferred() const { return false; }
  // A one-line summary of a call; default: name, ": " and the input as
  // compact JSON with sorted keys.
  virtual std::string describe(const json& input) const;

  // The definition offered to the model.
  ToolDef definition() const;
};

using ToolPtr = std::shared_ptr<const Tool>;

// The tools of one agent in registration order. Filled while the engine is
// built, read-only afterwards (no lock). No index by name and no refusal of a
// second tool of one name: lookups answer with the earlier one.
class ToolRegistry {
 public:
  void register_tool(ToolPtr tool);
  // Exact, case-sensitive match of `name()`; the first registered wins.
  ToolPtr get(std::string_view name) const;
  std::vector<std::string> tool_names() const;
  std::vector<ToolDef> definitions() const;

  const std::vector<ToolPtr>& tools() const { return tools_; }
  std::size_t size() const { return tools_.size(); }
  bool empty() const { return tools_.empty(); }

 private:
  std::vector<ToolPtr> tools_;
};

// The longest beginning of `text` of at most `max_bytes` bytes that does not
// cut a UTF-8 character.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace kalvex_tools
