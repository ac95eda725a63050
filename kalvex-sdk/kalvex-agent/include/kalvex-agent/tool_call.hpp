#pragma once
// Sorting out the tool calls of one model turn that must not run (no name, no
// id, refused by the runtime policy), their synthetic error results, putting
// the results back in call order, and the fingerprints the turn guards
// compare from round to round.
//
//   auto check = validate_tool_calls(calls, registry, policy, capability);
//   ... run check.executable ...
//   auto [results, modifiers] = merge_tool_results(calls, check.reasons, check.denials, ran, mods);
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvex-agent/turn.hpp"
#include "kalvex-tools/tool.hpp"
#include "kalvex-types/message.hpp"
#include "kalvex-types/tool.hpp"

namespace kalvex_agent {

struct ToolPolicy;

using ToolCallReasons = std::vector<std::optional<ToolCallMalformedReason>>;
using ToolCallDenials = std::vector<std::optional<std::string>>;

std::optional<ToolCallMalformedReason> tool_call_malformed_reason(std::string_view id, std::string_view name);
// "empty_function_name" / "empty_tool_call_id".
std::string_view malformed_reason_code(ToolCallMalformedReason reason);

ToolCallReasons tool_call_reasons(const std::vector<ContentBlock>& calls);
// The name of each refused call; malformed calls are never refused here.
ToolCallDenials tool_call_denials(const std::vector<ContentBlock>& calls, const ToolCallReasons& reasons,
                                  const kalvex_tools::ToolRegistry& registry, const ToolPolicy& policy,
                                  std::optional<kalvex_types::ImageInputCapability> capability);
std::vector<ContentBlock> executable_tool_calls(const std::vector<ContentBlock>& calls, const ToolCallReasons& reasons,
                                                const ToolCallDenials& denials);

// Only when every call is malformed.
std::optional<ToolCallMalformedFingerprint> tool_call_malformed_fingerprint(const std::vector<ContentBlock>& calls,
                                                                            const ToolCallReasons& reasons);
std::optional<ToolCallFailureFingerprint> tool_call_failure_fingerprint(const std::vector<ContentBlock>& calls);

// Synthetic results where calls were malformed or refused, the executed
// results (taken in order) everywhere else.
std::pair<std::vector<ContentBlock>, std::vector<std::optional<kalvex_types::ContextModifier>>> merge_tool_results(
    const std::vector<ContentBlock>& calls, const ToolCallReasons& reasons, const ToolCallDenials& denials,
    std::vector<ContentBlock> results, std::vector<std::optional<kalvex_types::ContextModifier>> modifiers);

}  // namespace kalvex_agent
