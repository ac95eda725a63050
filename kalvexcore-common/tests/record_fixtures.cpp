#include "record_fixtures.hpp"

namespace kalvex::fixtures {

KALVEX_RECORD_FIELDS(Item) {
  f.field(&R::name, "name");
  f.field(&R::count, "count").defaulted();
}

KALVEX_RECORD_FIELDS(Sample) {
  f.field(&R::id, "id");
  f.field(&R::note, "note");
  f.field(&R::title, "title").null_when_absent();
  f.field(&R::tags, "tags").defaulted();
  f.field(&R::env, "env").defaulted();
  f.field(&R::enabled, "enabled").defaulted();
  f.field(&R::args, "args").optional();
  f.field(&R::items, "items").defaulted();
  f.field(&R::color, "color");
  f.field(&R::extra, "extra");
  f.field(&R::labels, "labels").defaulted().omit_when_empty();
}

KALVEX_RECORD_FIELDS(Tolerant) {
  f.field(&R::id, "id");
  f.field(&R::data, "data").last_key_wins();
  f.field(&R::strict, "strict").optional();
  f.field(&R::items, "items").defaulted();
}

KALVEX_RECORD_FIELDS(Numbers) {
  f.field(&R::u8, "u8");
  f.field(&R::u16, "u16");
  f.field(&R::u32, "u32");
  f.field(&R::u64, "u64");
  f.field(&R::i8, "i8");
  f.field(&R::i16, "i16");
  f.field(&R::i32, "i32");
  f.field(&R::i64, "i64");
  f.field(&R::real, "real");
}

KALVEX_RECORD_FIELDS(Member) {
  f.field(&R::slot_id, "slot_id").alias("slotId").defaulted();
  f.field(&R::name, "name").alias("agentName");
  f.field(&R::role, "role");
  f.field(&R::assistant_id, "assistant_id").alias("assistantId", "custom_agent_id", "customAgentId");
}

KALVEX_RECORD_FIELDS(Strict) {
  f.deny_unknown_keys();
  f.field(&R::name, "name");
  f.field(&R::model, "model");
}

KALVEX_RECORD_FIELDS(Change) {
  f.field(&R::name, "name");
  f.field(&R::avatar, "avatar");
  f.field(&R::limit, "limit");
}

KALVEX_RECORD_FIELDS(Stdio) {
  f.deny_unknown_keys();
  f.field(&R::command, "command");
  f.field(&R::args, "args").defaulted();
}

KALVEX_RECORD_FIELDS(Http) {
  f.field(&R::url, "url");
  f.field(&R::headers, "headers").defaulted();
}

KALVEX_RECORD_FIELDS(Nothing) {}

KALVEX_RECORD_FIELDS(Nest) {
  f.field(&R::name, "name");
  f.field(&R::kids, "kids").defaulted();
}

KALVEX_RECORD_FIELDS(Server) {
  f.field(&R::id, "id");
  f.field(&R::transport, "transport");
  f.field(&R::fallback, "fallback");
}

KALVEX_RECORD_FIELDS(ListQuery) {
  f.field(&R::keyword, "keyword");
  f.field(&R::limit, "limit");
  f.field(&R::since, "since");
  f.field(&R::cursor, "cursor");
  f.field(&R::pinned, "pinned");
  f.field(&R::color, "color");
  f.field(&R::archived, "archived").defaulted();
}

}  // namespace kalvex::fixtures
