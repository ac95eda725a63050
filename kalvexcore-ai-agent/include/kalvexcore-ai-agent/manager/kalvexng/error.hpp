#pragma once
// What a failed built-in engine run means to the user (the classified
// AgentSendError) and to the feedback diagnostics.
#include <cstdint>
#include <optional>
#include <string>

#include "kalvex-agent/error.hpp"
#include "kalvexcore-ai-agent/protocol/send_error.hpp"

namespace kalvexcore_ai_agent::kalvexng::error {

// Detail "Kalvexng agent error: <text>"; workspace path and model absent.
protocol::AgentSendError kalvexng_engine_error_to_send_error(const kalvex_agent::AgentError& error);

// The fields of "feedback.runtime.kalvexng_error" that depend on the error.
struct EngineErrorDiagnostics {
  std::string error_kind;
  std::optional<std::string> provider_error_class;
  std::optional<std::uint16_t> http_status;
  std::optional<std::uint64_t> failure_count;
  std::optional<std::uint64_t> failure_limit;
  friend bool operator==(const EngineErrorDiagnostics&, const EngineErrorDiagnostics&) = default;
};
EngineErrorDiagnostics engine_error_diagnostics(const kalvex_agent::AgentError& error);

}  // namespace kalvexcore_ai_agent::kalvexng::error
