// An engine output that drops everything but errors, for benchmarks that
// time the engine itself rather than what watches it.
#pragma once

#include <cstdio>
#include <string>

#include "kalvex-agent/output.hpp"

namespace kalvex_bench {

class NullOutput final : public kalvex_agent::OutputSink {
 public:
  void emit_text_delta(const std::string&, const std::string&) override {}
  void emit_thinking(const std::string&, const std::string&) override {}
  void emit_tool_call(const std::string&, const std::string&, const std::string&) override {}
  void emit_tool_result(const std::string&, const std::string&, bool, const std::string&) override {}
  void emit_stream_start(const std::string&) override {}
  void emit_stream_end() override {}
  void emit_error(const std::string& m) override { std::fprintf(stderr, "engine error: %s\n", m.c_str()); }
  void emit_info(const std::string&) override {}
};

}  // namespace kalvex_bench
