#pragma once
// How a run streams its output to its host. The engine and the host share one
// sink; every method may be called from any thread and must not fail.
#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>
#include <string_view>

namespace kalvex_agent {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void emit_text_delta(const std::string& text, const std::string& msg_id) = 0;
  // Deltas that came in a row, in order: the same as emitting each. The run
  // asks readers_behind() before each such run, and a run holds at most
  // kMaxDeltaRun deltas. A host that takes a run at once overrides it.
  static constexpr std::size_t kMaxDeltaRun = 16;
  virtual void emit_text_deltas(std::span<const std::string_view> texts, const std::string& msg_id);
  virtual void emit_thinking(const std::string& text, const std::string& msg_id) = 0;
  // `input_json` is the call's input as compact JSON (empty when it cannot be written).
  virtual void emit_tool_call(const std::string& tool_use_id, const std::string& tool_name,
                              const std::string& input_json) = 0;
  virtual void emit_tool_result(const std::string& tool_use_id, const std::string& tool_name, bool is_error,
                                const std::string& content) = 0;
  virtual void emit_stream_start(const std::string& msg_id) = 0;
  // Never called by the run loop: the host ends its stream itself.
  virtual void emit_stream_end() = 0;
  // Something went wrong but the run goes on or ends with a result.
  virtual void emit_error(const std::string& message) = 0;
  // Status notices (compaction, token estimates, cache diagnostics).
  virtual void emit_info(const std::string& message) = 0;

  // A streamed answer comes in bursts faster than the host's readers may be
  // scheduled to take them. While this says they are far behind, the run
  // awaits wait_for_readers() before it emits more, so a host whose channel
  // keeps only so many events loses none of a burst. Hosts that keep
  // everything need neither.
  virtual bool readers_behind() const { return false; }
  virtual boost::asio::awaitable<void> wait_for_readers();
};

}  // namespace kalvex_agent
