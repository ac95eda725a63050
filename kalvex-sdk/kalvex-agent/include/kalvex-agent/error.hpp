#pragma once
// The error and the result of one engine run, and the compaction error.
#include <cstdint>
#include <optional>
#include <string>

#include "kalvex-providers/llm.hpp"
#include "kalvex-types/message.hpp"

namespace kalvex_agent {

using kalvex_providers::ProviderError;
using kalvex_providers::StopReason;
using kalvex_types::TokenUsage;

std::string_view stop_reason_name(StopReason reason);  // "EndTurn", "ToolUse", ...

// Why a run ended without a result. `display()` is what hosts show users.
struct AgentError {
  enum class Kind { ApiError, ToolCallMalformed, ToolCallFailures, Provider, UserAborted, ContextTooLong };
  Kind kind = Kind::ApiError;
  std::string message;                   // ApiError
  std::uint64_t count = 0;               // ToolCallMalformed, ToolCallFailures; input tokens of ContextTooLong
  std::uint64_t limit = 0;               // ToolCallMalformed, ToolCallFailures, ContextTooLong
  std::optional<ProviderError> provider;  // Provider

  static AgentError api(std::string message) { return {Kind::ApiError, std::move(message), 0, 0, {}}; }
  static AgentError tool_call_malformed(std::uint64_t count, std::uint64_t limit) {
    return {Kind::ToolCallMalformed, {}, count, limit, {}};
  }
  static AgentError tool_call_failures(std::uint64_t count, std::uint64_t limit) {
    return {Kind::ToolCallFailures, {}, count, limit, {}};
  }
  static AgentError from_provider(ProviderError e) { return {Kind::Provider, {}, 0, 0, std::move(e)}; }
  static AgentError user_aborted() { return {Kind::UserAborted, {}, 0, 0, {}}; }
  static AgentError context_too_long(std::uint64_t input_tokens, std::uint64_t limit) {
    return {Kind::ContextTooLong, {}, input_tokens, limit, {}};
  }

  std::string display() const;
  // The underlying provider failure (Provider only).
  const ProviderError* source() const { return provider ? &*provider : nullptr; }
  friend bool operator==(const AgentError&, const AgentError&) = default;
};

struct AgentResult {
  std::string text;
  TokenUsage usage;
  std::uint64_t turns = 0;  // model turns of the loop; finalization turns not counted
  StopReason stop_reason = StopReason::EndTurn;
  friend bool operator==(const AgentResult&, const AgentResult&) = default;
};

enum class FinalizationReason { TurnBudget, MaxTokens, EmptyFinal };
std::string_view finalization_reason_name(FinalizationReason reason);

// Why a summary compaction failed.
struct CompactError {
  enum class Kind { Provider, PromptTooLong, EmptyResponse, Stream, CircuitBreaker };
  Kind kind = Kind::EmptyResponse;
  std::optional<ProviderError> provider;  // Provider
  std::uint32_t count = 0;                // retries of PromptTooLong, failures of CircuitBreaker
  std::string message;                    // Stream

  static CompactError from_provider(ProviderError e) { return {Kind::Provider, std::move(e), 0, {}}; }
  static CompactError prompt_too_long(std::uint32_t retries) { return {Kind::PromptTooLong, {}, retries, {}}; }
  static CompactError empty_response() { return {Kind::EmptyResponse, {}, 0, {}}; }
  static CompactError stream(std::string message) { return {Kind::Stream, {}, 0, std::move(message)}; }
  static CompactError circuit_breaker(std::uint32_t failures) { return {Kind::CircuitBreaker, {}, failures, {}}; }

  std::string display() const;
  friend bool operator==(const CompactError&, const CompactError&) = default;
};

}  // namespace kalvex_agent
