#pragma once
// Test doubles of the channel tests: a plugin that records what the core
// sends it, a broadcaster that keeps what is published, and an agent side
// whose event stream the test drives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kalvexcore-channel/manager.hpp"
#include "kalvexcore-channel/road.hpp"
#include "kalvexcore-common/broadcast.hpp"

namespace kalvex::channel::testing {

struct SentItem {
  std::string op;  // "send" or "edit"
  std::string chat_id;
  std::string message_id;  // edits only
  UnifiedOutgoingMessage message;
};

// What every plugin of one test's factory shares.
struct PluginLog {
  std::mutex mu;
  std::vector<SentItem> items;
  std::vector<std::string> events;  // "initialize telegram", "start telegram", "stop telegram"
  std::atomic<int> live{0};         // initialised and not yet stopped
  bool fail_initialize = false;
  bool fail_start = false;
  // Sends and edits of a text that holds this are refused (the platform
  // refusing markup).
  std::string refuse_text_with;
  int fail_sends = 0;  // the next sends fail as a lost connection would
  std::optional<std::chrono::seconds> fail_retry_after;  // the wait those failures ask for
  std::vector<std::chrono::steady_clock::time_point> send_attempts;
  int next_id = 0;
  // Awaited by `initialize` first (a platform slow to answer).
  std::function<boost::asio::awaitable<void>(PluginType)> on_initialize;
  // Awaited by each send first, with its chat (a platform slow to take it).
  std::function<boost::asio::awaitable<void>(const std::string&)> before_send;
  std::vector<std::pair<PluginType, PluginCallbacks>> given;  // what each initialize got

  std::vector<SentItem> snapshot() {
    std::lock_guard lock(mu);
    return items;
  }
  std::vector<std::string> event_list() {
    std::lock_guard lock(mu);
    return events;
  }
};

class RecordingPlugin final : public ChannelPlugin {
 public:
  RecordingPlugin(PluginType type, std::shared_ptr<PluginLog> log) : type_(type), log_(std::move(log)) {}

  boost::asio::awaitable<ChannelResult<>> initialize(PluginConfig config, PluginCallbacks callbacks) override {
    config_ = std::move(config);
    {
      std::lock_guard lock(log_->mu);
      log_->given.emplace_back(type_, callbacks);
    }
    callbacks_ = std::move(callbacks);
    if (log_->on_initialize) co_await log_->on_initialize(type_);
    note("initialize");
    ++log_->live;
    initialized_ = true;
    if (log_->fail_initialize) {
      status_ = PluginStatus::Error;
      co_return std::unexpected(ChannelError(ChannelError::Kind::InvalidConfig, "token refused"));
    }
    status_ = PluginStatus::Ready;
    co_return ChannelResult<>{};
  }
  boost::asio::awaitable<ChannelResult<>> start() override {
    note("start");
    if (log_->fail_start) {
      status_ = PluginStatus::Error;
      co_return std::unexpected(ChannelError(ChannelError::Kind::ConnectionFailed, "no route"));
    }
    status_ = PluginStatus::Running;
    co_return ChannelResult<>{};
  }
  boost::asio::awaitable<ChannelResult<>> stop() override {
    note("stop");
    if (initialized_) --log_->live;
    initialized_ = false;
    status_ = PluginStatus::Stopped;
    co_return ChannelResult<>{};
  }
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override {
    if (log_->before_send) co_await log_->before_send(chat_id);
    std::lock_guard lock(log_->mu);
    log_->send_attempts.push_back(std::chrono::steady_clock::now());
    if (log_->fail_sends > 0) {
      --log_->fail_sends;
      ChannelError failed(ChannelError::Kind::ConnectionFailed, "connection reset");
      if (log_->fail_retry_after) failed = std::move(failed).with_retry_after(*log_->fail_retry_after);
      co_return std::unexpected(std::move(failed));
    }
    if (refused(message)) return_refusal_ = true;
    if (return_refusal_) {
      return_refusal_ = false;
      co_return std::unexpected(ChannelError(ChannelError::Kind::PlatformApi, "can't parse entities"));
    }
    const std::string id = "m" + std::to_string(++log_->next_id);
    log_->items.push_back({"send", std::move(chat_id), id, std::move(message)});
    co_return id;
  }
  boost::asio::awaitable<ChannelResult<>> edit_message(std::string chat_id, std::string message_id,
                                                       UnifiedOutgoingMessage message) override {
    std::lock_guard lock(log_->mu);
    if (refused(message)) co_return std::unexpected(ChannelError(ChannelError::Kind::PlatformApi, "can't parse"));
    log_->items.push_back({"edit", std::move(chat_id), std::move(message_id), std::move(message)});
    co_return ChannelResult<>{};
  }
  std::optional<BotInfo> bot_info() const override { return BotInfo{"b1", "Bot", std::string("the_bot")}; }
  PluginType plugin_type() const override { return type_; }
  PluginStatus status() const override { return status_.load(); }
  std::optional<std::string> last_error() const override { return std::nullopt; }

  const PluginCallbacks& callbacks() const { return *callbacks_; }

 private:
  bool refused(const UnifiedOutgoingMessage& m) const {
    return !log_->refuse_text_with.empty() && m.parse_mode && m.text &&
           m.text->find(log_->refuse_text_with) != std::string::npos;
  }
  void note(std::string_view what) {
    std::lock_guard lock(log_->mu);
    log_->events.push_back(std::string(what) + " " + std::string(to_string(type_)));
  }

  PluginType type_;
  std::shared_ptr<PluginLog> log_;
  std::optional<PluginConfig> config_;
  std::optional<PluginCallbacks> callbacks_;
  std::atomic<PluginStatus> status_{PluginStatus::Created};
  bool initialized_ = false;
  bool return_refusal_ = false;
};

inline PluginFactory recording_factory(std::shared_ptr<PluginLog> log) {
  return [log](PluginType type) -> std::unique_ptr<ChannelPlugin> {
    if (type == PluginType::Slack || type == PluginType::Discord) return nullptr;
    return std::make_unique<RecordingPlugin>(type, log);
  };
}

class RecordingBroadcaster final : public realtime::EventBroadcaster {
 public:
  void broadcast(realtime::WebSocketMessage message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
  }
  std::vector<realtime::WebSocketMessage> named(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<realtime::WebSocketMessage> out;
    for (const auto& m : messages_)
      if (m.name == name) out.push_back(m);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<realtime::WebSocketMessage> messages_;
};

// The agent side: every hand-over subscribes to one broadcast the test feeds.
class ScriptedAgent final : public AgentDispatch {
 public:
  ScriptedAgent() : events_(std::make_shared<Broadcast<kalvexcore_ai_agent::protocol::AgentStreamEvent>>(256)) {}

  boost::asio::awaitable<ChannelResult<SendResult>> send_to_agent(db::AssistantSessionRow session, std::string text,
                                                                  PluginType, std::string once_key,
                                                                  HandOver hand_over, BeforeTurn before_turn) override {
    std::unique_lock lock(mu_);
    texts.push_back(text);
    once_keys.push_back(once_key);
    hand_overs.push_back(hand_over);
    const bool resume = hand_over != HandOver::first;
    if (fail_with) co_return std::unexpected(*fail_with);
    SendResult out;
    out.conversation_id = session.conversation_id ? *session.conversation_id : "conv-" + std::to_string(++created);
    if (before && resume) {
      out.sent_before = true;
      out.before = *before;
      out.answer = stored_answer;
      co_return out;
    }
    out.message_id = "m-" + std::to_string(texts.size());
    out.subscription = events_->subscribe();
    lock.unlock();
    // Where the real turn marks it: right before its prompt would leave.
    if (before_turn) marks.push_back(co_await before_turn(out.conversation_id, out.message_id));
    co_return out;
  }

  Broadcast<kalvexcore_ai_agent::protocol::AgentStreamEvent>& events() { return *events_; }

  std::mutex mu_;
  std::vector<std::string> texts;
  std::vector<std::string> once_keys;
  int created = 0;
  std::optional<ChannelError> fail_with;
  std::vector<HandOver> hand_overs;
  std::vector<bool> marks;  // what each turn's mark before its prompt gave
  // What a resumed hand-over finds in the conversation (none: nothing, the
  // turn starts).
  std::optional<SendResult::Before> before;
  std::string stored_answer;

 private:
  std::shared_ptr<Broadcast<kalvexcore_ai_agent::protocol::AgentStreamEvent>> events_;
};

namespace events {
using kalvexcore_ai_agent::protocol::AgentStreamEvent;
using K = kalvexcore_ai_agent::protocol::AgentStreamEventKind;
inline AgentStreamEvent content(std::string text) {
  return AgentStreamEvent::make<K::Content>(kalvexcore_ai_agent::protocol::TextEventData{std::move(text)});
}
inline AgentStreamEvent tool(std::string name) {
  kalvexcore_ai_agent::protocol::ToolCallEventData d;
  d.call_id = "c1";
  d.name = std::move(name);
  return AgentStreamEvent::make<K::ToolCall>(std::move(d));
}
inline AgentStreamEvent finish() { return AgentStreamEvent::make<K::Finish>(kalvexcore_ai_agent::protocol::FinishEventData{}); }
inline AgentStreamEvent error(std::string message) {
  api::AgentStreamErrorData d;
  d.message = std::move(message);
  return AgentStreamEvent::make<K::Error>(std::move(d));
}
}  // namespace events

}  // namespace kalvex::channel::testing
