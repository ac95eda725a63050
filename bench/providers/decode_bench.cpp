// The decoding cost alone of a streamed chat completion: body bytes to
// events (UTF-8 check, SSE framing, chunk parsing, stream diagnostics), with
// no socket and no queue. The body is the one the stream server sends for
// 100,000 deltas, handed over in 16 KiB parts as a socket read would.
// Reported as nanoseconds per delta, beside a plain scan of the same bytes
// for the ends of lines (the least any line reader does).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "kalvex-providers/framing.hpp"
#include "kalvex-providers/parsers.hpp"

namespace {

using namespace kalvex_providers;

constexpr int kDeltas = 100000;
constexpr std::size_t kPart = 16 * 1024;

const std::string& body() {
  static const std::string b = [] {
    std::string s;
    for (int i = 0; i < kDeltas; ++i) {
      s += R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"tok)";
      s += std::to_string(i);
      s += " \"},\"finish_reason\":null}]}\n\n";
    }
    s += R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":5}})";
    s += "\n\ndata: [DONE]\n\n";
    return s;
  }();
  return b;
}

// What the stream decoder does with each part of a chat completions body.
struct ChatPipeline {
  Utf8Decoder utf8;
  SseLineFramer lines;
  OpenAiParser parser{false};
  ChatStreamState state;
  std::vector<LlmEvent> evs;
  std::size_t events = 0;

  void part(std::string_view bytes) {
    bump(state.diagnostics.network_chunk_count);
    bump(state.diagnostics.network_bytes, bytes.size());
    evs.clear();
    (void)read_chat_text(utf8.push(bytes), lines, parser, state, evs);
    events += evs.size();
    benchmark::DoNotOptimize(evs.data());
  }
};

void BM_ChatDecode(benchmark::State& st) {
  const std::string& b = body();
  for (auto _ : st) {
    ChatPipeline p;
    for (std::size_t at = 0; at < b.size(); at += kPart) p.part(std::string_view(b).substr(at, kPart));
    if (p.events != static_cast<std::size_t>(kDeltas) + 1) st.SkipWithError("wrong event count");
  }
  st.counters["ns_per_delta"] =
      benchmark::Counter(static_cast<double>(kDeltas), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * b.size()));
}
BENCHMARK(BM_ChatDecode)->Unit(benchmark::kMillisecond);

void BM_LineScan(benchmark::State& st) {
  const std::string& b = body();
  for (auto _ : st) {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < b.size(); at += kPart) {
      const std::string_view part = std::string_view(b).substr(at, kPart);
      for (const char* p = part.data(), *end = p + part.size();
           (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p) {
        ++lines;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  st.counters["ns_per_delta"] =
      benchmark::Counter(static_cast<double>(kDeltas), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * b.size()));
}
BENCHMARK(BM_LineScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
