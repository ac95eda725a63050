#include "kalvex-agent/tool_call.hpp"

#include <stdexcept>

#include "kalvex-agent/engine.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_agent {

namespace {

constexpr std::string_view kToolCallTarget = "kalvex_agent";

const kalvex_types::ToolUseBlock& as_use(const ContentBlock& block) {
  return std::get<kalvex_types::ToolUseBlock>(block);
}

std::string input_text(const kalvex::json& input) {
  try {
    return kalvex::dump_json(input);
  } catch (...) {
    return {};
  }
}

std::string_view reason_description(ToolCallMalformedReason reason) {
  return reason == ToolCallMalformedReason::EmptyFunctionName ? "empty function name" : "empty tool call id";
}

std::string_view reason_missing_field(ToolCallMalformedReason reason) {
  return reason == ToolCallMalformedReason::EmptyFunctionName ? "function name" : "tool call id";
}

}  // namespace

std::optional<ToolCallMalformedReason> tool_call_malformed_reason(std::string_view id, std::string_view name) {
  if (kalvex::text::is_blank(name)) return ToolCallMalformedReason::EmptyFunctionName;
  if (kalvex::text::is_blank(id)) return ToolCallMalformedReason::EmptyToolCallId;
  return std::nullopt;
}

std::string_view malformed_reason_code(ToolCallMalformedReason reason) {
  return reason == ToolCallMalformedReason::EmptyFunctionName ? "empty_function_name" : "empty_tool_call_id";
}

ToolCallReasons tool_call_reasons(const std::vector<ContentBlock>& calls) {
  ToolCallReasons reasons;
  reasons.reserve(calls.size());
  for (const auto& call : calls) reasons.push_back(tool_call_malformed_reason(as_use(call).id, as_use(call).name));
  return reasons;
}

ToolCallDenials tool_call_denials(const std::vector<ContentBlock>& calls, const ToolCallReasons& reasons,
                                  const kalvex_tools::ToolRegistry& registry, const ToolPolicy& policy,
                                  std::optional<kalvex_types::ImageInputCapability> capability) {
  ToolCallDenials denials(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i < reasons.size() && reasons[i]) continue;
    const auto& use = as_use(calls[i]);
    bool allowed = policy.allows(use.name);
    const auto tool = registry.get(use.name);
    if (tool && tool->requires_image_input()) {
      allowed = allowed && capability == kalvex_types::ImageInputCapability::Supported;
    }
    if (!allowed) denials[i] = use.name;
  }
  return denials;
}

std::vector<ContentBlock> executable_tool_calls(const std::vector<ContentBlock>& calls, const ToolCallReasons& reasons,
                                                const ToolCallDenials& denials) {
  std::vector<ContentBlock> out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if ((i < reasons.size() && reasons[i]) || (i < denials.size() && denials[i])) continue;
    out.push_back(calls[i]);
  }
  return out;
}

std::optional<ToolCallMalformedFingerprint> tool_call_malformed_fingerprint(const std::vector<ContentBlock>& calls,
                                                                            const ToolCallReasons& reasons) {
  if (calls.empty() || reasons.size() < calls.size()) return std::nullopt;
  for (const auto& reason : reasons) {
    if (!reason) return std::nullopt;
  }
  ToolCallMalformedFingerprint parts;
  parts.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& use = as_use(calls[i]);
    parts.push_back({std::string(kalvex::text::trim(use.id)), std::string(kalvex::text::trim(use.name)),
                     input_text(use.input), *reasons[i]});
  }
  return parts;
}

std::optional<ToolCallFailureFingerprint> tool_call_failure_fingerprint(const std::vector<ContentBlock>& calls) {
  if (calls.empty()) return std::nullopt;
  ToolCallFailureFingerprint parts;
  parts.reserve(calls.size());
  for (const auto& call : calls) {
    const auto& use = as_use(call);
    parts.push_back({std::string(kalvex::text::trim(use.name)), input_text(use.input)});
  }
  return parts;
}

std::pair<std::vector<ContentBlock>, std::vector<std::optional<kalvex_types::ContextModifier>>> merge_tool_results(
    const std::vector<ContentBlock>& calls, const ToolCallReasons& reasons, const ToolCallDenials& denials,
    std::vector<ContentBlock> results, std::vector<std::optional<kalvex_types::ContextModifier>> modifiers) {
  std::vector<ContentBlock> out;
  std::vector<std::optional<kalvex_types::ContextModifier>> out_modifiers;
  out.reserve(calls.size());
  out_modifiers.reserve(calls.size());
  const std::size_t n = std::min({calls.size(), reasons.size(), denials.size()});
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& use = as_use(calls[i]);
    if (reasons[i]) {
      kalvex::log::warn(kToolCallTarget, "generated synthetic error result for malformed tool call",
                        {{"tool_call_id", use.id}, {"tool", use.name}, {"reason", malformed_reason_code(*reasons[i])}});
      out.emplace_back(kalvex_types::ToolResultBlock{
          use.id,
          "Malformed tool call: " + std::string(reason_description(*reasons[i])) +
              ". Re-issue the tool call with a non-empty " + std::string(reason_missing_field(*reasons[i])) +
              " if still needed, or answer in text.",
          true});
      out_modifiers.emplace_back();
    } else if (denials[i]) {
      kalvex::log::warn(kToolCallTarget, "rejected tool call by runtime policy",
                        {{"event", "agent.tool_policy.denied"}, {"tool_call_id", use.id}, {"tool", use.name}});
      out.emplace_back(kalvex_types::ToolResultBlock{
          use.id, "Tool '" + *denials[i] + "' is not available in this runtime. Use an available tool or answer in text.",
          true});
      out_modifiers.emplace_back();
    } else {
      if (next >= results.size()) throw std::logic_error("tool execution result missing for executable tool call");
      if (next >= modifiers.size()) throw std::logic_error("tool execution modifier missing for executable tool call");
      out.push_back(std::move(results[next]));
      out_modifiers.push_back(std::move(modifiers[next]));
      ++next;
    }
  }
  return {std::move(out), std::move(out_modifiers)};
}

}  // namespace kalvex_agent
