// The SSE and streamable HTTP transports, on the shared asynchronous HTTP
// client (one libcurl driver for the process; dropping a response closes its
// connection).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "kalvex-mcp/transports.hpp"
#include "kalvexcore-auth/sso.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_mcp {

namespace asio = boost::asio;
namespace http = kalvexcore_runtime::http_client;

namespace {

// Limit of one JSON answer body; far above any tool list or tool result.
constexpr std::size_t kMaxAnswerBytes = 256u * 1024 * 1024;

std::string remove_cr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch != '\r') out += ch;
  }
  return out;
}

http::Request make_request(std::string method, std::string url, const HeaderList& headers) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = headers;
  return r;
}

}  // namespace

std::string status_text(int status) {
  if (status < 0 || status > 65535) return std::to_string(status);
  return kalvex::auth::status_line_text(static_cast<std::uint16_t>(status));
}

std::string StreamingUtf8::feed(std::string_view bytes) {
  carry_.append(bytes);
  // Keep back the start of a character whose remaining bytes have not come yet.
  std::size_t keep = 0;
  for (std::size_t back = 1; back <= 3 && back <= carry_.size(); ++back) {
    const auto b = static_cast<unsigned char>(carry_[carry_.size() - back]);
    if (b >= 0x80 && b < 0xC0) continue;  // continuation byte
    std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need > back) keep = back;
    break;
  }
  std::string ready = carry_.substr(0, carry_.size() - keep);
  carry_.erase(0, carry_.size() - keep);
  return kalvex::text::lossy_utf8(std::move(ready));
}

std::string StreamingUtf8::finish() {
  std::string rest = std::move(carry_);
  carry_.clear();
  return kalvex::text::lossy_utf8(std::move(rest));
}

SseEvent parse_sse_event(std::string_view block) {
  SseEvent ev;
  std::vector<std::string_view> data;
  std::size_t pos = 0;
  while (pos <= block.size()) {
    auto nl = block.find('\n', pos);
    std::string_view line = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) {
      ev.event = std::string(kalvex::text::trim(line.substr(6)));
    } else if (line.starts_with("data:")) {
      data.push_back(kalvex::text::trim(line.substr(5)));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) ev.data += '\n';
    ev.data += data[i];
  }
  return ev;
}

std::string extract_base_url(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto slash = url.find('/', scheme + 3);
  if (slash == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, slash));
}

std::optional<JsonRpcResponse> extract_jsonrpc_from_sse_buffer(std::string_view buffer, std::uint64_t want_id) {
  const std::string text = remove_cr(buffer);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find("\n\n", pos);
    std::string_view block = std::string_view(text).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    std::string data;
    std::size_t lpos = 0;
    while (lpos <= block.size()) {
      auto nl = block.find('\n', lpos);
      auto line = block.substr(lpos, nl == std::string_view::npos ? std::string_view::npos : nl - lpos);
      if (line.starts_with("data:")) {
        if (!data.empty()) data += '\n';
        data += kalvex::text::trim(line.substr(5));
      }
      if (nl == std::string_view::npos) break;
      lpos = nl + 1;
    }
    if (!data.empty()) {
      if (auto answer = read_response(data); answer && !answer->is_server_message() && answer->id == want_id) {
        return std::move(*answer);
      }
    }
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// SSE

struct SseTransport::State {
  http::AsyncHttpClient client;
  HeaderList headers;
  std::string message_url;
  std::mutex mu;
  std::map<std::uint64_t, kalvex::OneShotSender<JsonRpcResponse>> pending;
  bool stream_ended = false;
  // Dropping it (with the transport, or in `close`) ends the reader.
  std::optional<kalvex::OneShotSender<bool>> stop;

  // Hands an answer to the waiter of its id; nothing when none waits.
  void deliver(JsonRpcResponse answer) {
    std::optional<kalvex::OneShotSender<JsonRpcResponse>> waiter;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(*answer.id);
      if (it == pending.end()) return;
      waiter.emplace(std::move(it->second));
      pending.erase(it);
    }
    (void)waiter->send(std::move(answer));
  }

  // The stream is over: every waiter, now and later, gets no answer.
  void end_stream() {
    std::map<std::uint64_t, kalvex::OneShotSender<JsonRpcResponse>> dropped;
    std::lock_guard lock(mu);
    stream_ended = true;
    dropped.swap(pending);
  }
};

namespace {

// Cuts complete event blocks ("\n\n"-terminated, carriage returns removed
// before) out of `buffer`.
std::vector<SseEvent> take_events(std::string& buffer) {
  std::vector<SseEvent> events;
  for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
    events.push_back(parse_sse_event(std::string_view(buffer).substr(0, end)));
    buffer.erase(0, end + 2);
  }
  return events;
}

asio::awaitable<void> sse_reader(std::shared_ptr<SseTransport::State> st, http::Response response,
                                 kalvex::OneShotReceiver<bool> stop, std::string buffer, StreamingUtf8 decoder) {
  using namespace asio::experimental::awaitable_operators;
  // The transport holds only a weak share of the reader's state: what keeps
  // the waiters' map alive is `st`, dropped when the reader ends.
  for (;;) {
    auto next = co_await kalvex::serialized(response.next_chunk() || stop.async_recv());
    if (next.index() == 1) break;  // transport gone or closed
    auto& chunk = std::get<0>(next);
    if (!chunk || !*chunk) break;  // read error or end of body
    buffer += remove_cr(decoder.feed(**chunk));
    for (auto& ev : take_events(buffer)) {
      if (!ev.event.empty() && ev.event != "message") continue;
      auto answer = read_response(ev.data);
      if (!answer || !answer->id || answer->is_server_message()) continue;
      st->deliver(std::move(*answer));
    }
  }
  st->end_stream();
}

}  // namespace

SseTransport::SseTransport(std::shared_ptr<State> st) : st_(std::move(st)) {}

SseTransport::~SseTransport() {
  std::lock_guard lock(st_->mu);
  st_->stop.reset();
}

const std::string& SseTransport::message_url() const { return st_->message_url; }

asio::awaitable<McpResult<std::shared_ptr<SseTransport>>> SseTransport::connect(std::string url, HeaderList headers) {
  auto st = std::make_shared<State>();
  st->headers = std::move(headers);
  auto get = make_request("GET", url, st->headers);
  get.headers.emplace_back("Accept", "text/event-stream");
  auto sent = co_await st->client.send(std::move(get));
  if (!sent) co_return std::unexpected(McpError::transport("SSE connection failed: " + sent.error().text));
  http::Response response = std::move(*sent);
  if (response.status() < 200 || response.status() > 299) {
    co_return std::unexpected(McpError::transport("SSE connection returned status: " + status_text(response.status())));
  }
  const std::string base = extract_base_url(url);
  std::string buffer;
  StreamingUtf8 decoder;
  std::optional<std::string> endpoint;
  while (!endpoint) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(McpError::transport("SSE read error: " + chunk.error().text));
    if (!*chunk) co_return std::unexpected(McpError::transport("No endpoint event received from SSE"));
    buffer += remove_cr(decoder.feed(**chunk));
    for (auto& ev : take_events(buffer)) {
      if (ev.event != "endpoint") continue;
      endpoint = ev.data.size() >= 4 && ev.data.starts_with("http") ? ev.data : base + ev.data;
      break;
    }
  }
  st->message_url = std::move(*endpoint);
  auto [stop_tx, stop_rx] = kalvex::OneShot<bool>::make();
  st->stop.emplace(std::move(stop_tx));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, sse_reader(st, std::move(response), std::move(stop_rx), std::move(buffer), std::move(decoder)),
                 asio::detached);
  co_return std::shared_ptr<SseTransport>(new SseTransport(std::move(st)));
}

asio::awaitable<McpResult<JsonRpcResponse>> SseTransport::request(JsonRpcRequest message) {
  if (!message.id) co_return std::unexpected(McpError::transport("Request must have an id"));
  const std::uint64_t id = *message.id;
  auto [tx, rx] = kalvex::OneShot<JsonRpcResponse>::make();
  {
    std::optional<kalvex::OneShotSender<JsonRpcResponse>> replaced;
    std::lock_guard lock(st_->mu);
    if (!st_->stream_ended) {
      if (auto it = st_->pending.find(id); it != st_->pending.end()) replaced.emplace(std::move(it->second));
      st_->pending.insert_or_assign(id, std::move(tx));
    } else {
      replaced.emplace(std::move(tx));  // no answer can come any more
    }
  }
  auto forget = [st = st_, id] {
    std::optional<kalvex::OneShotSender<JsonRpcResponse>> dropped;
    std::lock_guard lock(st->mu);
    if (auto it = st->pending.find(id); it != st->pending.end()) {
      dropped.emplace(std::move(it->second));
      st->pending.erase(it);
    }
  };
  {
    auto post = make_request("POST", st_->message_url, st_->headers);
    post.headers.emplace_back("Content-Type", "application/json");
    post.body = message.to_text();
    // The POST's body is never read: answers come on the stream.
    auto sent = co_await st_->client.send(std::move(post));
    if (!sent) {
      forget();
      co_return std::unexpected(McpError::transport("POST request failed: " + sent.error().text));
    }
    if (sent->status() < 200 || sent->status() > 299) {
      forget();
      co_return std::unexpected(McpError::transport("POST returned status: " + status_text(sent->status())));
    }
  }
  auto answer = co_await rx.async_recv();
  if (!answer) co_return std::unexpected(McpError::transport("Response channel closed unexpectedly"));
  co_return error_answer_to_error(std::move(*answer));
}

asio::awaitable<McpResult<void>> SseTransport::notify(JsonRpcRequest message) {
  auto post = make_request("POST", st_->message_url, st_->headers);
  post.headers.emplace_back("Content-Type", "application/json");
  post.body = message.to_text();
  auto sent = co_await st_->client.send(std::move(post));
  if (!sent) co_return std::unexpected(McpError::transport("Notification POST failed: " + sent.error().text));
  co_return McpResult<void>{};
}

asio::awaitable<McpResult<void>> SseTransport::close() {
  {
    std::lock_guard lock(st_->mu);
    st_->stop.reset();
  }
  co_return McpResult<void>{};
}

// ---------------------------------------------------------------------------
// Streamable HTTP

struct StreamableHttpTransport::State {
  http::AsyncHttpClient client;
  std::string url;
  HeaderList headers;
  mutable std::mutex mu;
  std::optional<std::string> session_id;
};

StreamableHttpTransport::StreamableHttpTransport(std::string url, HeaderList headers)
    : st_(std::make_shared<State>()) {
  st_->url = std::move(url);
  st_->headers = std::move(headers);
}

StreamableHttpTransport::~StreamableHttpTransport() = default;

std::optional<std::string> StreamableHttpTransport::session_id() const {
  std::lock_guard lock(st_->mu);
  return st_->session_id;
}

namespace {

http::Request build_post(const StreamableHttpTransport::State& st, std::string body) {
  auto post = make_request("POST", st.url, st.headers);
  post.headers.emplace_back("Content-Type", "application/json");
  post.headers.emplace_back("Accept", "application/json, text/event-stream");
  {
    std::lock_guard lock(st.mu);
    if (st.session_id) post.headers.emplace_back("Mcp-Session-Id", *st.session_id);
  }
  post.body = std::move(body);
  return post;
}

bool is_visible_header_text(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

asio::awaitable<McpResult<JsonRpcResponse>> StreamableHttpTransport::request(JsonRpcRequest message) {
  const std::uint64_t id = message.id.value_or(0);
  auto sent = co_await st_->client.send(build_post(*st_, message.to_text()));
  if (!sent) co_return std::unexpected(McpError::transport("HTTP request failed: " + sent.error().text));
  http::Response response = std::move(*sent);
  if (response.status() < 200 || response.status() > 299) {
    co_return std::unexpected(McpError::transport("HTTP request returned status: " + status_text(response.status())));
  }
  if (auto sid = response.header("mcp-session-id"); sid && is_visible_header_text(*sid)) {
    std::lock_guard lock(st_->mu);
    st_->session_id = std::string(*sid);
  }
  const auto content_type = response.header("content-type");
  const bool stream = content_type && content_type->find("text/event-stream") != std::string_view::npos;
  if (!stream) {
    auto body = co_await response.read_to_end(kMaxAnswerBytes);
    if (!body) co_return std::unexpected(McpError::transport("Read response body failed: " + body.error().text));
    std::string text = kalvex::text::lossy_utf8(std::move(*body));
    auto answer = read_response(text);
    if (!answer) {
      co_return std::unexpected(
          McpError::transport("Parse JSON response failed: " + answer.error() + " \xE2\x80\x94 raw: " + text));
    }
    co_return error_answer_to_error(std::move(*answer));
  }
  std::string buffer;
  StreamingUtf8 decoder;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(McpError::transport("SSE read error: " + chunk.error().text));
    if (!*chunk) {
      buffer += decoder.finish();
      if (auto answer = extract_jsonrpc_from_sse_buffer(buffer, id)) co_return error_answer_to_error(std::move(*answer));
      co_return std::unexpected(McpError::transport("SSE stream ended without JSON-RPC response"));
    }
    buffer += decoder.feed(**chunk);
    if (auto answer = extract_jsonrpc_from_sse_buffer(buffer, id)) co_return error_answer_to_error(std::move(*answer));
  }
}

asio::awaitable<McpResult<void>> StreamableHttpTransport::notify(JsonRpcRequest message) {
  auto sent = co_await st_->client.send(build_post(*st_, message.to_text()));
  if (!sent) co_return std::unexpected(McpError::transport("Notification request failed: " + sent.error().text));
  co_return McpResult<void>{};
}

asio::awaitable<McpResult<void>> StreamableHttpTransport::close() { co_return McpResult<void>{}; }

}  // namespace kalvex_mcp
