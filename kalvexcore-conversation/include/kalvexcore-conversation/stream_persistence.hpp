#pragma once
// The writer of one attempt's streamed turn output: tips and error tips,
// tool calls, ACP tool calls, the turn's tool group, the streaming assistant
// text in segments, thinking blocks and the final text. Every write asks the
// write policy first (when the adapter has one) and is silently left out
// when refused; a failed write is logged and absorbed, so no operation fails
// its caller or stops the relay.
//
// Streaming flushes are written behind the caller: `flush_text_segment`
// hands the segment's text to the adapter's writer and returns, so the relay
// goes on forwarding while the database works. Each flush writes the whole
// text so far, so when a flush is asked while the previous one is still being
// written, the newer text replaces a flush still waiting behind it: the row
// always ends with the latest text, and a slow disk never holds up the
// stream. Every other operation of the adapter first waits until the writer
// is done (`settle`), so rows see the writes in the order they were asked.
//
// Rows are only ever updated or merged within the adapter's conversation:
// ids come from agents (tool call ids) or are 8-hex short ids, and another
// conversation may hold a row under the same id.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/agent_error.hpp"
#include "api-types/conversation.hpp"
#include "kalvexcore-ai-agent/protocol/events.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-conversation/runtime_persistence.hpp"
#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/repos/conversations.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvexcore_conversation {

// The text segment now streaming. The relay keeps it and counts the chunks.
struct TextSegmentState {
  std::string msg_id;
  std::string content;
  std::int64_t created_at = 0;  // ms; the row's created_at
  std::uint32_t chunk_count = 0;
  bool persisted = false;  // a row was attempted: later flushes update it
};

// The thinking block now streaming; written once, when it ends.
struct ThinkingSegmentState {
  std::string msg_id;
  std::string content;
  std::int64_t started_at = 0;  // ms; the row's created_at
};

// A text segment whose final write succeeded.
struct PersistedTextSegment {
  std::string msg_id;
  std::string status;  // what that write stored (hidden was set false)
  friend bool operator==(const PersistedTextSegment&, const PersistedTextSegment&) = default;
};

// A change persist_final_text made to a segment's row, for the clients.
struct FinalTextOverride {
  std::string msg_id;
  std::string content;  // empty for a hidden segment
  bool hidden = false;
  friend bool operator==(const FinalTextOverride&, const FinalTextOverride&) = default;
};

// Logs a failed message write: at debug level when the conversation is
// simply gone (a not-found error, or "FOREIGN KEY constraint failed"),
// else at error level. The event's message is `message`, its field `error`.
void log_persist_error(const kalvex::db::DbError& error, std::string_view message);

// The closing writes of a turn's text segments, held by the adapters of its
// exchanges and stored with the conversation's status at the turn's end
// (store_turn_end, runtime_completion.hpp): one commit for both, where each
// was a disk flush of its own. The turn stores them before it starts another
// exchange, and on every path that ends it.
class HeldTurnWrites {
 public:
  void add(kalvex::db::MessageWrite write);
  std::vector<kalvex::db::MessageWrite> take();

 private:
  std::mutex mu_;
  std::vector<kalvex::db::MessageWrite> writes_;
};

class StreamPersistenceAdapter {
 public:
  // The writer of streaming flushes; its state is the adapter's own.
  struct FlushWriter;

  StreamPersistenceAdapter(std::string conversation_id, std::string msg_id,
                           std::shared_ptr<kalvex::db::IConversationRepository> repository,
                           std::optional<RuntimePersistenceCoordinator> write_policy = std::nullopt)
      : conversation_id_(std::move(conversation_id)),
        msg_id_(std::move(msg_id)),
        repository_(std::move(repository)),
        write_policy_(std::move(write_policy)),
        flushes_(make_flush_writer()) {}

  const std::string& conversation_id() const { return conversation_id_; }
  const std::string& msg_id() const { return msg_id_; }
  const std::optional<RuntimePersistenceCoordinator>& write_policy() const { return write_policy_; }
  void set_write_policy(RuntimePersistenceCoordinator policy) { write_policy_ = std::move(policy); }
  // From now on the closing and ending writes of text segments
  // (finalize_text_segment, persist_final_text) go to `held` instead of the
  // database, and count as written.
  void hold_closing_writes(std::shared_ptr<HeldTurnWrites> held) { held_ = std::move(held); }

  // True without a write policy; otherwise the policy's answer now.
  bool allows_write(RuntimeWriteKind kind) const;

  // ---- discrete records
  boost::asio::awaitable<void> persist_tip(kalvexcore_ai_agent::protocol::TipsEventData tip) const;
  boost::asio::awaitable<void> persist_error_tip(kalvex::api::AgentStreamErrorData error) const;
  boost::asio::awaitable<void> persist_tool_call(kalvexcore_ai_agent::protocol::ToolCallEventData event) const;
  boost::asio::awaitable<void> persist_acp_tool_call(kalvexcore_ai_agent::protocol::AcpToolCallEventData event) const;
  boost::asio::awaitable<void> persist_tool_group(std::vector<kalvex::api::ToolGroupEntry> entries) const;
  // With a write policy the completion publisher does it all; without one
  // the row is set "finished" and "turn.completed" sent even if that write
  // failed.
  boost::asio::awaitable<void> complete_conversation(std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster,
                                                     std::string turn_id,
                                                     std::optional<kalvex::api::ConversationRuntimeSummary> runtime) const;

  // ---- text and thinking segments
  // Has the segment so far written with status "work" and marks it
  // persisted; the write completes behind the caller (see above).
  boost::asio::awaitable<void> flush_text_segment(TextSegmentState& segment) const;
  // The same, with a writer started on `executor` when none is running.
  void flush_text_segment(TextSegmentState& segment, const boost::asio::any_io_executor& executor) const;
  // Waits until every flush asked so far has been written.
  boost::asio::awaitable<void> settle() const;
  // Writes the closed segment with its final status; its id when the row was written.
  boost::asio::awaitable<std::optional<PersistedTextSegment>> finalize_text_segment(TextSegmentState segment,
                                                                                    std::string status) const;
  // Ends the turn's text rows: rewrites the first closed segment and hides
  // the rest, or only sets their status, or (no closed segment, not hidden)
  // writes the final text as a row of its own.
  boost::asio::awaitable<std::vector<FinalTextOverride>> persist_final_text(std::vector<PersistedTextSegment> segments,
                                                                            std::string final_text,
                                                                            std::string status, bool rewrite,
                                                                            bool hidden) const;
  boost::asio::awaitable<void> persist_thinking_segment(ThinkingSegmentState segment,
                                                        std::uint64_t duration_ms) const;

 private:
  kalvex::db::MessageRow row(std::string id, std::optional<std::string> msg_id, std::string_view type,
                             std::string content, std::string_view status) const;
  // Inserts `row`; when its id is taken (by another conversation, or by a
  // row of another kind), under a fresh short id, msg_id unchanged.
  boost::asio::awaitable<std::expected<void, kalvex::db::DbError>> insert_keeping_msg_id(
      kalvex::db::MessageRow row) const;

  static std::shared_ptr<FlushWriter> make_flush_writer();

  std::string conversation_id_;
  std::string msg_id_;
  std::shared_ptr<kalvex::db::IConversationRepository> repository_;
  std::optional<RuntimePersistenceCoordinator> write_policy_;
  std::shared_ptr<HeldTurnWrites> held_;
  // Shared by copies of the adapter: they all write the same exchange.
  std::shared_ptr<FlushWriter> flushes_;
};

}  // namespace kalvexcore_conversation
