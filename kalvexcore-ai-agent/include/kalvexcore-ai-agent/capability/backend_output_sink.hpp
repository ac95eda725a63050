#pragma once
// The built-in engine's output as agent stream events: every call of the
// engine's OutputSink becomes one event on the agent's broadcast. Tool-call
// events carry "kalvexng-" and the trimmed tool_use id.
#include <atomic>
#include <string>

#include "kalvex-agent/output.hpp"
#include "kalvexcore-ai-agent/agent_runtime.hpp"

namespace kalvexcore_ai_agent::capability {

inline constexpr const char* kKalvexngCallIdPrefix = "kalvexng-";

class BackendOutputSink final : public kalvex_agent::OutputSink {
 public:
  // Shares the runtime's broadcast and status.
  explicit BackendOutputSink(AgentRuntime runtime) : runtime_(std::move(runtime)) {}

  void emit_text_delta(const std::string& text, const std::string& msg_id) override;
  // One event per delta, sent together.
  void emit_text_deltas(std::span<const std::string_view> texts, const std::string& msg_id) override;
  void emit_thinking(const std::string& text, const std::string& msg_id) override;
  void emit_tool_call(const std::string& tool_use_id, const std::string& tool_name,
                      const std::string& input_json) override;
  void emit_tool_result(const std::string& tool_use_id, const std::string& tool_name, bool is_error,
                        const std::string& content) override;
  void emit_stream_start(const std::string& msg_id) override;
  // Through the runtime's closing latch, so a turn never gets two terminals.
  void emit_stream_end() override;
  // A notice the run survives: a "tips" event of type "error", never the
  // "error" event that ends a turn.
  void emit_error(const std::string& message) override;
  void emit_info(const std::string& message) override;

  // The broadcast keeps kEngineEventCapacity events: the run waits as
  // ReaderPace says (while the slowest subscriber is more than three quarters
  // of that behind, until it is down to an eighth, for at most 500 ms).
  bool readers_behind() const override;
  boost::asio::awaitable<void> wait_for_readers() override;

 private:
  AgentRuntime runtime_;
  ReaderPace pace_;
};

}  // namespace kalvexcore_ai_agent::capability
