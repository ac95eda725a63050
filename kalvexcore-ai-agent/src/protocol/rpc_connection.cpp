#include "protocol/rpc_connection.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/log_targets.hpp"
#include "kalvexcore-common/os_random.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"

namespace kalvexcore_ai_agent::protocol::rpc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRpcTarget = kalvex::log::targets::kAcpRpc;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kOutgoingFrames = 1024;
constexpr std::int32_t kMethodNotFoundCode = -32601;

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Past the closing quote of the string starting at s[i] == '"'.
std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Past the value starting at s[i] (valid JSON assumed).
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r') {
    ++i;
  }
  return i;
}

bool key_equals(std::string_view quoted, std::string_view key) {
  const auto inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  auto decoded = kalvex::parse_json(quoted);
  return decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
}

std::optional<RpcError> read_error_object(const json& e) {
  if (!e.is_object()) return std::nullopt;
  const auto code = e.find("code");
  const auto message = e.find("message");
  if (code == e.end() || !code->is_number_integer() || message == e.end() || !message->is_string()) {
    return std::nullopt;
  }
  RpcError err;
  const auto wide = code->get<std::int64_t>();
  err.code = static_cast<std::int32_t>(std::clamp<std::int64_t>(wide, INT32_MIN, INT32_MAX));
  err.message = message->get<std::string>();
  if (const auto data = e.find("data"); data != e.end()) err.data = *data;
  return err;
}

std::string response_frame(std::string_view raw_id, const HandlerOutcome& outcome) {
  std::string frame = R"({"jsonrpc":"2.0","id":)";
  frame += raw_id;
  if (outcome) {
    frame += R"(,"result":)";
    frame += *outcome;
  } else {
    const auto& e = outcome.error();
    json err = json::object();
    err["code"] = e.code;
    err["message"] = e.message;
    if (e.data) err["data"] = *e.data;
    frame += R"(,"error":)";
    frame += kalvex::dump_json(err);
  }
  frame += "}\n";
  return frame;
}

}  // namespace

std::string uuid_v4() {
  // The kernel's source does not fail once the system has booted; a failure
  // is retried rather than giving a request a predictable id.
  for (;;) {
    if (auto id = ::kalvex::uuid_v4()) return std::move(*id);
  }
}

std::optional<std::string_view> top_level_member_text(std::string_view s, std::string_view key) {
  std::size_t i = skip_ws(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skip_ws(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    const std::size_t key_end = skip_string(s, i);
    const auto quoted = s.substr(i, key_end - i);
    i = skip_ws(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skip_ws(s, i + 1);
    const std::size_t value_end = skip_value(s, i);
    if (key_equals(quoted, key)) return s.substr(i, value_end - i);
    i = skip_ws(s, value_end);
    if (i < s.size() && s[i] == ',') i = skip_ws(s, i + 1);
  }
  return std::nullopt;
}

RpcError never_received(std::string_view id) {
  return RpcError{-32603, "Internal error",
                  json("response to `" + std::string(id) + "` never received: oneshot canceled")};
}

Outbound::Outbound(FrameChannel channel)
    : frames(std::move(channel.first)), frames_rx(std::move(channel.second)) {}

asio::awaitable<Outcome> Handle::request(std::string_view method, std::string params_text) const {
  const std::string id = uuid_v4();
  std::string frame = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":)";
  kalvex::record::write_string(method, frame);
  frame += R"(,"params":)";
  frame += params_text;
  frame += "}\n";

  auto [tx, rx] = kalvex::OneShot<Outcome>::make();
  {
    std::lock_guard lock(out_->mu);
    if (out_->closed) co_return std::unexpected(never_received(id));
    out_->pending.emplace(id, std::move(tx));
  }
  // Whatever ends this wait (answer, end of connection, the caller giving
  // up) leaves no pending entry behind.
  struct Forget {
    Outbound* out;
    const std::string* id;
    ~Forget() {
      std::lock_guard lock(out->mu);
      out->pending.erase(*id);
    }
  } forget{out_.get(), &id};

  auto sent = co_await out_->frames.async_send(std::move(frame));
  if (!sent) {
    if (sent.error().code == kalvex::ChannelErrc::cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::unexpected(never_received(id));
  }
  auto answer = co_await rx.async_recv();
  if (answer) co_return std::move(*answer);
  if (answer.error().code == kalvex::ChannelErrc::cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::unexpected(never_received(id));
}

bool Handle::notify(std::string_view method, const std::string& params_text) const {
  std::string frame = R"({"jsonrpc":"2.0","method":)";
  kalvex::record::write_string(method, frame);
  frame += R"(,"params":)";
  frame += params_text;
  frame += "}\n";
  {
    std::lock_guard lock(out_->mu);
    if (out_->closed) return false;
  }
  return out_->frames.try_send(std::move(frame)).has_value();
}

Connection::Connection(asio::any_io_executor ex, Pipe input_to_agent, Pipe output_of_agent, std::size_t max_frame_bytes)
    : ex_(ex),
      to_agent_(std::move(input_to_agent)),
      from_agent_(std::move(output_of_agent)),
      max_frame_bytes_(max_frame_bytes),
      out_(std::make_shared<Outbound>(kalvex::Mpsc<std::string>::make(kOutgoingFrames))),
      wake_(ex),
      input_end_(ex) {}

void Connection::on_notification(std::string method, NotificationHandler handler) {
  notification_handlers_.insert_or_assign(std::move(method), std::move(handler));
}

void Connection::on_request(std::string method, RequestHandler handler) {
  request_handlers_.insert_or_assign(std::move(method), std::move(handler));
}

asio::awaitable<std::expected<void, std::string>> Connection::run(asio::awaitable<void> main) {
  using namespace asio::experimental::awaitable_operators;
  co_await kalvex::serialized(std::move(main) || (reader() && dispatcher()) || writer());

  std::unordered_map<std::string, kalvex::OneShotSender<Outcome>> abandoned;
  {
    std::lock_guard lock(out_->mu);
    out_->closed = true;
    abandoned.swap(out_->pending);
  }
  abandoned.clear();  // each waiting caller now learns the answer never comes
  out_->frames.close();
  boost::system::error_code ignored;
  to_agent_.close(ignored);
  from_agent_.close(ignored);
  inbound_.clear();
  if (transport_error_) co_return std::unexpected(*transport_error_);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> Connection::reader() {
  std::string buf;
  std::size_t scanned = 0;  // bytes of buf already searched for a line end
  while (true) {
    const std::size_t old = buf.size();
    buf.resize(old + kReadChunk);
    boost::system::error_code ec;
    const std::size_t n = co_await from_agent_.async_read_some(asio::buffer(buf.data() + old, kReadChunk),
                                                               asio::redirect_error(asio::use_awaitable, ec));
    buf.resize(old + n);
    std::size_t start = 0;
    // Frames end at "\n" only; U+2028 and U+2029 inside a frame are text.
    while (const void* hit = std::memchr(buf.data() + scanned, '\n', buf.size() - scanned)) {
      const std::size_t nl = static_cast<const char*>(hit) - buf.data();
      handle_line(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
      scanned = start;
    }
    if (start > 0) {
      buf.erase(0, start);
      scanned -= start;
    }
    scanned = buf.size();
    if (buf.size() > max_frame_bytes_) {
      transport_error_ = "agent frame exceeds " + std::to_string(max_frame_bytes_) + " bytes";
      break;
    }
    if (ec == asio::error::eof) {
      if (!buf.empty()) handle_line(buf);  // a last frame without its line end
      break;
    }
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      transport_error_ = ec.message();
      break;
    }
  }
  end_input();
}

void Connection::end_input() {
  input_ended_ = true;
  input_end_.cancel();
  wake_.cancel();
}

void Connection::handle_line(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return;
  auto parsed = kalvex::parse_json(line);
  if (!parsed || !parsed->is_object()) {
    kalvex::log::warn(kRpcTarget, "Ignoring agent output that is not a JSON-RPC message",
                      {{"payload_bytes", line.size()},
                       {"error", parsed ? std::string("not an object") : parsed.error().to_string()}});
    return;
  }
  json& msg = *parsed;
  const auto method = msg.find("method");
  if (method != msg.end() && method->is_string()) {
    Incoming in;
    in.method = method->get<std::string>();
    if (const auto params = msg.find("params"); params != msg.end()) in.params = std::move(*params);
    if (msg.contains("id")) in.raw_id = std::string(top_level_member_text(line, "id").value_or("null"));
    inbound_.emplace_back(std::move(in));
    wake_.cancel();
    return;
  }
  const auto id = msg.find("id");
  if (id == msg.end() || !id->is_string()) {
    kalvex::log::warn(kRpcTarget, "Ignoring agent message without a method or a known id",
                      {{"payload_bytes", line.size()}});
    return;
  }
  Response r{id->get<std::string>(), Outcome{}};
  if (const auto err = msg.find("error"); err != msg.end()) {
    auto e = read_error_object(*err);
    r.outcome = std::unexpected(e ? std::move(*e) : RpcError{-32603, "Internal error", *err});
  } else if (const auto result = msg.find("result"); result != msg.end()) {
    r.outcome = std::move(*result);
  } else {
    r.outcome = json();
  }
  route_response(std::move(r));
}

void Connection::route_response(Response r) {
  // In order behind agent messages still being handled, unless the handler
  // is stuck waiting outside the connection.
  if (blocked_ || (inbound_.empty() && !busy_)) return deliver(std::move(r));
  inbound_.emplace_back(std::move(r));
  ++queued_responses_;
  wake_.cancel();
}

void Connection::deliver(Response r) {
  std::optional<kalvex::OneShotSender<Outcome>> tx;
  {
    std::lock_guard lock(out_->mu);
    const auto it = out_->pending.find(r.id);
    if (it != out_->pending.end()) {
      tx.emplace(std::move(it->second));
      out_->pending.erase(it);
    }
  }
  if (!tx) {
    kalvex::log::warn(kRpcTarget, "Ignoring an answer to no outstanding request", {{"id", r.id}});
    return;
  }
  tx->send(std::move(r.outcome));
}

void Connection::enter_blocked() {
  blocked_ = true;
  if (queued_responses_ == 0) return;
  queued_responses_ = 0;
  for (auto it = inbound_.begin(); it != inbound_.end();) {
    if (auto* r = std::get_if<Response>(&*it)) {
      deliver(std::move(*r));
      it = inbound_.erase(it);
    } else {
      ++it;
    }
  }
}

asio::awaitable<void> Connection::wait_input_end() {
  if (input_ended_) co_return;
  input_end_.expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await input_end_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!input_ended_) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> Connection::dispatcher() {
  while (true) {
    if (inbound_.empty()) {
      if (input_ended_) co_return;
      wake_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A wake-up is a cancelled wait too; so is the end of the connection.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      continue;
    }
    Item item = std::move(inbound_.front());
    inbound_.pop_front();
    if (auto* r = std::get_if<Response>(&item)) {
      --queued_responses_;
      deliver(std::move(*r));
      continue;
    }
    busy_ = true;
    co_await dispatch(std::move(std::get<Incoming>(item)));
    busy_ = false;
  }
}

asio::awaitable<void> Connection::dispatch(Incoming in) {
  if (in.raw_id) {
    const auto it = request_handlers_.find(in.method);
    HandlerOutcome outcome;
    if (it == request_handlers_.end()) {
      outcome = std::unexpected(RpcError{kMethodNotFoundCode, "Method not found", json(in.method)});
    } else {
      outcome = co_await it->second(std::move(in.params));
    }
    send_frame(response_frame(*in.raw_id, outcome));
    co_return;
  }
  const auto it = notification_handlers_.find(in.method);
  if (it == notification_handlers_.end()) {
    kalvex::log::debug(kRpcTarget, "Ignoring agent notification without a handler", {{"method", in.method}});
    co_return;
  }
  co_await it->second(std::move(in.params));
}

void Connection::send_frame(std::string frame) {
  // A failure to answer the agent is not ours to report to a caller, but a
  // lost answer (a permission decision) leaves the agent waiting: say so.
  if (!out_->frames.try_send(std::move(frame)).has_value()) {
    kalvex::log::warn(kRpcTarget, "Dropped a message to the agent: the connection is closed or its queue is full");
  }
}

asio::awaitable<void> Connection::writer() {
  auto rx = std::move(*out_->frames_rx);
  out_->frames_rx.reset();
  bool failed = false;
  while (true) {
    auto frame = co_await rx.async_recv();
    if (!frame) {
      if (frame.error().code == kalvex::ChannelErrc::cancelled) throw boost::system::system_error(asio::error::operation_aborted);
      // Closed: the agent's input was closed on purpose (it reads end of
      // file once the queued frames are written), or the connection ends.
      // Stay until cancelled.
      boost::system::error_code ignored;
      to_agent_.close(ignored);
      asio::steady_timer forever(ex_, asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);
      co_return;
    }
    if (failed) continue;
    boost::system::error_code ec;
    co_await asio::async_write(to_agent_, asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      // The agent no longer reads: later requests fail at once; what it
      // still writes is read to its end.
      failed = true;
      if (!transport_error_) transport_error_ = ec.message();
      std::lock_guard lock(out_->mu);
      out_->closed = true;
    }
  }
}

}  // namespace kalvexcore_ai_agent::protocol::rpc
