#include "kalvexcore-conversation/stream_persistence.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "kalvexcore-common/case_convert.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-conversation/runtime_completion.hpp"

namespace kalvexcore_conversation {

namespace log = kalvex::log;
namespace protocol = kalvexcore_ai_agent::protocol;
using kalvex::json;
using kalvex::db::DbError;
using kalvex::db::MessageRow;
using kalvex::db::MessageRowUpdate;

namespace {

constexpr std::string_view kStreamTarget = "kalvexcore_conversation::stream_persistence";

constexpr std::string_view kWork = "work";
constexpr std::string_view kFinish = "finish";
constexpr std::string_view kError = "error";

std::string_view tool_call_status(kalvex::api::ToolCallStatus status) {
  switch (status) {
    case kalvex::api::ToolCallStatus::Running: return kWork;
    case kalvex::api::ToolCallStatus::Completed: return kFinish;
    case kalvex::api::ToolCallStatus::Error: return kError;
  }
  return kWork;
}

std::string_view acp_tool_call_status(const std::optional<protocol::AcpToolCallStatus>& status) {
  if (!status) return kWork;
  switch (*status) {
    case protocol::AcpToolCallStatus::Completed: return kFinish;
    case protocol::AcpToolCallStatus::Failed: return kError;
    default: return kWork;
  }
}

// {"content": text} as stored for text rows. Written straight to text: a
// streaming segment is flushed again and again as it grows, and going
// through a JSON value would copy and escape it one character at a time.
std::string text_content(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  out += R"({"content":)";
  kalvex::record::write_string(text, out);
  out += '}';
  return out;
}

MessageRowUpdate text_update(std::optional<std::string> content, std::string_view status,
                             std::optional<bool> hidden) {
  MessageRowUpdate u;
  u.content = std::move(content);
  u.status = kalvex::Patch<std::string>::set(std::string(status));
  u.hidden = hidden;
  return u;
}

template <class T>
std::string record_text_or_empty(const T& value) {
  try {
    return kalvex::to_json_text(value);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

void log_persist_error(const DbError& error, std::string_view message) {
  const std::string text = error.message();
  const bool conversation_gone = error.kind() == DbError::Kind::NotFound ||
                                 text.find("FOREIGN KEY constraint failed") != std::string::npos;
  log::write(conversation_gone ? log::Level::debug : log::Level::error, kStreamTarget, message, {{"error", text}});
}

// One flush waiting to be written: the segment's row (content left empty)
// and its text at the time of the flush.
struct StreamPersistenceAdapter::FlushWriter {
  struct Job {
    MessageRow row;
    bool update = false;  // the row was already written (or its insert tried)
    std::string text;
  };
  std::mutex mu;
  std::optional<Job> next;  // the newest flush not yet started
  // The text buffer of the last flush written, kept for the next one: a
  // long answer's flushes each hold tens of kilobytes, and allocating them
  // afresh costs more than copying into one already there.
  std::string spare;
  bool running = false;     // a writer task is on it
  // Ends when the running writer has nothing left to write.
  std::optional<kalvex::OneShotReceiver<bool>> idle;
};

void HeldTurnWrites::add(kalvex::db::MessageWrite write) {
  std::lock_guard lock(mu_);
  writes_.push_back(std::move(write));
}

std::vector<kalvex::db::MessageWrite> HeldTurnWrites::take() {
  std::lock_guard lock(mu_);
  return std::exchange(writes_, {});
}

std::shared_ptr<StreamPersistenceAdapter::FlushWriter> StreamPersistenceAdapter::make_flush_writer() {
  return std::make_shared<FlushWriter>();
}

namespace {

using FlushWriter = StreamPersistenceAdapter::FlushWriter;

// Marks the writer stopped when its task is dropped unfinished (its
// executor stopped), so that a later flush starts a new one.
struct WriterStop {
  std::shared_ptr<FlushWriter> writer;
  bool finished = false;  // the writer marked itself stopped
  ~WriterStop() {
    if (finished) return;
    std::lock_guard lock(writer->mu);
    writer->running = false;
  }
};

// Writes one flush, and keeps its text buffer for a later one.
boost::asio::awaitable<void> write_flush(const std::shared_ptr<FlushWriter>& writer,
                                         const std::shared_ptr<kalvex::db::IConversationRepository>& repository,
                                         FlushWriter::Job job) {
  std::string content = text_content(job.text);
  {
    std::lock_guard lock(writer->mu);
    if (job.text.capacity() > writer->spare.capacity()) {
      job.text.clear();
      writer->spare = std::move(job.text);
    }
  }
  MessageRow& m = job.row;
  if (job.update) {
    auto updated = co_await repository->update_message_in(m.conversation_id, m.id,
                                                          text_update(std::move(content), kWork, std::nullopt));
    if (!updated) log_persist_error(updated.error(), "Failed to update streaming text segment");
  } else {
    m.content = std::move(content);
    auto inserted = co_await repository->insert_message(std::move(m));
    if (!inserted) log_persist_error(inserted.error(), "Failed to create streaming text segment");
  }
}

// Writes flushes until none is waiting.
boost::asio::awaitable<void> write_flushes(std::shared_ptr<FlushWriter> writer,
                                           std::shared_ptr<kalvex::db::IConversationRepository> repository,
                                           kalvex::OneShotSender<bool> idle) {
  WriterStop stop{writer};
  while (true) {
    std::optional<FlushWriter::Job> job;
    {
      std::lock_guard lock(writer->mu);
      if (!writer->next) {
        writer->running = false;
        stop.finished = true;
        break;
      }
      job = std::move(writer->next);
      writer->next.reset();
    }
    co_await write_flush(writer, repository, std::move(*job));
  }
  (void)idle.send(true);
}

// Takes the flush of segment `id` that no writer has started yet, if any.
std::optional<FlushWriter::Job> take_waiting_flush(FlushWriter& writer, const std::string& id) {
  std::lock_guard lock(writer.mu);
  if (!writer.next || writer.next->row.id != id) return std::nullopt;
  std::optional<FlushWriter::Job> job = std::move(writer.next);
  writer.next.reset();
  return job;
}

}  // namespace

boost::asio::awaitable<void> StreamPersistenceAdapter::settle() const {
  while (flushes_) {
    std::optional<kalvex::OneShotReceiver<bool>> idle;
    {
      std::lock_guard lock(flushes_->mu);
      if (!flushes_->running) co_return;
      idle = std::move(flushes_->idle);
      flushes_->idle.reset();
    }
    if (!idle) co_return;  // another caller is waiting on this writer
    (void)co_await idle->async_recv();
  }
}

bool StreamPersistenceAdapter::allows_write(RuntimeWriteKind kind) const {
  return !write_policy_ || write_policy_->allows(conversation_id_, kind);
}

MessageRow StreamPersistenceAdapter::row(std::string id, std::optional<std::string> msg_id, std::string_view type,
                                         std::string content, std::string_view status) const {
  MessageRow m;
  m.id = std::move(id);
  m.conversation_id = conversation_id_;
  m.msg_id = std::move(msg_id);
  m.type = type;
  m.content = std::move(content);
  m.position = "left";
  m.status = std::string(status);
  m.hidden = false;
  m.created_at = kalvex::timestamp::now_ms();
  return m;
}

boost::asio::awaitable<std::expected<void, DbError>> StreamPersistenceAdapter::insert_keeping_msg_id(
    MessageRow m) const {
  auto inserted = co_await repository_->insert_message(m);
  if (inserted || !inserted.error().is_unique_violation()) co_return inserted;
  m.id = kalvex::id::generate_short_id();
  co_return co_await repository_->insert_message(std::move(m));
}

// ---- discrete records -------------------------------------------------------------------

boost::asio::awaitable<void> StreamPersistenceAdapter::persist_tip(protocol::TipsEventData tip) const {
  co_await settle();
  if (!allows_write(RuntimeWriteKind::TerminalFinalize)) co_return;
  json content = json::object();
  content["content"] = tip.content;
  content["type"] = kalvex::enum_text(tip.type);
  content["code"] = tip.code ? json(*tip.code) : json();
  content["params"] = tip.params ? *tip.params : json();
  const std::string_view status = tip.type == protocol::TipType::Error ? kError : kFinish;
  auto inserted = co_await repository_->insert_message(
      row(kalvex::id::generate_short_id(), std::nullopt, "tips", kalvex::dump_json(content), status));
  if (!inserted) log_persist_error(inserted.error(), "Failed to store tip message");
}

boost::asio::awaitable<void> StreamPersistenceAdapter::persist_error_tip(kalvex::api::AgentStreamErrorData error) const {
  co_await settle();
  if (!allows_write(RuntimeWriteKind::TerminalFinalize)) co_return;
  json content = json::object();
  content["content"] = error.message;
  content["type"] = "error";
  content["error"] = kalvex::to_json_value(error);
  auto inserted = co_await repository_->insert_message(
      row(kalvex::id::generate_short_id(), std::nullopt, "tips", kalvex::dump_json(content), kError));
  if (!inserted) log_persist_error(inserted.error(), "Failed to store error message");
}

boost::asio::awaitable<void> StreamPersistenceAdapter::persist_tool_call(protocol::ToolCallEventData event) const {
  co_await settle();
  if (!allows_write(RuntimeWriteKind::ToolCallPersist)) co_return;
  const std::string_view status_name = kalvex::enum_text(event.status);
  if (kalvex::text::is_blank(event.call_id)) {
    log::warn(kStreamTarget, "Skipping tool_call persistence because call_id is empty",
              {{"tool", event.name}, {"status", status_name}});
    co_return;
  }
  auto upserted = co_await repository_->upsert_message_in(
      row(event.call_id, event.call_id, "tool_call", record_text_or_empty(event), tool_call_status(event.status)));
  if (upserted) {
    log::debug(kStreamTarget, "Upserted tool_call message",
               {{"call_id", event.call_id}, {"tool", event.name}, {"status", status_name}});
  } else {
    log::error(kStreamTarget, "Failed to upsert tool_call message",
               {{"call_id", event.call_id},
                {"tool", event.name},
                {"status", status_name},
                {"error", upserted.error().message()}});
  }
}

boost::asio::awaitable<void> StreamPersistenceAdapter::persist_acp_tool_call(
    protocol::AcpToolCallEventData event) const {
  co_await settle();
  if (!allows_write(RuntimeWriteKind::AcpToolCallPersist)) co_return;
  std::string content;
  try {
    json value = kalvex::to_json_value(event);
    kalvex::case_convert::normalize_keys_to_snake_case(value);
    content = kalvex::dump_json(value);
  } catch (const std::exception&) {
    content = "null";
  }
  const std::string& id = event.update.tool_call_id;
  auto upserted = co_await repository_->upsert_message_in(
      row(id, id, "acp_tool_call", std::move(content), acp_tool_call_status(event.update.status)));
  if (!upserted) {
    log::error(kStreamTarget, "Failed to upsert acp_tool_call message", {{"error", upserted.error().message()}});
  }
}

boost::asio::awaitable<void> StreamPersistenceAdapter::persist_tool_group(
    std::vector<kalvex::api::ToolGroupEntry> entries) const {
  co_await settle();
  if (!allows_write(RuntimeWriteKind::ToolGroupPersist)) co_return;
  const bool running = std::any_of(entries.begin(), entries.end(), [](const kalvex::api::ToolGroupEntry& e) {
    return e.status == kalvex::api::ToolCallStatus::Running;
  });
  const std::string_view status = running ? kWork : kFinish;
  std::string content = record_text_or_empty(entries);
  const std::string group_id = entries.empty() ? kalvex::id::generate_short_id() : entries.front().call_id;

  auto found = co_await repository_->get_message_by_msg_id(conversation_id_, group_id, "tool_group");
  if (found && *found) {
    // The row's own id: the group may sit under a fresh id when its call id
    // was taken (below).
    MessageRowUpdate u;
    u.content = std::move(content);
    u.status = kalvex::Patch<std::string>::set(std::string(status));
    auto updated = co_await repository_->update_message_in(conversation_id_, (*found)->id, std::move(u));
    if (!updated) {
      log::error(kStreamTarget, "Failed to update tool_group message", {{"error", updated.error().message()}});
    }
    co_return;
  }
  auto inserted = co_await insert_keeping_msg_id(row(group_id, group_id, "tool_group", std::move(content), status));
  if (!inserted) {
    log::error(kStreamTarget, "Failed to persist tool_group message", {{"error", inserted.error().message()}});
  }
}

boost::asio::awaitable<void> StreamPersistenceAdapter::complete_conversation(
    std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster, std::string turn_id,
    std::optional<kalvex::api::ConversationRuntimeSummary> runtime) const {
  co_await settle();
  if (write_policy_) {
    const RuntimeCompletionPublisher publisher(repository_, std::move(broadcaster), *write_policy_);
    co_await publisher.publish(conversation_id_, std::move(turn_id), std::move(runtime));
    co_return;
  }
  kalvex::db::ConversationRowUpdate finished;
  finished.status = std::string(kalvex::enum_text(kalvex::ConversationStatus::Finished));
  finished.updated_at = kalvex::timestamp::now_ms();
  auto updated = co_await repository_->update(conversation_id_, std::move(finished));
  std::optional<kalvex::api::AgentStreamErrorData> error;
  if (!updated) {
    log_persist_error(updated.error(), "Failed to update conversation status");
    error = completion_storage_error(updated.error().message());
  }
  broadcaster->broadcast(kalvex::realtime::WebSocketMessage::create(
      kTurnCompletedEvent, turn_completed_payload(conversation_id_, turn_id, runtime, error)));
  log::debug(kStreamTarget, "Turn completed",
             {{"conversation_id", conversation_id_}, {"turn_id", turn_id}, {"status", "finished"}});
}

// ---- text and thinking segments ---------------------------------------------------------

boost::asio::awaitable<void> StreamPersistenceAdapter::flush_text_segment(TextSegmentState& segment) const {
  flush_text_segment(segment, co_await boost::asio::this_coro::executor);
}

void StreamPersistenceAdapter::flush_text_segment(TextSegmentState& segment,
                                                  const boost::asio::any_io_executor& executor) const {
  if (!allows_write(RuntimeWriteKind::AssistantTextFlush)) return;
  if (segment.content.empty()) return;
  const bool update = segment.persisted;
  // Also when the insert fails: later flushes update, and find no row of
  // this conversation rather than someone else's.
  segment.persisted = true;
  std::optional<kalvex::OneShotSender<bool>> start;
  {
    std::lock_guard lock(flushes_->mu);
    // A flush still waiting is older text of this segment: the new one
    // replaces it, and creates the row if that one was to. The segment's
    // text only grows, so the waiting text gets what was added since
    // rather than a copy of the whole (flushes come every 20 chunks, and a
    // long answer is tens of kilobytes).
    std::optional<FlushWriter::Job>& next = flushes_->next;
    if (next && next->row.id == segment.msg_id && next->text.size() <= segment.content.size()) {
      next->text.append(segment.content, next->text.size());
    } else {
      std::string text = std::move(flushes_->spare);
      flushes_->spare.clear();
      // Room for the flushes that may join this one before it is written.
      if (text.capacity() < segment.content.size()) text.reserve(2 * segment.content.size());
      text.assign(segment.content);
      FlushWriter::Job job{row(segment.msg_id, segment.msg_id, "text", std::string(), kWork), update, std::move(text)};
      job.row.created_at = segment.created_at;
      if (next) job.update = next->update;
      next = std::move(job);
    }
    if (!flushes_->running) {
      flushes_->running = true;
      auto [idle_tx, idle_rx] = kalvex::OneShot<bool>::make();
      flushes_->idle.emplace(std::move(idle_rx));
      start.emplace(std::move(idle_tx));
    }
  }
  if (!start) return;
  boost::asio::co_spawn(executor, write_flushes(flushes_, repository_, std::move(*start)), boost::asio::detached);
}

boost::asio::awaitable<std::optional<PersistedTextSegment>> StreamPersistenceAdapter::finalize_text_segment(
    TextSegmentState segment, std::string status) const {
  // A flush of this segment still waiting holds older text than the closing
  // write, which replaces it: on a long answer that is one write of the
  // whole text less at the end of every segment.
  std::optional<FlushWriter::Job> superseded = take_waiting_flush(*flushes_, segment.msg_id);
  co_await settle();
  if (!allows_write(RuntimeWriteKind::AssistantTextFinalize) || segment.content.empty()) {
    // Nothing replaces it then: it is written as it would have been.
    if (superseded) co_await write_flush(flushes_, repository_, std::move(*superseded));
    co_return std::nullopt;
  }
  // A waiting insert means the row was never written: the closing write
  // creates it.
  if (superseded && !superseded->update) segment.persisted = false;
  std::string content = text_content(segment.content);
  if (held_) {
    kalvex::db::MessageWrite write;
    if (segment.persisted) {
      write.message_id = segment.msg_id;
      write.update = text_update(std::move(content), status, false);
    } else {
      write.insert = row(segment.msg_id, segment.msg_id, "text", std::move(content), status);
      write.insert->created_at = segment.created_at;
    }
    held_->add(std::move(write));
    co_return PersistedTextSegment{segment.msg_id, std::move(status)};
  }
  if (segment.persisted) {
    auto updated = co_await repository_->update_message_in(conversation_id_, segment.msg_id,
                                                           text_update(std::move(content), status, false));
    if (!updated) {
      log_persist_error(updated.error(), "Failed to finalize text segment");
      co_return std::nullopt;
    }
    co_return PersistedTextSegment{segment.msg_id, std::move(status)};
  }
  MessageRow m = row(segment.msg_id, segment.msg_id, "text", std::move(content), status);
  m.created_at = segment.created_at;
  auto inserted = co_await repository_->insert_message(std::move(m));
  if (!inserted) {
    log_persist_error(inserted.error(), "Failed to create finalized text segment");
    co_return std::nullopt;
  }
  co_return PersistedTextSegment{segment.msg_id, std::move(status)};
}

boost::asio::awaitable<std::vector<FinalTextOverride>> StreamPersistenceAdapter::persist_final_text(
    std::vector<PersistedTextSegment> segments, std::string final_text, std::string status, bool rewrite,
    bool hidden) const {
  co_await settle();
  std::vector<FinalTextOverride> overrides;
  if (!allows_write(RuntimeWriteKind::TerminalFinalize)) co_return overrides;
  if (!segments.empty() && rewrite) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::string& id = segments[i].msg_id;
      const bool first = i == 0;
      auto changes = first ? text_update(text_content(final_text), status, hidden)
                           : text_update(std::nullopt, status, true);
      if (held_) {
        held_->add(kalvex::db::MessageWrite{std::nullopt, id, std::move(changes)});
        overrides.push_back(first ? FinalTextOverride{id, final_text, hidden} : FinalTextOverride{id, {}, true});
        continue;
      }
      auto updated = co_await repository_->update_message_in(conversation_id_, id, std::move(changes));
      if (!updated) {
        log_persist_error(updated.error(),
                          first ? "Failed to rewrite finalized text segment" : "Failed to hide superseded text segment");
      }
      overrides.push_back(first ? FinalTextOverride{id, final_text, hidden} : FinalTextOverride{id, {}, true});
    }
    co_return overrides;
  }
  if (!segments.empty()) {
    for (const PersistedTextSegment& segment : segments) {
      // The closing write stored this status already (and hidden false): a
      // write of the same values would cost a commit for nothing.
      if (segment.status == status) continue;
      if (held_) {
        held_->add(kalvex::db::MessageWrite{std::nullopt, segment.msg_id, text_update(std::nullopt, status, false)});
        continue;
      }
      auto updated = co_await repository_->update_message_in(conversation_id_, segment.msg_id,
                                                             text_update(std::nullopt, status, false));
      if (!updated) log_persist_error(updated.error(), "Failed to finalize text segment status");
    }
    co_return overrides;
  }
  if (hidden) co_return overrides;
  // The reply id may already name a row (a thinking block came first, or a
  // flushed segment whose final write failed): then the text goes under a
  // fresh id instead of being lost.
  auto inserted = co_await insert_keeping_msg_id(row(msg_id_, msg_id_, "text", text_content(final_text), status));
  if (!inserted) log_persist_error(inserted.error(), "Failed to create final fallback message");
  co_return overrides;
}

boost::asio::awaitable<void> StreamPersistenceAdapter::persist_thinking_segment(ThinkingSegmentState segment,
                                                                                std::uint64_t duration_ms) const {
  co_await settle();
  if (!allows_write(RuntimeWriteKind::AssistantThinkingFinalize)) co_return;
  if (segment.content.empty()) co_return;
  json content = json::object();
  content["content"] = segment.content;
  content["duration_ms"] = duration_ms;
  content["status"] = "done";
  MessageRow m = row(segment.msg_id, segment.msg_id, "thinking", kalvex::dump_json(content), kFinish);
  m.created_at = segment.started_at;
  auto inserted = co_await repository_->insert_message(std::move(m));
  if (!inserted) log_persist_error(inserted.error(), "Failed to persist thinking message");
}

}  // namespace kalvexcore_conversation
