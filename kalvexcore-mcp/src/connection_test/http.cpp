// The connection test over streamable HTTP and over SSE.
#include <curl/curl.h>

#include <boost/asio/use_awaitable.hpp>

#include "kalvex-mcp/transports.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-mcp/connection_test/service.hpp"

namespace kalvexcore_mcp {

namespace asio = boost::asio;
namespace http_client = kalvexcore_runtime::http_client;
namespace protocol = connection_test::protocol;
using kalvex::json;
using Code = kalvex::api::McpConnectionTestErrorCode;
using TestResult = McpConnectionTestService::TestResult;
using HeaderMap = std::map<std::string, std::string>;

namespace {

constexpr std::size_t kBodyLimit = 16u * 1024 * 1024;
// Servers move behind trailing-slash and gateway redirects; each request of a
// test follows up to this many.
constexpr long kMaxRedirects = 10;

bool printable(std::string_view v) {
  for (const unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const unsigned char c : name) {
    const bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (const unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

http_client::Request make_request(std::string method, std::string url, http_client::HeaderList headers, std::string body) {
  http_client::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.max_redirects = kMaxRedirects;
  return r;
}

http_client::HeaderList header_list(const HeaderMap& headers) {
  http_client::HeaderList out;
  for (const auto& [k, v] : headers) out.emplace_back(k, v);
  return out;
}

json transport_details(std::string_view transport) { return json{{"transport", transport}}; }
json stage_details(std::string_view stage) { return json{{"stage", stage}, {"transport", "sse"}}; }

TestResult http_status_failure(int status) {
  return protocol::failure(Code::HttpError, "HTTP " + kalvex_mcp::status_text(status) + " from server",
                           json{{"status", status}});
}

// The answer of an event-stream body: the first data line that reads as an
// answer with an id.
std::expected<protocol::JsonRpcResponse, std::string> extract_jsonrpc_from_sse(std::string_view text) {
  for (const auto line : split_output_lines(text)) {
    if (line.size() < 5 || !line.starts_with("data:")) continue;
    std::string_view value = line.substr(5);
    if (value.starts_with(' ')) value.remove_prefix(1);
    auto answer = protocol::read_output_line(value);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (*answer) return std::move(**answer);
  }
  return std::unexpected(std::string("No JSON-RPC response found in SSE data"));
}

std::expected<protocol::JsonRpcResponse, std::string> parse_json_answer(std::string_view text) {
  auto value = kalvex::from_json_text<json>(text);
  if (!value) return std::unexpected("Invalid JSON-RPC response: " + value.error().to_string());
  auto answer = protocol::read_answer_value(*value);
  if (!answer) return std::unexpected(std::string("Invalid JSON-RPC response: not a JSON-RPC response with an id"));
  return std::move(*answer);
}

struct PostAnswer {
  protocol::JsonRpcResponse response;
  std::optional<std::string> session_id;
};

asio::awaitable<std::expected<PostAnswer, TestResult>> http_post_mcp(const http_client::AsyncHttpClient& client,
                                                                     const std::string& url, const HeaderMap& headers,
                                                                     std::string body) {
  auto request = make_request("POST", url, header_list(headers), std::move(body));
  auto response = co_await client.send(std::move(request));
  if (!response)
    co_return std::unexpected(protocol::failure(Code::ConnectionFailed, "Connection failed: " + response.error().text,
                                                transport_details("http")));
  const int status = response->status();
  if (status == 401) co_return std::unexpected(protocol::auth_result(response->header("www-authenticate")));
  if (status < 200 || status > 299) co_return std::unexpected(http_status_failure(status));
  PostAnswer out;
  if (auto sid = response->header("mcp-session-id"); sid && printable(*sid)) out.session_id = std::string(*sid);
  const auto type = response->header("content-type");
  const bool stream = type && printable(*type) && type->find("text/event-stream") != std::string_view::npos;
  auto text = co_await response->read_to_end(kBodyLimit);
  if (!text)
    co_return std::unexpected(protocol::failure(Code::ProtocolError, "Failed to read response: " + text.error().text,
                                                transport_details("http")));
  const std::string decoded = kalvex::text::lossy_utf8(std::move(*text));
  auto answer = stream ? extract_jsonrpc_from_sse(decoded) : parse_json_answer(decoded);
  if (!answer) co_return std::unexpected(protocol::failure(Code::ProtocolError, answer.error(), transport_details("http")));
  out.response = std::move(*answer);
  co_return out;
}

// ----- server-sent events

struct SseEvent {
  std::string event;
  std::string data;
};

// Cuts the first complete event block out of `buffer`.
std::optional<SseEvent> parse_next_sse_event(std::string& buffer) {
  const std::size_t end = buffer.find("\n\n");
  if (end == std::string::npos) return std::nullopt;
  const std::string block = buffer.substr(0, end + 2);
  buffer.erase(0, end + 2);
  SseEvent ev;
  std::vector<std::string_view> data;
  for (const auto line : split_output_lines(block)) {
    if (line.empty()) continue;
    if (line.size() >= 6 && line.starts_with("event:")) {
      ev.event = std::string(kalvex::text::trim(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      data.push_back(value);
    }
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) ev.data += '\n';
    ev.data += data[i];
  }
  return ev;
}

// The event stream of one SSE test, read as the test asks for events: what
// the server sends meanwhile waits in the client's own buffers, which pause
// the transfer rather than grow.
class EventStream {
 public:
  explicit EventStream(http_client::Response response) : response_(std::move(response)) {}

  // The next event; none once the stream has ended or failed.
  asio::awaitable<std::optional<SseEvent>> next() {
    for (;;) {
      if (auto ev = parse_next_sse_event(buffer_)) co_return ev;
      if (ended_) co_return std::nullopt;
      auto chunk = co_await response_.next_chunk();
      if (!chunk || !*chunk) {
        ended_ = true;
        continue;
      }
      // A character or a "\r\n" split between two chunks is joined first.
      std::string text = held_cr_ + decoder_.feed(**chunk);
      held_cr_.clear();
      if (!text.empty() && text.back() == '\r') {
        held_cr_ = "\r";
        text.pop_back();
      }
      for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
      buffer_ += text;
    }
  }

 private:
  http_client::Response response_;
  kalvex_mcp::StreamingUtf8 decoder_;
  std::string buffer_;
  std::string held_cr_;
  bool ended_ = false;
};

asio::awaitable<std::expected<protocol::JsonRpcResponse, std::string>> wait_for_jsonrpc_response(EventStream& stream) {
  for (;;) {
    auto ev = co_await stream.next();
    if (!ev) co_return std::unexpected(std::string("SSE stream closed before response"));
    if (ev->event != "message") continue;
    auto value = kalvex::from_json_text<json>(ev->data);
    if (!value) co_return std::unexpected("Invalid JSON-RPC in SSE: " + value.error().to_string());
    if (auto answer = protocol::read_answer_value(*value)) co_return std::move(*answer);
  }
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> part(CURLUPart which) const {
    char* out = nullptr;
    if (curl_url_get(h, which, &out, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

namespace connection_test {

HeaderMap build_http_headers(const std::map<std::string, std::string>& configured) {
  HeaderMap out;
  for (const auto& [name, value] : configured) {
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.insert_or_assign(std::move(lower), value);
  }
  return out;
}

std::expected<std::string, std::string> resolve_endpoint_url(std::string_view server_url, std::string_view endpoint) {
  UrlHandle url;
  const std::string base(server_url);
  if (auto rc = curl_url_set(url.h, CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected("Invalid base URL: " + std::string(curl_url_strerror(rc)));
  const auto origin = [](const UrlHandle& u) {
    return u.part(CURLUPART_SCHEME).value_or("") + "://" + u.part(CURLUPART_HOST).value_or("") + ":" +
           u.part(CURLUPART_PORT).value_or("");
  };
  const std::string server_origin = origin(url);
  const std::string text(endpoint);
  if (auto rc = curl_url_set(url.h, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected("Invalid endpoint URL: " + std::string(curl_url_strerror(rc)));
  auto resolved = url.part(CURLUPART_URL);
  if (!resolved) return std::unexpected(std::string("Invalid endpoint URL: cannot be written"));
  // The configured headers (often credentials) go only where the user sent them.
  if (origin(url) != server_origin) return std::unexpected("SSE endpoint is on another origin: " + *resolved);
  return *resolved;
}

}  // namespace connection_test

asio::awaitable<TestResult> McpConnectionTestService::test_http_inner(std::string url,
                                                                      std::map<std::string, std::string> headers) const {
  HeaderMap map = connection_test::build_http_headers(headers);
  map.insert_or_assign("content-type", "application/json");
  map.insert_or_assign("accept", "application/json, text/event-stream");
  auto init = co_await http_post_mcp(client_, url, map, protocol::initialize_request());
  if (!init) co_return std::move(init.error());
  if (init->response.error) co_return protocol::rpc_error_result("initialize", *init->response.error);
  if (init->session_id) map.insert_or_assign("mcp-session-id", *init->session_id);
  {
    // Its outcome does not matter; only that it went before tools/list.
    auto note = make_request("POST", url, header_list(map), protocol::initialized_notification());
    [[maybe_unused]] auto sent = co_await client_.send(std::move(note));
  }
  auto tools = co_await http_post_mcp(client_, url, map, protocol::tools_list_request());
  if (!tools) co_return std::move(tools.error());
  if (tools->response.error) co_return protocol::rpc_error_result("tools/list", *tools->response.error);
  co_return protocol::success_result(tools->response.result);
}

asio::awaitable<TestResult> McpConnectionTestService::test_sse_inner(std::string url,
                                                                     std::map<std::string, std::string> headers) const {
  HeaderMap map = connection_test::build_http_headers(headers);
  auto get_headers = header_list(map);
  get_headers.emplace_back("accept", "text/event-stream");
  auto open = make_request("GET", url, std::move(get_headers), {});
  auto response = co_await client_.send(std::move(open));
  if (!response)
    co_return protocol::failure(Code::ConnectionFailed, "Connection failed: " + response.error().text,
                                transport_details("sse"));
  const int status = response->status();
  if (status == 401) co_return protocol::auth_result(response->header("www-authenticate"));
  if (status < 200 || status > 299) co_return http_status_failure(status);
  EventStream stream(std::move(*response));
  map.insert_or_assign("content-type", "application/json");

  std::optional<std::string> endpoint;
  while (!endpoint) {
    auto ev = co_await stream.next();
    if (!ev)
      co_return protocol::failure(Code::ProtocolError, "SSE stream closed before endpoint event", stage_details("endpoint"));
    if (ev->event != "endpoint") continue;
    auto resolved = connection_test::resolve_endpoint_url(url, ev->data);
    if (!resolved) co_return protocol::failure(Code::ProtocolError, resolved.error(), stage_details("endpoint"));
    endpoint = std::move(*resolved);
  }
  auto post = [&](std::string body) -> asio::awaitable<std::optional<std::string>> {
    auto request = make_request("POST", *endpoint, header_list(map), std::move(body));
    auto sent = co_await client_.send(std::move(request));
    if (!sent) co_return sent.error().text;
    co_return std::nullopt;  // the answer comes on the stream, whatever the status
  };
  if (auto failed = co_await post(protocol::initialize_request()))
    co_return protocol::failure(Code::ProtocolError, "Failed to send initialize: " + *failed, stage_details("initialize_send"));
  auto init = co_await wait_for_jsonrpc_response(stream);
  if (!init)
    co_return protocol::failure(Code::ProtocolError, "initialize response: " + init.error(), stage_details("initialize_response"));
  if (init->error) co_return protocol::rpc_error_result("initialize", *init->error);
  [[maybe_unused]] auto noted = co_await post(protocol::initialized_notification());
  if (auto failed = co_await post(protocol::tools_list_request()))
    co_return protocol::failure(Code::ProtocolError, "Failed to send tools/list: " + *failed, stage_details("tools_list_send"));
  auto tools = co_await wait_for_jsonrpc_response(stream);
  if (!tools)
    co_return protocol::failure(Code::ProtocolError, "tools/list response: " + tools.error(), stage_details("tools_list_response"));
  if (tools->error) co_return protocol::rpc_error_result("tools/list", *tools->error);
  co_return protocol::success_result(tools->result);
}

}  // namespace kalvexcore_mcp
