#pragma once
// Newline-delimited JSON-RPC 2.0 over an agent's standard streams, in the
// client role: the transport under AcpProtocol.
//
// One reader takes frames off the agent's output and never waits for
// anything but input. Answers to our own requests are handed to their
// callers by it; requests and notifications from the agent go to one
// dispatcher, which runs their handlers one at a time in arrival order. An
// answer does not overtake an agent message whose handler is still working
// (so a turn's last updates are out before its answer), except while a
// handler waits on something outside the connection (room in a full queue,
// a user's decision): then answers go through at once, so that a stuck
// handler never holds back the replies our own callers wait for.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "kalvexcore-ai-agent/protocol/error.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/serialized.hpp"

namespace kalvexcore_ai_agent::protocol::rpc {

using kalvex::json;
using Pipe = boost::asio::posix::stream_descriptor;
// An answer: the result value, or the error object.
using Outcome = std::expected<json, RpcError>;
// What a request handler answers: the result as JSON text, or an error.
using HandlerOutcome = std::expected<std::string, RpcError>;

// A fresh random (version 4) UUID in lowercase hyphenated form.
std::string uuid_v4();

// The exact text of a top-level member's value in a JSON object text, so
// that an id is echoed byte for byte. The text must be valid JSON.
std::optional<std::string_view> top_level_member_text(std::string_view object_text, std::string_view key);

// The outcome of a request whose connection ended before the answer.
RpcError never_received(std::string_view id);

// State shared by the connection and every handle.
struct Outbound {
  using FrameChannel = std::pair<kalvex::MpscSender<std::string>, kalvex::MpscReceiver<std::string>>;
  explicit Outbound(FrameChannel channel);
  std::mutex mu;
  bool closed = false;  // no more frames are written
  bool input_closed = false;  // the agent's input is closed after the queued frames
  std::unordered_map<std::string, kalvex::OneShotSender<Outcome>> pending;
  kalvex::MpscSender<std::string> frames;
  std::optional<kalvex::MpscReceiver<std::string>> frames_rx;  // taken by the writer
};

// The cloneable outgoing side of a connection.
class Handle {
 public:
  explicit Handle(std::shared_ptr<Outbound> out) : out_(std::move(out)) {}
  // Sends a request with a fresh id and waits (without a limit) for its
  // answer or for the end of the connection.
  boost::asio::awaitable<Outcome> request(std::string_view method, std::string params_text) const;
  // Queues a notification; false when it could not be queued.
  bool notify(std::string_view method, const std::string& params_text) const;
  const std::shared_ptr<Outbound>& outbound() const { return out_; }

 private:
  std::shared_ptr<Outbound> out_;
};

class Connection {
 public:
  using NotificationHandler = std::function<boost::asio::awaitable<void>(json params)>;
  using RequestHandler = std::function<boost::asio::awaitable<HandlerOutcome>(json params)>;

  // `ex` should be a strand: the reader, the dispatcher, the writer and the
  // handlers all run on it.
  Connection(boost::asio::any_io_executor ex, Pipe input_to_agent, Pipe output_of_agent, std::size_t max_frame_bytes);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void on_notification(std::string method, NotificationHandler handler);
  void on_request(std::string method, RequestHandler handler);
  Handle handle() const { return Handle(out_); }

  // Runs until `main` returns or the transport ends by itself; then every
  // pending request learns that its answer will never come. The error is
  // the display text of a transport failure.
  boost::asio::awaitable<std::expected<void, std::string>> run(boost::asio::awaitable<void> main);

  // For handlers: waits for `op` while answers pass freely; none when the
  // agent's output ended during the wait (the wait is then abandoned).
  template <class T>
  boost::asio::awaitable<std::optional<T>> while_blocked(boost::asio::awaitable<T> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    enter_blocked();
    std::optional<T> result;
    if (!input_ended_) {
      auto r = co_await kalvex::serialized(std::move(op) || wait_input_end());
      if (r.index() == 0) result.emplace(std::move(std::get<0>(r)));
    }
    blocked_ = false;
    co_return result;
  }

 private:
  struct Response {
    std::string id;
    Outcome outcome;
  };
  struct Incoming {
    std::string method;
    json params;
    std::optional<std::string> raw_id;  // requests only
  };
  using Item = std::variant<Response, Incoming>;

  boost::asio::awaitable<void> reader();
  boost::asio::awaitable<void> dispatcher();
  boost::asio::awaitable<void> writer();
  boost::asio::awaitable<void> wait_input_end();
  boost::asio::awaitable<void> dispatch(Incoming in);

  void handle_line(std::string_view line);
  void route_response(Response r);
  void deliver(Response r);
  void enter_blocked();
  void end_input();
  void send_frame(std::string frame);

  boost::asio::any_io_executor ex_;
  Pipe to_agent_;
  Pipe from_agent_;
  std::size_t max_frame_bytes_;
  std::shared_ptr<Outbound> out_;
  std::map<std::string, NotificationHandler, std::less<>> notification_handlers_;
  std::map<std::string, RequestHandler, std::less<>> request_handlers_;

  // Strand-only state.
  std::deque<Item> inbound_;
  std::size_t queued_responses_ = 0;  // answers waiting in inbound_
  bool busy_ = false;
  bool blocked_ = false;
  bool input_ended_ = false;
  std::optional<std::string> transport_error_;
  boost::asio::steady_timer wake_;
  boost::asio::steady_timer input_end_;
};

}  // namespace kalvexcore_ai_agent::protocol::rpc
