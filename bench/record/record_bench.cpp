// Encoding and decoding through the record layer against the JSON library's
// own dump and parse of the same value, which is the limit to compare with:
// the record reader parses with the same parser and then fills the record.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/record.hpp"

namespace kalvex::bench {

enum class MessageType { Text, Tips, ToolCall };
KALVEX_ENUM(MessageType, "text", "tips", "tool_call");
enum class Position { Right, Left };
KALVEX_ENUM(Position, "right", "left");

// The shape of a stored conversation message as the message routes answer it.
struct Message {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> msg_id;
  MessageType type = MessageType::Text;
  json content;
  std::optional<Position> position;
  std::optional<std::string> status;
  bool hidden = false;
  std::int64_t created_at = 0;
};
KALVEX_RECORD(Message);
KALVEX_RECORD_FIELDS(Message) {
  f.field(&R::id, "id");
  f.field(&R::conversation_id, "conversation_id");
  f.field(&R::msg_id, "msg_id").null_when_absent();
  f.field(&R::type, "type");
  f.field(&R::content, "content");
  f.field(&R::position, "position").null_when_absent();
  f.field(&R::status, "status").null_when_absent();
  f.field(&R::hidden, "hidden");
  f.field(&R::created_at, "created_at");
}

// The shape of a realtime run event: a run with the work state of its slots.
struct SlotWork {
  std::string slot_id;
  std::string state;
  std::uint64_t queued = 0;
  std::optional<std::string> active_turn_id;
  std::optional<std::int64_t> started_at_ms;
  std::optional<bool> slow;
};
KALVEX_RECORD(SlotWork);
KALVEX_RECORD_FIELDS(SlotWork) {
  f.field(&R::slot_id, "slot_id");
  f.field(&R::state, "state");
  f.field(&R::queued, "queued_foreground_count");
  f.field(&R::active_turn_id, "active_turn_id").null_when_absent();
  f.field(&R::started_at_ms, "active_turn_started_at_ms").null_when_absent();
  f.field(&R::slow, "active_turn_slow").null_when_absent();
}

struct RunEvent {
  std::string team_id;
  std::string team_run_id;
  std::string status;
  bool has_user_intervention = false;
  std::uint64_t queued_intent_count = 0;
  std::vector<SlotWork> slot_work;
};
KALVEX_RECORD(RunEvent);
KALVEX_RECORD_FIELDS(RunEvent) {
  f.field(&R::team_id, "team_id");
  f.field(&R::team_run_id, "team_run_id");
  f.field(&R::status, "status");
  f.field(&R::has_user_intervention, "has_user_intervention");
  f.field(&R::queued_intent_count, "queued_intent_count");
  f.field(&R::slot_work, "slot_work");
}

Message sample_message() {
  Message m;
  m.id = "0190c3f2-7a4b-7c3d-9e1f-2a3b4c5d6e7f";
  m.conversation_id = "0190c3f2-7a4b-7c3d-9e1f-000000000001";
  m.msg_id = "msg_8f2a91c3";
  m.type = MessageType::Text;
  m.content = json{{"content", std::string(600, 'x') + " with \"quotes\" and\nnew lines"}, {"attachments", json::array()}};
  m.position = Position::Left;
  m.status = "finish";
  m.created_at = 1718000000123;
  return m;
}

RunEvent sample_event() {
  RunEvent e;
  e.team_id = "0190c3f2-7a4b-7c3d-9e1f-2a3b4c5d6e7f";
  e.team_run_id = "turn_8f2a91c3";
  e.status = "running";
  e.queued_intent_count = 2;
  for (int i = 0; i < 4; ++i) {
    SlotWork w;
    w.slot_id = "slot-" + std::to_string(i);
    w.state = i == 0 ? "running" : "idle";
    w.queued = static_cast<std::uint64_t>(i);
    if (i == 0) {
      w.active_turn_id = "turn_1";
      w.started_at_ms = 1718000000000;
      w.slow = false;
    }
    e.slot_work.push_back(w);
  }
  return e;
}

template <class T>
void encode_record(benchmark::State& state, const T& value) {
  for (auto _ : state) benchmark::DoNotOptimize(to_json_text(value));
}

template <class T>
void encode_json_library(benchmark::State& state, const T& value) {
  const json v = to_json_value(value);
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
}

template <class T>
void decode_record(benchmark::State& state, const T& value) {
  const std::string text = to_json_text(value);
  for (auto _ : state) benchmark::DoNotOptimize(from_json_text<T>(text));
}

template <class T>
void decode_json_library(benchmark::State& state, const T& value) {
  const std::string text = to_json_text(value);
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
}

BENCHMARK_CAPTURE(encode_record, message, sample_message());
BENCHMARK_CAPTURE(encode_json_library, message, sample_message());
BENCHMARK_CAPTURE(decode_record, message, sample_message());
BENCHMARK_CAPTURE(decode_json_library, message, sample_message());
BENCHMARK_CAPTURE(encode_record, run_event, sample_event());
BENCHMARK_CAPTURE(encode_json_library, run_event, sample_event());
BENCHMARK_CAPTURE(decode_record, run_event, sample_event());
BENCHMARK_CAPTURE(decode_json_library, run_event, sample_event());

}  // namespace kalvex::bench

BENCHMARK_MAIN();
