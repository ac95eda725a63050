#include "kalvex-tools/tool.hpp"

namespace kalvex_tools {

boost::asio::awaitable<ToolExecutionOutput> Tool::execute_with_follow_up(json input) const {
  ToolExecutionOutput out;
  out.result = co_await execute(std::move(input));
  co_return out;
}

std::optional<ContextModifier> Tool::context_modifier_for(const json&) const { return std::nullopt; }

std::optional<kalvex_config::HooksConfig> Tool::skill_hooks_for(const json&) const { return std::nullopt; }

std::string Tool::describe(const json& input) const {
  std::string text;
  try {
    text = input.dump();
  } catch (const json::exception&) {
    text.clear();
  }
  return name() + ": " + text;
}

ToolDef Tool::definition() const { return ToolDef{name(), description(), input_schema(), is_deferred()}; }

void ToolRegistry::register_tool(ToolPtr tool) {
  if (tool) tools_.push_back(std::move(tool));
}

ToolPtr ToolRegistry::get(std::string_view name) const {
  for (const auto& t : tools_) {
    if (t->name() == name) return t;
  }
  return nullptr;
}

std::vector<std::string> ToolRegistry::tool_names() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& t : tools_) names.push_back(t->name());
  return names;
}

std::vector<ToolDef> ToolRegistry::definitions() const {
  std::vector<ToolDef> defs;
  defs.reserve(tools_.size());
  for (const auto& t : tools_) defs.push_back(t->definition());
  return defs;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text;
  for (std::size_t pos = max_bytes; pos >= 1; --pos) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80 || byte > 0xBF) return text.substr(0, pos);
  }
  return {};
}

}  // namespace kalvex_tools
