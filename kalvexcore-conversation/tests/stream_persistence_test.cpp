// The stream persistence adapter on a real database file through the real
// conversation repository: every row it writes, the merge of repeated tool
// call reports, the text and thinking segments, and what it leaves alone.
#include <gtest/gtest.h>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-conversation/runtime_completion.hpp"
#include "kalvexcore-conversation/stream_persistence.hpp"
#include "repo_conversation_fixture.hpp"

namespace kalvexcore_conversation {
namespace {

namespace protocol = kalvexcore_ai_agent::protocol;
using kalvex::json;
using kalvex::api::ToolCallStatus;
using kalvex::api::ToolGroupEntry;
using kalvex::db::MessageRow;
using kalvex::db::testing::await;
using kalvex::db::testing::conversation;
using kalvex::db::testing::LogCapture;

class StreamPersistenceTest : public kalvex::db::testing::ConversationRepoFixture {
 protected:
  void SetUp() override {
    add(conversation("c1", 1));
    add(conversation("c2", 1));
  }

  StreamPersistenceAdapter adapter(std::string conversation_id = "c1", std::string msg_id = "reply-1") const {
    return StreamPersistenceAdapter(std::move(conversation_id), std::move(msg_id), repo);
  }

  // Every message of a conversation, oldest first.
  std::vector<MessageRow> rows(const std::string& conversation_id) const {
    auto raw = t.raw();
    auto st = raw->prepare("SELECT * FROM messages WHERE conversation_id = ? ORDER BY created_at, id");
    st->bind(1, conversation_id);
    return st->fetch_all<MessageRow>().value();
  }
  MessageRow only_row(const std::string& conversation_id) const {
    auto all = rows(conversation_id);
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? MessageRow{} : all.front();
  }
};

bool is_short_id(const std::string& id) {
  return id.size() == 8 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(StreamPersistenceTest, TipsAreStoredByteForByte) {
  await(adapter().persist_tip(protocol::TipsEventData{"Careful", protocol::TipType::Warning, {}, {}}));
  auto row = only_row("c1");
  EXPECT_EQ(row.content, R"({"code":null,"content":"Careful","params":null,"type":"warning"})");
  EXPECT_EQ(row.type, "tips");
  EXPECT_EQ(row.status, "finish");
  EXPECT_EQ(row.position, "left");
  EXPECT_FALSE(row.msg_id);
  EXPECT_FALSE(row.hidden);
  EXPECT_TRUE(is_short_id(row.id)) << row.id;

  ASSERT_TRUE(await(repo->delete_messages_by_conversation("c1")));
  await(adapter().persist_tip(
      protocol::TipsEventData{"Stopped", protocol::TipType::Error, "EMPTY_TURN", json{{"z", 1}, {"a", "b"}}}));
  row = only_row("c1");
  EXPECT_EQ(row.content, R"({"code":"EMPTY_TURN","content":"Stopped","params":{"a":"b","z":1},"type":"error"})");
  EXPECT_EQ(row.status, "error");

  ASSERT_TRUE(await(repo->delete_messages_by_conversation("c1")));
  kalvex::api::AgentStreamErrorData error;
  error.message = "The agent stopped";
  error.detail = "exit 1";
  error.retryable = false;
  await(adapter().persist_error_tip(error));
  row = only_row("c1");
  EXPECT_EQ(row.type, "tips");
  EXPECT_EQ(row.status, "error");
  EXPECT_EQ(row.content, R"({"content":"The agent stopped","error":)" +
                             kalvex::dump_json(kalvex::to_json_value(error)) + R"(,"type":"error"})");
  EXPECT_EQ(json::parse(row.content)["error"]["detail"], "exit 1");
}

TEST_F(StreamPersistenceTest, AToolCallReportedRunningCompletedThenLateRunningEndsFinished) {
  const auto a = adapter();
  protocol::ToolCallEventData call{"call-1", "read_file", json{{"path", "a.txt"}}, ToolCallStatus::Running, {}, {}, {}};
  await(a.persist_tool_call(call));
  auto row = only_row("c1");
  EXPECT_EQ(row.id, "call-1");
  EXPECT_EQ(row.msg_id, "call-1");
  EXPECT_EQ(row.type, "tool_call");
  EXPECT_EQ(row.status, "work");
  EXPECT_EQ(row.content, R"({"call_id":"call-1","name":"read_file","args":{"path":"a.txt"},"status":"running"})");
  const auto first_created = row.created_at;

  call.status = ToolCallStatus::Completed;
  call.output = "hello";
  await(a.persist_tool_call(call));
  call.status = ToolCallStatus::Running;
  call.output.reset();
  call.description = "late";
  await(a.persist_tool_call(call));

  row = only_row("c1");
  EXPECT_EQ(row.status, "finish");
  EXPECT_EQ(row.created_at, first_created);
  EXPECT_EQ(json::parse(row.content), json::parse(R"({"call_id":"call-1","name":"read_file","args":{"path":"a.txt"},)"
                                                  R"("status":"completed","output":"hello","description":"late"})"));

  // A blank call id is not stored; one warning names the tool and status.
  LogCapture logs;
  await(a.persist_tool_call(protocol::ToolCallEventData{"  ", "grep", json::object(), ToolCallStatus::Error, {}, {}, {}}));
  EXPECT_EQ(rows("c1").size(), 1u);
  ASSERT_EQ(logs.messages(kalvex::log::Level::warn),
            std::vector<std::string>{"Skipping tool_call persistence because call_id is empty"});
  EXPECT_EQ(logs.lines().front().fields, json({{"tool", "grep"}, {"status", "error"}}));
}

// Call ids are the agent's; another conversation's agent may use the same.
TEST_F(StreamPersistenceTest, TheSameCallIdInTwoConversationsLeavesBothRowsIntact) {
  protocol::ToolCallEventData call{"call-1", "ls", json::object(), ToolCallStatus::Completed, {}, "one", {}};
  await(adapter("c1").persist_tool_call(call));
  call.output = "two";
  call.status = ToolCallStatus::Running;
  await(adapter("c2").persist_tool_call(call));
  call.status = ToolCallStatus::Error;
  await(adapter("c2").persist_tool_call(call));

  const auto one = only_row("c1");
  EXPECT_EQ(one.id, "call-1");
  EXPECT_EQ(one.status, "finish");
  EXPECT_EQ(json::parse(one.content)["output"], "one");
  const auto two = only_row("c2");
  EXPECT_EQ(two.msg_id, "call-1");
  EXPECT_EQ(two.status, "error");
  EXPECT_EQ(json::parse(two.content)["output"], "two");

  // The same for ACP tool calls.
  protocol::AcpToolCallEventData acp;
  acp.session_id = "s";
  acp.update.tool_call_id = "tc-7";
  acp.update.title = "first";
  await(adapter("c1").persist_acp_tool_call(acp));
  acp.update.title = "second";
  await(adapter("c2").persist_acp_tool_call(acp));
  EXPECT_EQ(json::parse(rows("c1").back().content)["update"]["title"], "first");
  EXPECT_EQ(json::parse(rows("c2").back().content)["update"]["title"], "second");
}

TEST_F(StreamPersistenceTest, AcpToolCallsAreStoredInSnakeCaseWithTheirStatus) {
  protocol::AcpToolCallEventData acp;
  acp.session_id = "sess-1";
  acp.update.session_update = protocol::AcpToolCallSessionUpdateKind::ToolCallUpdate;
  acp.update.tool_call_id = "tc-1";
  acp.update.raw_input = json{{"filePath", "/tmp/x"}};
  acp.meta = json{{"clientHint", true}};
  await(adapter().persist_acp_tool_call(acp));
  auto row = only_row("c1");
  EXPECT_EQ(row.type, "acp_tool_call");
  EXPECT_EQ(row.status, "work");  // no status in the update
  EXPECT_EQ(row.content,
            R"({"_meta":{"clientHint":true},"session_id":"sess-1","update":{"raw_input":{"file_path":"/tmp/x"},)"
            R"("session_update":"tool_call_update","tool_call_id":"tc-1"}})");

  const std::vector<std::pair<protocol::AcpToolCallStatus, const char*>> statuses = {
      {protocol::AcpToolCallStatus::Pending, "work"},
      {protocol::AcpToolCallStatus::InProgress, "work"},
      {protocol::AcpToolCallStatus::Completed, "finish"},
      {protocol::AcpToolCallStatus::Failed, "error"},
  };
  for (const auto& [status, stored] : statuses) {
    acp.update.tool_call_id = "tc-" + std::string(stored) + std::to_string(static_cast<int>(status));
    acp.update.status = status;
    await(adapter().persist_acp_tool_call(acp));
    auto found = await(repo->get_message("c1", acp.update.tool_call_id)).value();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->status, stored);
  }
}

TEST_F(StreamPersistenceTest, ToolGroupsKeepOneRowPerFirstEntry) {
  const auto a = adapter();
  await(a.persist_tool_group({}));
  auto row = only_row("c1");
  EXPECT_EQ(row.type, "tool_group");
  EXPECT_EQ(row.content, "[]");
  EXPECT_EQ(row.status, "finish");
  EXPECT_TRUE(is_short_id(row.id));
  ASSERT_TRUE(await(repo->delete_messages_by_conversation("c1")));

  std::vector<ToolGroupEntry> group = {{"g1", "read", ToolCallStatus::Running, std::nullopt},
                                       {"g2", "write", ToolCallStatus::Completed, "wrote"}};
  await(a.persist_tool_group(group));
  row = only_row("c1");
  EXPECT_EQ(row.id, "g1");
  EXPECT_EQ(row.status, "work");
  EXPECT_EQ(row.content, R"([{"call_id":"g1","name":"read","status":"running","description":null},)"
                         R"({"call_id":"g2","name":"write","status":"completed","description":"wrote"}])");
  group[0].status = ToolCallStatus::Completed;
  await(a.persist_tool_group(group));
  row = only_row("c1");
  EXPECT_EQ(row.status, "finish");
  EXPECT_NE(row.content.find(R"("name":"read","status":"completed")"), std::string::npos);

  // A group whose first call id names another conversation's row gets a
  // row of its own, found again by its msg_id.
  ASSERT_TRUE(await(repo->insert_message(kalvex::db::testing::message("g9", "c2", 1))));
  group[0].call_id = "g9";
  group[0].status = ToolCallStatus::Running;
  const auto b = adapter("c1");
  await(b.persist_tool_group(group));
  group[0].status = ToolCallStatus::Completed;
  await(b.persist_tool_group(group));
  auto stored = await(repo->get_message_by_msg_id("c1", "g9", "tool_group")).value();
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->id, "g9");
  EXPECT_EQ(stored->status, "finish");
  EXPECT_EQ(only_row("c2").content, R"({"content":"hi"})");
}

TEST_F(StreamPersistenceTest, TextSegmentsFlushFinalizeAndRewrite) {
  const auto a = adapter();
  TextSegmentState seg{"reply-1", "Hel", 1000, 3, false};
  await(a.flush_text_segment(seg));
  EXPECT_TRUE(seg.persisted);
  await(a.settle());  // the flush is written behind the caller
  auto row = only_row("c1");
  EXPECT_EQ(row.id, "reply-1");
  EXPECT_EQ(row.msg_id, "reply-1");
  EXPECT_EQ(row.status, "work");
  EXPECT_EQ(row.created_at, 1000);
  EXPECT_EQ(row.content, R"({"content":"Hel"})");
  seg.content = "Hello";
  await(a.flush_text_segment(seg));
  await(a.settle());
  EXPECT_EQ(only_row("c1").content, R"({"content":"Hello"})");
  auto closed = await(a.finalize_text_segment(seg, "finish"));
  EXPECT_EQ(closed, (PersistedTextSegment{"reply-1", "finish"}));
  row = only_row("c1");
  EXPECT_EQ(row.status, "finish");
  EXPECT_FALSE(row.hidden);

  // A segment finalized without a flush is inserted with its final status;
  // an empty one writes nothing.
  auto second = await(a.finalize_text_segment(TextSegmentState{"seg-2", " world", 2000, 1, false}, "finish"));
  EXPECT_EQ(second, (PersistedTextSegment{"seg-2", "finish"}));
  EXPECT_FALSE(await(a.finalize_text_segment(TextSegmentState{"seg-3", "", 3000, 0, false}, "finish")));
  ASSERT_EQ(rows("c1").size(), 2u);

  // Rewrite: the first row takes the final text, the second is hidden.
  auto overrides =
      await(a.persist_final_text({*closed, *second}, "Hello world!", "finish", /*rewrite=*/true, /*hidden=*/false));
  EXPECT_EQ(overrides, (std::vector<FinalTextOverride>{{"reply-1", "Hello world!", false}, {"seg-2", "", true}}));
  auto all = rows("c1");
  EXPECT_EQ(all[0].content, R"({"content":"Hello world!"})");
  EXPECT_FALSE(all[0].hidden);
  EXPECT_EQ(all[1].content, R"({"content":" world"})");
  EXPECT_TRUE(all[1].hidden);

  // No rewrite: statuses only, shown again.
  overrides = await(a.persist_final_text({*closed, *second}, "ignored", "error", false, false));
  EXPECT_TRUE(overrides.empty());
  all = rows("c1");
  EXPECT_EQ(all[0].status, "error");
  EXPECT_EQ(all[1].status, "error");
  EXPECT_FALSE(all[1].hidden);
  EXPECT_EQ(all[0].content, R"({"content":"Hello world!"})");

  // Hidden rewrite (an error turn): the first row hidden too.
  overrides = await(a.persist_final_text({*closed}, "", "error", true, true));
  EXPECT_EQ(overrides, (std::vector<FinalTextOverride>{{"reply-1", "", true}}));
  EXPECT_TRUE(rows("c1")[0].hidden);
}

// The turn's ending write of a closed segment is left out when the closing
// write stored that status already: one commit (one fdatasync) less a turn.
TEST_F(StreamPersistenceTest, EndingClosedSegmentsWithTheStatusTheyWereClosedWithCommitsNothing) {
  const auto a = adapter();
  auto closed = await(a.finalize_text_segment(TextSegmentState{"reply-1", "Hello", 1000, 1, false}, "finish"));
  ASSERT_TRUE(closed);
  const int before = kalvex::db::testing::wal_commits(t.db.path());
  EXPECT_GE(before, 1);
  EXPECT_TRUE(await(a.persist_final_text({*closed}, "Hello", "finish", false, false)).empty());
  EXPECT_EQ(kalvex::db::testing::wal_commits(t.db.path()), before);
  EXPECT_EQ(only_row("c1").status, "finish");
  // Another status is still written.
  await(a.persist_final_text({*closed}, "Hello", "error", false, false));
  EXPECT_EQ(kalvex::db::testing::wal_commits(t.db.path()), before + 1);
  EXPECT_EQ(only_row("c1").status, "error");
}

// Held closing writes reach the database only at the turn's end, in the one
// commit that also marks the conversation finished; a held insert whose id
// another conversation took goes in under a fresh id, keeping its msg_id.
TEST_F(StreamPersistenceTest, HeldClosingWritesAreStoredWithTheStatusInOneCommit) {
  auto a = adapter();
  auto held = std::make_shared<HeldTurnWrites>();
  a.hold_closing_writes(held);
  TextSegmentState flushed{"reply-1", "Hel", 1000, 0, false};
  await(a.flush_text_segment(flushed));
  await(a.settle());
  flushed.content = "Hello";
  auto first = await(a.finalize_text_segment(flushed, "finish"));
  add(kalvex::db::testing::message("seg-2", "c2", 5));  // seg-2 is c2's
  auto second = await(a.finalize_text_segment(TextSegmentState{"seg-2", " world", 2000, 1, false}, "finish"));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(await(a.persist_final_text({*first, *second}, "Hello world", "finish", false, false)).empty());
  EXPECT_EQ(only_row("c1").status, "work");  // nothing closed yet

  const int before = kalvex::db::testing::wal_commits(t.db.path());
  auto stored = await(store_turn_end(repo, "c1", held->take(), turn_finished_update()));
  EXPECT_TRUE(stored);
  EXPECT_EQ(kalvex::db::testing::wal_commits(t.db.path()), before + 2);  // the end, and the fresh-id insert
  const auto all = rows("c1");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].content, R"({"content":"Hello"})");
  EXPECT_EQ(all[0].status, "finish");
  EXPECT_NE(all[1].id, "seg-2");
  EXPECT_EQ(all[1].msg_id, "seg-2");
  EXPECT_EQ(all[1].status, "finish");
  EXPECT_EQ(await(repo->get("c1")).value()->status, "finished");
  EXPECT_TRUE(held->take().empty());
}

// Flushes are written behind the relay: each stores the text as it was when
// asked, and every later write waits for it, so the last one asked wins.
TEST_F(StreamPersistenceTest, FlushesWrittenBehindTheCallerKeepTheirTextAndTheirOrder) {
  const auto a = adapter();
  TextSegmentState seg{"reply-1", "", 1000, 0, false};
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    seg.content += "chunk " + std::to_string(i) + " \"quoted\"\n";
    await(a.flush_text_segment(seg));
  }
  expected = R"({"content":)" + kalvex::dump_json(json(seg.content)) + "}";
  seg.content += "grown after the flush";
  await(a.settle());
  EXPECT_EQ(only_row("c1").content, expected);
  EXPECT_EQ(only_row("c1").status, "work");

  // Asked right behind a flush, the closing write lands after it.
  await(a.flush_text_segment(seg));
  seg.content += ", closed";
  EXPECT_EQ(await(a.finalize_text_segment(seg, "finish")), (PersistedTextSegment{"reply-1", "finish"}));
  const auto row = only_row("c1");
  EXPECT_EQ(row.content, R"({"content":)" + kalvex::dump_json(json(seg.content)) + "}");
  EXPECT_EQ(row.status, "finish");
  await(a.settle());  // nothing left in flight: returns at once
}

// The closing write of a segment replaces a flush of it still waiting behind
// the one being written; when the closing write is refused, that flush is
// written as it would have been.
TEST_F(StreamPersistenceTest, ClosingWriteReplacesAFlushStillWaiting) {
  auto state = std::make_shared<ConversationRuntimeStateService>();
  auto a = adapter();
  a.set_write_policy(RuntimePersistenceCoordinator(state));
  struct Case {
    std::string id;
    bool refuse_close;
    std::string row_content;
    std::string row_status;
  };
  const std::vector<Case> cases = {
      {"seg-closed", false, R"({"content":"Hello!"})", "finish"},
      {"seg-refused", true, R"({"content":"Hello"})", "work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TextSegmentState seg{c.id, "Hel", 1000, 0, false};
    auto close_behind_flushes = [&]() -> boost::asio::awaitable<std::optional<PersistedTextSegment>> {
      co_await a.flush_text_segment(seg);  // the writer takes it at once
      seg.content += "lo";
      co_await a.flush_text_segment(seg);  // waits behind it
      seg.content += "!";
      if (c.refuse_close) state->mark_shutting_down();
      co_return co_await a.finalize_text_segment(seg, "finish");
    };
    const auto closed = await(close_behind_flushes());
    EXPECT_EQ(closed.has_value(), !c.refuse_close);
    const auto all = rows("c1");
    const auto row = std::find_if(all.begin(), all.end(), [&](const MessageRow& m) { return m.id == c.id; });
    ASSERT_NE(row, all.end());
    EXPECT_EQ(row->content, c.row_content);
    EXPECT_EQ(row->status, c.row_status);
    EXPECT_EQ(row->created_at, 1000);
    EXPECT_FALSE(row->hidden);
  }
  EXPECT_EQ(rows("c1").size(), cases.size());
}

TEST_F(StreamPersistenceTest, FinalTextWithoutSegmentsAndThinking) {
  // Nothing streamed, hidden: nothing written.
  EXPECT_TRUE(await(adapter().persist_final_text({}, "secret", "finish", true, true)).empty());
  EXPECT_TRUE(rows("c1").empty());

  // Nothing streamed: the final text under the reply id.
  await(adapter("c1", "reply-a").persist_final_text({}, "Answer", "finish", false, false));
  auto row = only_row("c1");
  EXPECT_EQ(row.id, "reply-a");
  EXPECT_EQ(row.type, "text");
  EXPECT_EQ(row.content, R"({"content":"Answer"})");
  ASSERT_TRUE(await(repo->delete_messages_by_conversation("c1")));

  // A thinking block took the reply id first: the final text must not be lost.
  const auto a = adapter("c1", "reply-b");
  await(a.persist_thinking_segment(ThinkingSegmentState{"reply-b", "Let me see", 500}, 1200));
  await(a.persist_thinking_segment(ThinkingSegmentState{"empty", "", 600}, 5));
  await(a.persist_final_text({}, "Found it", "finish", false, false));
  auto all = rows("c1");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "reply-b");
  EXPECT_EQ(all[0].type, "thinking");
  EXPECT_EQ(all[0].status, "finish");
  EXPECT_EQ(all[0].created_at, 500);
  EXPECT_EQ(all[0].content, R"({"content":"Let me see","duration_ms":1200,"status":"done"})");
  EXPECT_EQ(all[1].type, "text");
  EXPECT_EQ(all[1].msg_id, "reply-b");
  EXPECT_TRUE(is_short_id(all[1].id)) << all[1].id;
  EXPECT_EQ(all[1].content, R"({"content":"Found it"})");
}

TEST_F(StreamPersistenceTest, AFlushWhoseInsertFailedNeverTouchesAnotherConversationsRow) {
  ASSERT_TRUE(await(repo->insert_message(kalvex::db::testing::message("abcd1234", "c2", 1))));
  const auto a = adapter("c1", "abcd1234");
  TextSegmentState seg{"abcd1234", "mine", 10, 1, false};
  LogCapture logs;
  await(a.flush_text_segment(seg));
  EXPECT_TRUE(seg.persisted);
  seg.content = "mine, more";
  await(a.flush_text_segment(seg));
  EXPECT_FALSE(await(a.finalize_text_segment(seg, "finish")));
  EXPECT_EQ(only_row("c2").content, R"({"content":"hi"})");
  EXPECT_TRUE(rows("c1").empty());
  // The insert failure is an error; the updates that find no row are debug.
  EXPECT_EQ(logs.messages(kalvex::log::Level::error),
            std::vector<std::string>{"Failed to create streaming text segment"});
  const auto debug = logs.messages(kalvex::log::Level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Failed to update streaming text segment"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Failed to finalize text segment"), debug.end());
}

TEST_F(StreamPersistenceTest, RefusedWritesLeaveNothingAndGoneConversationsLogAtDebug) {
  auto state = std::make_shared<ConversationRuntimeStateService>();
  auto a = adapter();
  a.set_write_policy(RuntimePersistenceCoordinator(state));
  EXPECT_TRUE(a.allows_write(RuntimeWriteKind::ToolCallPersist));
  state->mark_deleting("c1");
  EXPECT_FALSE(a.allows_write(RuntimeWriteKind::ToolCallPersist));
  EXPECT_TRUE(adapter().allows_write(RuntimeWriteKind::ToolCallPersist));  // no policy: all allowed

  await(a.persist_tip(protocol::TipsEventData{"x", protocol::TipType::Info, {}, {}}));
  kalvex::api::AgentStreamErrorData refused_error;
  refused_error.message = "x";
  await(a.persist_error_tip(refused_error));
  await(a.persist_tool_call(protocol::ToolCallEventData{"k", "t", json::object(), ToolCallStatus::Running, {}, {}, {}}));
  protocol::AcpToolCallEventData acp;
  acp.update.tool_call_id = "k2";
  await(a.persist_acp_tool_call(acp));
  await(a.persist_tool_group({}));
  TextSegmentState seg{"s", "text", 1, 1, false};
  await(a.flush_text_segment(seg));
  EXPECT_FALSE(seg.persisted);
  EXPECT_FALSE(await(a.finalize_text_segment(seg, "finish")));
  EXPECT_TRUE(await(a.persist_final_text({}, "final", "finish", false, false)).empty());
  await(a.persist_thinking_segment(ThinkingSegmentState{"th", "hmm", 1}, 1));
  EXPECT_TRUE(rows("c1").empty());

  // The conversation is gone mid-turn: failed writes are logged at debug.
  ASSERT_TRUE(await(repo->remove("c2")));
  LogCapture logs;
  await(adapter("c2").persist_tip(protocol::TipsEventData{"x", protocol::TipType::Info, {}, {}}));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kalvex::log::Level::debug);
  EXPECT_EQ(lines[0].message, "Failed to store tip message");
  EXPECT_NE(lines[0].fields["error"].get<std::string>().find("FOREIGN KEY constraint failed"), std::string::npos);
  log_persist_error(kalvex::db::DbError::query("disk I/O error"), "Failed to store error message");
  EXPECT_EQ(logs.lines().back().level, kalvex::log::Level::error);
  log_persist_error(kalvex::db::DbError::not_found("Message 'x' not found"), "Failed to update streaming text segment");
  EXPECT_EQ(logs.lines().back().level, kalvex::log::Level::debug);
}

TEST_F(StreamPersistenceTest, CompletingTheConversationWithAndWithoutAPolicy) {
  auto bus = std::make_shared<kalvex::realtime::BroadcastEventBus>();
  auto rx = bus->subscribe();
  // Without a policy: written and sent, even when the write fails.
  await(adapter("c1").complete_conversation(bus, "t1", std::nullopt));
  EXPECT_EQ(await(repo->get("c1")).value()->status, "finished");
  auto sent = rx.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(kalvex::dump_json(sent->data),
            R"({"canSendMessage":true,"conversation_id":"c1","runtime":null,"session_id":"c1","status":"finished",)"
            R"("turn_id":"t1"})");
  await(adapter("ghost").complete_conversation(bus, "t2", std::nullopt));
  EXPECT_TRUE(rx.try_recv());

  // With one, the publisher decides: a missing row sends nothing.
  auto a = adapter("ghost");
  a.set_write_policy(RuntimePersistenceCoordinator(std::make_shared<ConversationRuntimeStateService>()));
  await(a.complete_conversation(bus, "t3", std::nullopt));
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace kalvexcore_conversation
