#include "kalvexcore-ai-agent/agent_runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <array>
#include <mutex>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/timestamp.hpp"

namespace kalvexcore_ai_agent {

using protocol::AgentStreamEvent;
using protocol::AgentStreamEventKind;

AgentRuntime::AgentRuntime(std::string conversation_id, std::string workspace, std::size_t capacity)
    : conversation_id_(std::make_shared<const std::string>(std::move(conversation_id))),
      workspace_(std::make_shared<const std::string>(std::move(workspace))),
      status_(std::make_shared<StatusCell>()),
      last_activity_(std::make_shared<std::atomic<std::int64_t>>(kalvex::timestamp::now_ms())),
      sender_(capacity) {}

std::size_t AgentRuntime::emit(AgentStreamEvent event) const { return sender_.send(std::move(event)); }

namespace {
constexpr std::string_view kPaceTarget = "kalvexcore_ai_agent::agent_runtime";
constexpr auto kReaderWait = std::chrono::milliseconds(500);
}  // namespace

bool ReaderPace::behind(const EventSender& tx) const {
  const std::size_t unread = tx.unread();
  if (stalled_.load(std::memory_order_relaxed)) {
    if (unread > tx.capacity() / 8) return false;
    stalled_.store(false, std::memory_order_relaxed);
  }
  return unread > tx.capacity() * 3 / 4;
}

boost::asio::awaitable<bool> ReaderPace::wait(const EventSender& tx) const {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kReaderWait);
  auto first = co_await kalvex::serialized(tx.async_wait_unread_at_most(tx.capacity() / 8) ||
                                           timer.async_wait(boost::asio::use_awaitable));
  if (first.index() == 0) co_return true;
  stalled_.store(true, std::memory_order_relaxed);
  kalvex::log::warn(kPaceTarget, "A subscriber stopped reading the agent's events; not waiting for it",
                    {{"unread", tx.unread()}});
  co_return false;
}

namespace {

// Becomes its event where it is kept, the event's text made in place too.
// Only a failed allocation could make it throw, and that ends the process.
struct ContentOf {
  struct Data {
    std::string_view text;
    operator protocol::TextEventData() const { return protocol::TextEventData{std::string(text)}; }
  };
  std::string_view text;
  operator AgentStreamEvent() const noexcept {
    return AgentStreamEvent::make<AgentStreamEventKind::Content>(Data{text});
  }
};

// Makers per send; a longer run goes in several sends.
constexpr std::size_t kContentsPerSend = 16;

}  // namespace

std::size_t AgentRuntime::emit_contents(std::span<const std::string_view> texts) const {
  std::array<ContentOf, kContentsPerSend> made;
  std::size_t reached = 0;
  while (!texts.empty()) {
    const std::size_t n = std::min(texts.size(), made.size());
    for (std::size_t i = 0; i < n; ++i) made[i].text = texts[i];
    reached = sender_.send_many(std::span<ContentOf>(made.data(), n));
    texts = texts.subspan(n);
  }
  return reached;
}

bool AgentRuntime::close_turn() const {
  std::unique_lock lock(status_->mu);
  const bool already = status_->status == kalvex::ConversationStatus::Finished;
  status_->status = kalvex::ConversationStatus::Finished;
  return !already;
}

void AgentRuntime::emit_finish(std::optional<std::string> session_id) const {
  if (!close_turn()) return;
  sender_.send(AgentStreamEvent::make<AgentStreamEventKind::Finish>(protocol::FinishEventData{std::move(session_id)}));
}

void AgentRuntime::emit_error_data(kalvex::api::AgentStreamErrorData data) const {
  if (!close_turn()) return;
  sender_.send(AgentStreamEvent::make<AgentStreamEventKind::Error>(std::move(data)));
}

std::optional<kalvex::ConversationStatus> AgentRuntime::status() const {
  std::shared_lock lock(status_->mu);
  return status_->status;
}

void AgentRuntime::set_status(std::optional<kalvex::ConversationStatus> status) const {
  std::unique_lock lock(status_->mu);
  status_->status = status;
}

void AgentRuntime::mark_turn_started() const {
  set_status(kalvex::ConversationStatus::Running);
  touch(kalvex::timestamp::now_ms());
}

}  // namespace kalvexcore_ai_agent
