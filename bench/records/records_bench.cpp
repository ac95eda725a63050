// Encode and decode of a conversation message record and of a realtime event
// payload through the record layer, each beside nlohmann::json dump/parse of
// the same value as the limit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "api-types/conversation.hpp"

namespace {

using kalvex::json;
using namespace kalvex;
using namespace kalvex::api;

// A realtime event as the channel sends it: a name and an in-memory data value.
struct BenchEvent {
  std::string name;
  json data;
};
KALVEX_RECORD(BenchEvent);
KALVEX_RECORD_FIELDS(BenchEvent) {
  f.field(&R::name, "name");
  f.field(&R::data, "data");
}

MessageResponse typical_message() {
  MessageResponse m;
  m.id = "0190f3c2-7b1e-7a4d-9c3e-5f2a8b6d4e10";
  m.conversation_id = "0190f3c1-2d4a-7c8b-8e1f-3a5b7c9d1e2f";
  m.msg_id = "msg_8f3a2b1c";
  m.type = MessageType::Text;
  m.content = json::object();
  m.content["content"] =
      "Here is the refactored function. I split the parser into two passes so that the "
      "first one only tokenises and the second builds the tree; this keeps error offsets "
      "exact.\n\n```cpp\nauto tokens = lex(input);\nauto tree = parse(tokens);\n```\n\n"
      "The tests in `parser_test.cpp` now cover \"quoted\" keys, tabs\tand unicode (é, ü, 漢字). "
      "Let me know if you want the benchmarks updated as well.";
  m.content["message_id"] = "turn-42";
  m.position = MessagePosition::Left;
  m.status = MessageStatus::Finish;
  m.hidden = false;
  m.created_at = 1734400000123;
  return m;
}

// --- conversation message record ---------------------------------------------

void BM_MessageEncode_Record(benchmark::State& state) {
  const MessageResponse m = typical_message();
  for (auto _ : state) {
    std::string text = kalvex::to_json_text(m);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MessageEncode_Record);

void BM_MessageEncode_JsonDump(benchmark::State& state) {
  const json value = kalvex::to_json_value(typical_message());
  for (auto _ : state) {
    std::string text = value.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MessageEncode_JsonDump);

void BM_MessageDecode_Record(benchmark::State& state) {
  const std::string text = kalvex::to_json_text(typical_message());
  for (auto _ : state) {
    auto m = kalvex::from_json_text<MessageResponse>(text);
    if (!m) std::abort();
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MessageDecode_Record);

void BM_MessageDecode_JsonParse(benchmark::State& state) {
  const std::string text = kalvex::to_json_text(typical_message());
  for (auto _ : state) {
    json v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MessageDecode_JsonParse);

// The strict parse alone (duplicate keys refused), to split the decode cost.
void BM_MessageDecode_StrictParseOnly(benchmark::State& state) {
  const std::string text = kalvex::to_json_text(typical_message());
  for (auto _ : state) {
    auto v = kalvex::parse_json(text);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_MessageDecode_StrictParseOnly);

// --- realtime event payload ----------------------------------------------------

// The record turned into the event's in-memory data, then the event written.
void BM_EventEncode_Record(benchmark::State& state) {
  const MessageResponse m = typical_message();
  for (auto _ : state) {
    BenchEvent e{"message.stream", kalvex::to_json_value(m)};
    std::string text = kalvex::to_json_text(e);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EventEncode_Record);

// The finished event value written by the JSON library.
void BM_EventEncode_JsonDump(benchmark::State& state) {
  const json value = {{"name", "message.stream"}, {"data", kalvex::to_json_value(typical_message())}};
  for (auto _ : state) {
    std::string text = value.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EventEncode_JsonDump);

// The same including building the value from the record, as a server must.
void BM_EventEncode_BuildAndJsonDump(benchmark::State& state) {
  const MessageResponse m = typical_message();
  for (auto _ : state) {
    json value = {{"name", "message.stream"}, {"data", kalvex::to_json_value(m)}};
    std::string text = value.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EventEncode_BuildAndJsonDump);

// The event read strictly, then its data read as the message record.
void BM_EventDecode_Record(benchmark::State& state) {
  const std::string text =
      json{{"name", "message.stream"}, {"data", kalvex::to_json_value(typical_message())}}.dump();
  for (auto _ : state) {
    auto e = kalvex::from_json_text<BenchEvent>(text);
    if (!e) std::abort();
    auto m = kalvex::from_json<MessageResponse>(std::move(e->data));
    if (!m) std::abort();
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EventDecode_Record);

void BM_EventDecode_JsonParse(benchmark::State& state) {
  const std::string text =
      json{{"name", "message.stream"}, {"data", kalvex::to_json_value(typical_message())}}.dump();
  for (auto _ : state) {
    json v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EventDecode_JsonParse);

}  // namespace

BENCHMARK_MAIN();
