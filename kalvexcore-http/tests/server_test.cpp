// The server over real loopback sockets: routing on the wire, keep-alive,
// pipelining, body limits, streaming, time-outs, binding and shutdown.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>

#include "http_test_support.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "listening_socket.hpp"
#include "kalvexcore-http/extract.hpp"

namespace kalvex::http {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using test::http;
using test::RawClient;
using test::TestServer;

awaitable<void> sleep_for(std::chrono::milliseconds ms) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(ms);
  co_await timer.async_wait(use_awaitable);
}

// What the tests share with the handlers of the routes below.
struct Probe {
  std::atomic<bool> gate{false};         // /sse waits for it between its first and second event
  std::atomic<bool> stream_ended{false};  // the /sse-forever producer has returned
  std::atomic<int> slow_started{0};
};

RouteGroup test_routes(std::shared_ptr<Probe> probe) {
  RouteGroup g;
  g.get("/hello", [](Request&) -> awaitable<Response> { co_return Response::text(200, "hello"); });
  g.get("/items/{id}", [](Request& req) -> awaitable<Response> {
    auto id = path_param(req, "id");
    if (!id) co_return std::move(id.error());
    co_return Response::text(200, "item:" + *id);
  });
  g.post("/items", [](Request& req) -> awaitable<Response> {
    auto body = json_value(req);
    if (!body) co_return std::move(body.error());
    co_return Response::json_text(201, body->dump());
  });
  g.post("/raw", [](Request& req) -> awaitable<Response> {
    auto body = body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return Response::text(200, std::to_string(body->size()));
  });
  RouteOptions small;
  small.body_limit = 1024;
  g.post("/small", [](Request& req) -> awaitable<Response> {
    auto body = json_value(req);
    if (!body) co_return std::move(body.error());
    co_return Response::text(200, "ok");
  }, small);
  g.get("/ignores-body", [](Request&) -> awaitable<Response> { co_return Response::text(200, "fine"); }, small);
  g.get("/slow", [probe](Request& req) -> awaitable<Response> {
    probe->slow_started++;
    co_await sleep_for(std::chrono::milliseconds(std::stoi(query_param(req, "ms").value_or("100"))));
    co_return Response::text(200, "slow");
  });
  g.get("/stuck", [probe](Request&) -> awaitable<Response> {
    probe->slow_started++;
    co_await sleep_for(std::chrono::hours(1));
    co_return Response::text(200, "never");
  });
  g.get("/peer", [](Request& req) -> awaitable<Response> {
    co_return Response::text(200, req.remote.address + " " + std::to_string(req.remote.port) + " " +
                                      req.local.address + " " + std::to_string(req.local.port));
  });
  g.get("/close", [](Request&) -> awaitable<Response> {
    Response r = Response::text(200, "bye");
    r.headers.append("Connection", "close");
    co_return r;
  });
  g.get("/sse", [probe](Request&) -> awaitable<Response> {
    co_return Response::sse([probe](BodyWriter& w) -> awaitable<void> {
      co_await w.write(sse_event("one", "1"));
      while (!probe->gate.load()) co_await sleep_for(std::chrono::milliseconds(5));
      co_await w.write(sse_event("two", "2"));
      co_await w.write(sse_event("three", "3"));
    });
  });
  g.get("/sse-forever", [probe](Request&) -> awaitable<Response> {
    co_return Response::sse([probe](BodyWriter& w) -> awaitable<void> {
      struct Mark {
        Probe& p;
        ~Mark() { p.stream_ended = true; }
      } mark{*probe};
      co_await w.write(sse_event("tick", "0"));
      co_await sleep_for(std::chrono::hours(1));
    });
  });
  return g;
}

class ServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::unique_ptr<TestServer> server;
  void start(ServerOptions options = {}) {
    server = std::make_unique<TestServer>(test_routes(probe), RouterOptions{}, options);
  }
  void SetUp() override { start(); }
};

TEST_F(ServerTest, RoutesOverTheWire) {
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* body;
  } cases[] = {
      {"GET", "/hello", 200, "hello"},
      {"GET", "/hello?x=1&y", 200, "hello"},
      {"GET", "/items/a%20b", 200, "item:a b"},
      {"GET", "/nothing", 404, ""},
      {"DELETE", "/hello", 405, ""},
      {"OPTIONS", "/hello", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto res = http(c.method, server->url(c.path));
    ASSERT_EQ(res.error, "");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("content-length").value_or("?"), std::to_string(std::strlen(c.body)));
    EXPECT_TRUE(res.header("date").has_value());
  }
  EXPECT_EQ(http("PUT", server->url("/items/1")).header("allow").value_or(""), "GET,HEAD");
  EXPECT_EQ(http("GET", server->url("/items")).header("allow").value_or(""), "POST");

  const auto created = http("POST", server->url("/items"), {"Content-Type: application/json"}, R"({"a":[1,2]})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, R"({"a":[1,2]})");
  EXPECT_EQ(created.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(http("POST", server->url("/items"), {"Content-Type: text/plain"}, "{}").status, 415);
  EXPECT_EQ(http("POST", server->url("/items"), {"Content-Type: application/json"}, "{nope").status, 400);
}

TEST_F(ServerTest, HeadKeepsContentLengthAndSendsNoBody) {
  RawClient c(server->port());
  // A body after the HEAD answer would be read as the start of the next answer.
  ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /items/2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.read_response(/*head_only=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], "5");
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "item:2");
}

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  RawClient c(server->port());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(c.send("GET /items/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "item:" + std::to_string(i));
    EXPECT_EQ(res->headers.count("connection"), 0u);
  }
  EXPECT_EQ(server->server().connection_count(), 1u);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient c(server->port());
  const std::string body = R"({"k":"v"})";
  ASSERT_TRUE(c.send("GET /slow?ms=150 HTTP/1.1\r\nHost: x\r\n\r\n"
                     "POST /items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body +
                     "GET /items/3 HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const char* expected[] = {"slow", R"({"k":"v"})", "item:3", "hello"};
  for (const char* want : expected) {
    auto res = c.read_response();
    ASSERT_TRUE(res) << want;
    EXPECT_EQ(res->body, want);
  }
  EXPECT_TRUE(c.wait_closed());
}

TEST_F(ServerTest, ConnectionCloseAndHttp10) {
  {
    RawClient c(server->port());
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->headers["connection"], "close");
    EXPECT_TRUE(c.wait_closed());
  }
  {
    RawClient c(server->port());  // the handler asks for the close
    ASSERT_TRUE(c.send("GET /close HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "bye");
    EXPECT_TRUE(c.wait_closed());
  }
  {
    RawClient c(server->port());
    ASSERT_TRUE(c.send("GET /hello HTTP/1.0\r\n\r\n"));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "hello");
    EXPECT_TRUE(c.wait_closed());
  }
  {
    RawClient c(server->port());
    ASSERT_TRUE(c.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->headers["connection"], "keep-alive");
    ASSERT_TRUE(c.send("GET /items/9 HTTP/1.0\r\n\r\n"));
    res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "item:9");
  }
}

TEST_F(ServerTest, BodyOverTheLimitIsRefusedWith413AndTheAnswerStillArrives) {
  const std::string fits = "\"" + std::string(1000, 'a') + "\"";
  const std::string over = "\"" + std::string(2000, 'a') + "\"";
  EXPECT_EQ(http("POST", server->url("/small"), {"Content-Type: application/json"}, fits).status, 200);
  EXPECT_EQ(http("POST", server->url("/small"), {"Content-Type: application/json"}, over).status, 413);
  // The content type is checked first, as the JSON reader does.
  EXPECT_EQ(http("POST", server->url("/small"), {"Content-Type: text/plain"}, over).status, 415);
  // A route that never reads its body answers normally.
  EXPECT_EQ(http("GET", server->url("/ignores-body"), {}, over).body, "fine");

  // Raw client that sends a body larger than the socket buffers, without
  // Expect, and reads only after sending it all: the server must keep reading
  // (and dropping) it after the answer, or the client's send fails on a reset.
  {
    const std::string huge = "\"" + std::string(32 * 1024 * 1024, 'a') + "\"";
    RawClient c(server->port());
    ASSERT_TRUE(c.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(huge.size()) + "\r\n\r\n" + huge));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->headers["connection"], "close");
    EXPECT_TRUE(c.wait_closed());
  }
  // Chunked body: the limit applies while reading.
  {
    RawClient c(server->port());
    std::string req = "POST /small HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 4; ++i) req += "200\r\n" + std::string(512, ' ') + "\r\n";
    req += "0\r\n\r\n";
    ASSERT_TRUE(c.send(req));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
  }
  // Chunked body within the limit.
  {
    RawClient c(server->port());
    ASSERT_TRUE(c.send("POST /raw HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "5");
  }
}

TEST_F(ServerTest, DefaultLimitIsTenMebibytes) {
  const std::size_t limit = 10u * 1024 * 1024;
  // libcurl sends large bodies with "Expect: 100-continue".
  auto at_limit = http("POST", server->url("/raw"), {}, std::string(limit, 'x'));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, std::to_string(limit));
  EXPECT_EQ(http("POST", server->url("/raw"), {}, std::string(limit + 1, 'x')).status, 413);
  EXPECT_EQ(http("POST", server->url("/raw"), {"Expect:"}, std::string(limit + 1, 'x')).status, 413);
}

TEST_F(ServerTest, MalformedAndOversizedRequestsAreRefused) {
  {
    RawClient c(server->port());
    ASSERT_TRUE(c.send("THIS IS NOT HTTP\r\n\r\n"));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_TRUE(c.wait_closed());
  }
  {
    RawClient c(server->port());
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n"));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 431);
    EXPECT_TRUE(c.wait_closed());
  }
  {
    RawClient c(server->port());
    ASSERT_TRUE(c.send("POST /raw HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
}

TEST_F(ServerTest, AbsoluteFormTargetAndPeerAddresses) {
  RawClient c(server->port());
  ASSERT_TRUE(c.send("GET http://example.test/items/5?x=1 HTTP/1.1\r\nHost: example.test\r\n\r\nGET /peer HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "item:5");
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&self), &len);
  res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "127.0.0.1 " + std::to_string(ntohs(self.sin_port)) + " 127.0.0.1 " +
                           std::to_string(server->port()));
}

TEST_F(ServerTest, StreamedBodyArrivesChunkByChunk) {
  RawClient c(server->port());
  ASSERT_TRUE(c.send("GET /sse HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-type"], "text/event-stream");
  EXPECT_EQ(head->headers["transfer-encoding"], "chunked");
  // The first event arrives while the producer is still waiting for the gate.
  EXPECT_EQ(c.read_chunk().value_or(""), "event: one\ndata: 1\n\n");
  probe->gate = true;
  EXPECT_EQ(c.read_chunk().value_or(""), "event: two\ndata: 2\n\n");
  EXPECT_EQ(c.read_chunk().value_or(""), "event: three\ndata: 3\n\n");
  EXPECT_FALSE(c.read_chunk().has_value());  // the last chunk
  // The connection stays usable after the stream.
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");

  // HEAD of a streamed route: the head only.
  RawClient h(server->port());
  ASSERT_TRUE(h.send("HEAD /sse HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(h.read_response(true));
  res = h.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");
}

// A stream notices its client leaving while it waits, not at its next write
// (here an hour away): the producer is cancelled, as at a shutdown, and the
// connection ends. The client leaves by a close and by a reset.
TEST_F(ServerTest, AStreamWhoseClientLeavesEndsItsProducerWithoutWaitingForAWrite) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    probe->stream_ended = false;
    {
      RawClient c(server->port());
      ASSERT_TRUE(c.send("GET /sse-forever HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(c.read_head());
      ASSERT_EQ(c.read_chunk().value_or(""), "event: tick\ndata: 0\n\n");
      if (reset) {
        const linger hard{1, 0};
        ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
      }
    }
    // Bounded only so that a failure ends: the producer would sleep for an hour.
    for (int i = 0; i < 30000 && !probe->stream_ended.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(probe->stream_ended.load()) << "the producer still waits for its next write";
    for (int i = 0; i < 5000 && server->server().connection_count() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(server->server().connection_count(), 0u);
  }
}

// What a client sends while a body streams to it is kept for the next
// request: a small pipelined request, and one larger than the read-ahead
// (the rest of it is read once the stream is over).
TEST_F(ServerTest, RequestsPipelinedBehindAStreamAreAnsweredAfterIt) {
  RawClient c(server->port());
  ASSERT_TRUE(c.send("GET /sse HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.read_head());
  ASSERT_EQ(c.read_chunk().value_or(""), "event: one\ndata: 1\n\n");
  const std::string big(100 * 1024, 'b');
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
                     "POST /raw HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(big.size()) + "\r\n\r\n" + big));
  // Gives the stream's read the time to take them (the answers are the same
  // either way).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  probe->gate = true;
  EXPECT_EQ(c.read_chunk().value_or(""), "event: two\ndata: 2\n\n");
  EXPECT_EQ(c.read_chunk().value_or(""), "event: three\ndata: 3\n\n");
  EXPECT_FALSE(c.read_chunk().has_value());
  auto hello = c.read_response();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hello");
  auto raw = c.read_response();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body, std::to_string(big.size()));
}

TEST_F(ServerTest, IdleKeepAliveConnectionIsClosedAfterTheIdleTime) {
  server.reset();
  ServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(200);
  start(options);
  RawClient c(server->port());
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.read_response());
  EXPECT_TRUE(c.wait_closed());  // no second request comes
  RawClient silent(server->port());
  EXPECT_TRUE(silent.wait_closed());
}

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(ServerTest, ListeningAndAcceptedSocketsAreCloseOnExec) {
  RawClient c(server->port());
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.read_response());
  int sockets = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    char target[256] = {};
    const auto n = ::readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)).rfind("socket:", 0) != 0) continue;
    ++sockets;
    EXPECT_TRUE(cloexec(fd)) << "socket descriptor " << fd << " is inherited by children";
  }
  ::closedir(dir);
  EXPECT_GE(sockets, 3);  // listener, accepted connection, the client
}

// A listener that stops working for good (here: shut down under the server)
// is reported once through serve_failure(), so the program can end instead of
// living on without accepting anything. Connections already open keep working.
TEST_F(ServerTest, ALostListenerIsReportedAsAServeFailure) {
  RawClient open(server->port());
  ASSERT_TRUE(open.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(open.read_response());
  kalvex::testkit::RemoteCoroutine failure(server->context().get_executor(), server->server().serve_failure());
  const int fd = kalvex::test::listening_socket_for_port(server->port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  EXPECT_EQ(failure.get({.limit = std::chrono::seconds(10)}), std::strerror(EINVAL));
  ASSERT_TRUE(open.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(open.read_response());
}

// Which comes first: a serve failure (0) or the end of the time limit (1).
awaitable<std::size_t> first_of_failure_and_limit(Server& server, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, limit);
  auto failure = server.serve_failure();
  auto first = co_await kalvex::serialized(std::move(failure) || t.async_wait(use_awaitable));
  co_return first.index();
}

// Without a failure the wait lasts until its caller gives up on it.
TEST_F(ServerTest, ServeFailureWaitsWhileTheListenerWorks) {
  EXPECT_EQ(server->run(first_of_failure_and_limit(server->server(), std::chrono::milliseconds(100))), 1u);
  EXPECT_EQ(http("GET", server->url("/hello")).status, 200);
}

TEST(ServerBind, HostsPortsAndErrors) {
  struct Case {
    const char* host;
    const char* parsed;  // nullptr: refused
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"},         {"[::1]", "::1"}, {"localhost", "127.0.0.1"},
               {"0.0.0.0", "0.0.0.0"},     {"::", "::"},           {"example.com", nullptr},
               {"[127.0.0.1", nullptr},    {"", nullptr}};
  for (const auto& c : cases) {
    auto parsed = parse_bind_host(c.host);
    if (c.parsed) {
      EXPECT_EQ(parsed.value_or("<error>"), c.parsed) << c.host;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.host;
    }
  }
  EXPECT_EQ(host_port("::1", 8080), "[::1]:8080");
  EXPECT_EQ(host_port("127.0.0.1", 80), "127.0.0.1:80");

  TestServer first(test_routes(std::make_shared<Probe>()));
  EXPECT_NE(first.port(), 0);
  boost::asio::io_context ioc;
  Server second(ioc.get_executor(), Router::build(RouteGroup()).value());
  auto taken = second.listen("127.0.0.1", first.port());
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().find("failed to bind 127.0.0.1:" + std::to_string(first.port())), std::string::npos)
      << taken.error();
  EXPECT_FALSE(second.listen("not-an-address", 0).has_value());
}

// A program that announces its address before its routes exist binds with a
// placeholder router and hands the real one over before accepting.
TEST(ServerBind, RouterHandedOverAfterBindingIsTheOneServed) {
  boost::asio::io_context ioc;
  kalvex::testkit::ContextThreads runner(ioc, 1);
  {
    Server server(ioc.get_executor(), Router::build(RouteGroup()).value());
    auto bound = server.listen("127.0.0.1", 0);
    ASSERT_TRUE(bound.has_value());
    server.set_router(Router::build(test_routes(std::make_shared<Probe>())).value());
    server.start();
    {
      RawClient c(bound->port);
      ASSERT_TRUE(c.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         "Content-Length: 2000\r\n\r\n"));
      auto over = c.read_response();
      ASSERT_TRUE(over);
      EXPECT_EQ(over->status, 413);  // the handed-over route's own body limit applies
    }
    RawClient d(bound->port);
    ASSERT_TRUE(d.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto hello = d.read_response();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->body, "hello");
    kalvex::testkit::run_coroutine_on(ioc.get_executor(), server.shutdown());
  }
  runner.join();
}

TEST(ServerBind, ServesOnIpv6Loopback) {
  const int probe_fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool v6 = probe_fd >= 0 && ::bind(probe_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (probe_fd >= 0) ::close(probe_fd);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback on this machine";

  for (const char* host : {"::1", "[::1]"}) {
    TestServer server(test_routes(std::make_shared<Probe>()), {}, {}, 1, host);
    EXPECT_EQ(server.endpoint().address, "::1");
    EXPECT_EQ(server.url("/x"), "http://[::1]:" + std::to_string(server.port()) + "/x");
    const auto res = http("GET", server.url("/peer"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body.rfind("::1 ", 0), 0u) << res.body;
  }
}

// --- shutdown --------------------------------------------------------------

TEST_F(ServerTest, ShutdownEndsIdleAndStreamingConnectionsAndFinishesRequestsInProgress) {
  server.reset();
  ServerOptions options;
  options.drain_timeout = std::chrono::seconds(60);  // must not be waited for
  start(options);

  RawClient idle(server->port());
  ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_response());

  RawClient stream(server->port());
  ASSERT_TRUE(stream.send("GET /sse-forever HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stream.read_head());
  ASSERT_EQ(stream.read_chunk().value_or(""), "event: tick\ndata: 0\n\n");

  RawClient busy(server->port());
  ASSERT_TRUE(busy.send("GET /slow?ms=300 HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (probe->slow_started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  const auto took = server->stop();
  EXPECT_LT(took, std::chrono::seconds(30)) << "shutdown waited for the drain limit";
  EXPECT_TRUE(probe->stream_ended.load());

  EXPECT_TRUE(idle.wait_closed());
  EXPECT_FALSE(stream.read_chunk().has_value());  // the stream ends
  EXPECT_TRUE(stream.wait_closed());
  auto res = busy.read_response();
  ASSERT_TRUE(res);  // the request in progress got its answer
  EXPECT_EQ(res->body, "slow");
  EXPECT_EQ(res->headers["connection"], "close");
  EXPECT_TRUE(busy.wait_closed());

  // Nothing listens any more.
  EXPECT_THROW(RawClient late(server->port()), std::runtime_error);
}

TEST_F(ServerTest, ShutdownCancelsRequestsThatOutliveTheDrainTime) {
  server.reset();
  ServerOptions options;
  options.drain_timeout = std::chrono::milliseconds(200);
  start(options);
  RawClient stuck(server->port());
  ASSERT_TRUE(stuck.send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (probe->slow_started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  server->stop();  // returns only when the stuck handler has ended
  EXPECT_EQ(server->server().connection_count(), 0u);
  EXPECT_TRUE(stuck.wait_closed());
}

// Clients whose request heads are still arriving when shutdown begins: a
// stop that lands while a read's completion is already on its way must still
// end the connection, not leave the next read waiting for the rest of the
// head until the drain limit. (A hundred connections trickling bytes make
// that moment likely.)
TEST_F(ServerTest, ShutdownEndsConnectionsWhoseHeadsAreStillArriving) {
  server.reset();
  ServerOptions options;
  options.drain_timeout = std::chrono::seconds(60);  // must not be waited for
  start(options);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(clients.back()->send("GET /hello HTTP/1.1\r\nX-Slow: "));
  }
  while (server->server().connection_count() < clients.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::atomic<bool> stopped{false};
  std::thread trickle([&] {
    while (!stopped.load()) {
      for (auto& c : clients) (void)c->send("y");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto took = server->stop();
  stopped = true;
  trickle.join();
  EXPECT_LT(took, std::chrono::seconds(30)) << "shutdown waited for the drain limit";
  for (auto& c : clients) EXPECT_TRUE(c->wait_closed());
}

}  // namespace
}  // namespace kalvex::http
