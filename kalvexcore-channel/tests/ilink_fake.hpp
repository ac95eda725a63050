#pragma once
// A stand-in for the WeChat iLink bot API on 127.0.0.1, run by the test
// itself: scripted replies per path (taken in order, then a default), a
// record of every request with its headers and body, and getupdates held
// open while nothing is scripted, as the service holds a long poll.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_support.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvex::channel::testing {

struct IlinkReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // held this long before it is answered
};

struct IlinkCall {
  std::string method;
  std::string path;  // without the leading "/"
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (http::iequals(k, name)) return v;
    return std::nullopt;
  }
};

class IlinkFake {
 public:
  IlinkFake() : state_(std::make_shared<State>()), server_(routes(state_)) {}
  ~IlinkFake() { state_->closing = true; }
  IlinkFake(const IlinkFake&) = delete;
  IlinkFake& operator=(const IlinkFake&) = delete;

  std::string base() const { return server_.url(""); }

  // The next reply of `path` ("ilink/bot/getupdates"), after those queued before.
  void queue(const std::string& path, IlinkReply reply) {
    std::lock_guard lock(state_->mu);
    state_->queued[path].push_back(std::move(reply));
  }
  // What `path` answers once its queue is empty (getupdates without one holds).
  void set_default(const std::string& path, IlinkReply reply) {
    std::lock_guard lock(state_->mu);
    state_->defaults[path] = std::move(reply);
  }
  // Forgets what is scripted (not what was asked).
  void clear_script() {
    std::lock_guard lock(state_->mu);
    state_->queued.clear();
    state_->defaults.clear();
  }
  std::vector<IlinkCall> calls(const std::string& path) const {
    std::lock_guard lock(state_->mu);
    std::vector<IlinkCall> out;
    for (const auto& c : state_->calls)
      if (c.path == path) out.push_back(c);
    return out;
  }
  // Waits (up to 20 s) until `path` was asked `n` times.
  std::vector<IlinkCall> calls_until(const std::string& path, std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto got = calls(path);
      if (got.size() >= n || std::chrono::steady_clock::now() > deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // getupdates requests being held open now.
  int held_polls() const { return state_->held.load(); }

 private:
  struct State {
    std::mutex mu;
    std::vector<IlinkCall> calls;
    std::map<std::string, std::deque<IlinkReply>> queued;
    std::map<std::string, IlinkReply> defaults;
    std::atomic<bool> closing{false};
    std::atomic<int> held{0};
    std::uint64_t newest_poll = 0;

    std::optional<IlinkReply> take(const std::string& path) {
      auto& q = queued[path];
      if (!q.empty()) {
        auto r = std::move(q.front());
        q.pop_front();
        return r;
      }
      if (auto it = defaults.find(path); it != defaults.end()) return it->second;
      return std::nullopt;
    }
  };

  static boost::asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  static http::Response answer(const IlinkReply& r) {
    auto out = http::Response::text(static_cast<std::uint16_t>(r.status), r.body);
    out.headers.set("content-type", "application/json");
    return out;
  }

  static boost::asio::awaitable<http::Response> serve(std::shared_ptr<State> s, http::Request& req) {
    IlinkCall call{req.method, req.path.substr(1), req.query.value_or(""), {}, req.body};
    for (const auto& [k, v] : req.headers) call.headers.emplace_back(k, v);
    std::optional<IlinkReply> reply;
    std::uint64_t me = 0;
    {
      std::lock_guard lock(s->mu);
      s->calls.push_back(call);
      reply = s->take(call.path);
      if (!reply && call.path == "ilink/bot/getupdates") me = ++s->newest_poll;
    }
    if (!reply && me != 0) {
      // Held like a long poll. Only the newest poll takes what is scripted
      // later: one its client gave up on must not swallow a reply.
      ++s->held;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
      while (!reply && !s->closing && std::chrono::steady_clock::now() < until) {
        co_await pause_for(std::chrono::milliseconds(10));
        std::lock_guard lock(s->mu);
        if (s->newest_poll == me) reply = s->take(call.path);
      }
      --s->held;
      if (!reply) reply = IlinkReply{200, R"({"ret":0,"msgs":[]})"};
    }
    if (!reply) reply = IlinkReply{404, R"({"errmsg":"not scripted"})"};
    if (reply->delay.count() > 0) co_await pause_for(reply->delay);
    co_return answer(*reply);
  }

  static http::RouteGroup routes(std::shared_ptr<State> s) {
    http::RouteGroup g;
    auto handler = [s](http::Request& req) { return serve(s, req); };
    g.get("/ilink/bot/get_bot_qrcode", handler);
    g.get("/ilink/bot/get_qrcode_status", handler);
    g.post("/ilink/bot/getupdates", handler);
    g.post("/ilink/bot/sendmessage", handler);
    return g;
  }

  std::shared_ptr<State> state_;
  http::test::TestServer server_;
};

}  // namespace kalvex::channel::testing
