#pragma once
// A server on loopback run by its own threads, and small clients for it:
// libcurl for ordinary requests, raw sockets where the bytes on the wire
// matter (pipelining, streaming, closing), and Node's `ws` package for
// WebSocket.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-http/router.hpp"
#include "kalvexcore-http/server.hpp"

namespace kalvex::http::test {

class TestServer {
 public:
  TestServer(RouteGroup routes, RouterOptions router_options = {}, ServerOptions options = {}, int threads = 2,
             std::string host = "127.0.0.1");
  ~TestServer();

  std::uint16_t port() const { return endpoint_.port; }
  const Endpoint& endpoint() const { return endpoint_; }
  std::string url(std::string_view path) const;
  Server& server() { return *server_; }
  boost::asio::io_context& context() { return ioc_; }

  // Runs `aw` on the server's context within the test limit.
  template <class T>
  T run(boost::asio::awaitable<T> aw, testkit::RunOptions options = {}) {
    return testkit::run_coroutine_on(ioc_.get_executor(), std::move(aw), options);
  }

  // Graceful shutdown, then joins the threads: returns only when every task
  // on the context has ended (a shutdown or task that outlasts the test
  // limit fails the test). Returns how long the shutdown took.
  std::chrono::milliseconds stop();

 private:
  boost::asio::io_context ioc_;
  std::unique_ptr<Server> server_;
  std::optional<testkit::ContextThreads> threads_;
  Endpoint endpoint_;
  bool stopped_ = false;
};

struct HttpResult {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string error;  // libcurl's error text when the exchange failed
  std::optional<std::string> header(std::string_view name) const;
};

// One request with libcurl ("HEAD" sends no body back). Headers as "Name: value".
HttpResult http(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                const std::optional<std::string>& body = std::nullopt);

// Raw TCP client (close-on-exec, 10 s receive limit).
class RawClient {
 public:
  RawClient(std::uint16_t port, const std::string& host = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }
  bool send(std::string_view data);
  // Reads one response (content-length, chunked or close-delimited body).
  // With head_only the body is not read. nullopt when the peer closed first.
  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-cased names; last value wins
    std::string body;
  };
  std::optional<Response> read_response(bool head_only = false);
  // Reads up to the next blank line (a response head) without the body.
  std::optional<Response> read_head();
  // Reads one chunk of a chunked body; nullopt on the last chunk or EOF.
  std::optional<std::string> read_chunk();
  // True when the peer closes (EOF or reset) before the receive limit.
  bool wait_closed();
  std::string& buffered() { return buffer_; }

 private:
  bool fill();
  std::optional<std::string> read_line();
  int fd_ = -1;
  std::string buffer_;
};

// A Node process running tests/ws_client.cjs with the `ws` package; its
// output is one JSON object per line.
class NodeWsClient {
 public:
  // `options_json`: see ws_client.cjs (extra headers, origin, quiet).
  NodeWsClient(const std::string& url, const std::string& actions_json, const std::vector<std::string>& protocols = {},
               const std::string& options_json = "{}");
  ~NodeWsClient();
  // Next output line, or nullopt at EOF or after the time limit.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Reads lines until one contains `needle`.
  std::optional<std::string> wait_for(std::string_view needle,
                                      std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Waits for the process to exit; returns all output lines that were not read yet.
  std::vector<std::string> finish();

 private:
  int pid_ = -1;
  int out_ = -1;
  bool eof_ = false;
  std::string pending_;
};

// Makes sure the `ws` package is installed for the Node clients; returns the
// error text when it cannot be.
std::optional<std::string> ensure_node_ws();

}  // namespace kalvex::http::test
