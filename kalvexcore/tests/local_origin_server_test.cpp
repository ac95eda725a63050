// Local mode through the built server, as a web page the user visits would
// try it: which Origins get data (and their own origin back), which are
// refused before anything runs, on a GET, a JSON POST with its preflight and
// the /ws upgrade.
#include <gtest/gtest.h>

#include <thread>

#include "http_request.hpp"
#include "program_support.hpp"

namespace kalvex::app {
namespace {

namespace fs = std::filesystem;
using testing::start_server;
using testing::stop_server;
using testing::TempDir;

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  // The value of a response header (names compare without case), if given.
  std::optional<std::string> header(std::string_view name) const {
    std::string lower_head = head;
    for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string key = "\r\n" + std::string(name) + ":";
    const auto at = lower_head.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto from = head.find_first_not_of(' ', at + key.size());
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

Answer send(std::uint16_t port, const std::string& method, const std::string& path, const std::vector<std::string>& headers,
            const std::optional<std::string>& body = std::nullopt) {
  testing::Client c(port);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // An upgrade names its own Connection.
  if (path != "/ws") req += "Connection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (body) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  req += "\r\n" + body.value_or("");
  if (!c.send(req)) return {};
  // An accepted upgrade stays open: read its head only.
  std::string text = c.read_until("\r\n\r\n");
  Answer a;
  if (text.size() > 12) a.status = std::stoi(text.substr(9, 3));
  const auto end = text.find("\r\n\r\n");
  a.head = text.substr(0, end);
  if (end == std::string::npos || a.status == 101) return a;
  a.body = text.substr(end + 4);
  // A refused upgrade keeps its connection open: read its (JSON) body by its
  // length, not to the end.
  const auto length = a.header("content-length");
  const std::size_t want = length ? std::stoul(*length) : 0;
  while (a.body.size() < want) {
    const auto more = c.read_until("}");
    if (more.empty()) break;
    a.body += more;
  }
  return a;
}

const std::vector<std::string> kUpgrade = {"Upgrade: websocket", "Connection: Upgrade",
                                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"};

class LocalOrigins : public ::testing::Test {
 protected:
  std::uint16_t start(std::map<std::string, std::optional<std::string>> env = {}) {
    server_ = start_server({"--data-dir", (dir_.path() / "data").string(), "--local"}, std::move(env));
    const auto port = server_->wait_for_port();
    EXPECT_TRUE(port) << server_->out();
    return port.value_or(0);
  }
  void stop() { EXPECT_EQ(stop_server(*server_).status, 0); }

  // Every way a page reaches the server, from `origin`; whether each was
  // admitted as `allowed` says (data and the origin back) or refused (403 and
  // no allow header, the command never run).
  void expect_origin(std::uint16_t port, const std::string& origin, bool allowed) {
    SCOPED_TRACE(origin);
    const std::string o = "Origin: " + origin;
    const auto get = send(port, "GET", "/api/providers", {o});
    const auto preflight = send(port, "OPTIONS", "/api/agents/custom/try-connect",
                                {o, "Access-Control-Request-Method: POST", "Access-Control-Request-Headers: content-type"});
    const fs::path marker = dir_.path() / ("ran-" + std::to_string(markers_++));
    const std::string command = R"({"command":"sh","acp_args":["-c","touch )" + marker.string() + R"("],"env":{}})";
    const auto post = send(port, "POST", "/api/agents/custom/try-connect", {o}, command);
    const auto ws = send(port, "GET", "/ws", [&] {
      auto h = kUpgrade;
      h.push_back(o);
      return h;
    }());
    if (allowed) {
      EXPECT_EQ(get.status, 200) << get.head << get.body;
      EXPECT_TRUE(json::parse(get.body, nullptr, false)["data"].is_array()) << get.body;
      EXPECT_EQ(get.header("access-control-allow-origin"), origin);
      EXPECT_EQ(get.header("vary"), "Origin");
      EXPECT_EQ(preflight.status, 200);
      EXPECT_EQ(preflight.header("access-control-allow-origin"), origin);
      EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      EXPECT_EQ(post.status, 200) << post.body;
      EXPECT_EQ(post.header("access-control-allow-origin"), origin);
      // The probe ran the command (and found no agent in it).
      for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(fs::exists(marker));
      EXPECT_EQ(ws.status, 101) << ws.head;
    } else {
      for (const Answer* a : {&get, &preflight, &post, &ws}) {
        EXPECT_EQ(a->status, 403) << a->head;
        EXPECT_EQ(a->body, R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})");
        EXPECT_FALSE(a->header("access-control-allow-origin")) << a->head;
        EXPECT_FALSE(a->header("access-control-allow-methods")) << a->head;
        EXPECT_FALSE(a->header("access-control-allow-headers")) << a->head;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(fs::exists(marker));
    }
  }

  TempDir dir_;
  std::unique_ptr<testing::ServerProcess> server_;
  int markers_ = 0;
};

TEST_F(LocalOrigins, OnlyTheDesktopShellsAndLoopbackPagesGetIn) {
  const auto port = start();
  struct Case {
    std::string origin;
    bool allowed;
  };
  const Case cases[] = {
      {"file://", true},
      {"app://x", true},
      {"http://localhost:5173", true},
      {"http://127.0.0.1:9", true},
      {"null", false},
      {"https://evil.example", false},
      {"chrome-extension://abc", false},
  };
  for (const auto& c : cases) expect_origin(port, c.origin, c.allowed);

  // The desktop app's own client, the CLI and curl send no Origin: unaffected.
  const auto plain = send(port, "GET", "/api/providers", {});
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.header("access-control-allow-origin"));
  EXPECT_EQ(send(port, "GET", "/ws", kUpgrade).status, 101);
  stop();
}

TEST_F(LocalOrigins, TheSettingAdmitsTheNullOriginAndNothingElse) {
  const auto port = start({{"KALVEX_LOCAL_ALLOW_NULL_ORIGIN", "1"}});
  expect_origin(port, "null", true);
  expect_origin(port, "https://evil.example", false);
  expect_origin(port, "chrome-extension://abc", false);
  stop();
}

}  // namespace
}  // namespace kalvex::app
