// The assembled route tree over a real socket, with real services on a real
// database: the order of the global layers, what the CSRF and sign-in checks
// cover, the boundary errors, /health, the security headers per path class,
// body limits and local mode.
//
// Module groups join the tree as their subsystems land; a small "widgets"
// module stands in for them here, stacked exactly as the tree stacks every
// module group.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <string>

#include "app_test_support.hpp"
#include "http_test_support.hpp"
#include "kalvexcore-auth/routes.hpp"
#include "kalvexcore-http/extract.hpp"
#include "kalvexcore-realtime/message.hpp"
#include "kalvexcore/app/module_builders.hpp"
#include "kalvexcore/router/health.hpp"
#include "kalvexcore/router/layers.hpp"
#include "kalvexcore/router/routes.hpp"
#include "log_capture.hpp"

namespace kalvex::app::router {
namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;
using http::test::http;
using http::test::HttpResult;
using testing::AppTestServer;
using testing::LogCapture;

constexpr std::string_view kHealthBody = R"({"status":"ok","version":"0.1.49","build_time":"1792553495"})";

struct WidgetCreate {
  std::string name;
};
KALVEX_RECORD(WidgetCreate);
KALVEX_RECORD_FIELDS(WidgetCreate) { f.field(&R::name, "name"); }

// How often each stand-in handler ran.
struct Calls {
  std::atomic<int> widgets{0};
  std::atomic<int> open{0};
};

// A module group as modules write them: full paths, JSON bodies through the
// record reader, the signed-in user from the request.
http::RouteGroup widget_routes(std::shared_ptr<Calls> calls) {
  http::RouteGroup g("/api/widgets");
  g.get("", [calls](Request& req) -> awaitable<Response> {
    ++calls->widgets;
    auto user = http::extension<auth::CurrentUser>(req);
    if (!user) co_return std::move(user.error());
    co_return Response::json_text(200, R"({"user":")" + user->get().id + R"("})");
  });
  g.post("", [calls](Request& req) -> awaitable<Response> {
    ++calls->widgets;
    auto body = http::record_body<WidgetCreate>(req);
    if (!body) co_return std::move(body.error());
    co_return Response::json_text(201, R"({"length":)" + std::to_string(body->name.size()) + "}");
  });
  return g;
}

// Stands in for a group joined outside CSRF and sign-in (it checks its
// callers itself).
http::RouteGroup open_routes(std::shared_ptr<Calls> calls) {
  http::RouteGroup g;
  g.post("/api/runtime/team-tools/call", [calls](Request&) -> awaitable<Response> {
    ++calls->open;
    co_return Response::json_text(200, R"({"success":true})");
  });
  return g;
}

// The tree as create_router_with_states builds it, plus the stand-in groups.
AppTestServer::MakeRouter module_tree(std::shared_ptr<Calls> calls) {
  return [calls](AppServices& s, ShutdownSignal& shutdown) -> awaitable<http::Router> {
    auto executor = co_await boost::asio::this_coro::executor;
    RouteTree tree;
    tree.health = health_routes();
    tree.auth = auth::auth_routes(auth::AuthRouterState{s.jwt_service, s.user_repo, s.cookie_config, s.qr_token_store,
                                                        s.sso_verifier, s.local},
                                  executor, shutdown);
    tree.guarded.push_back(widget_routes(calls));
    tree.open.push_back(ws_routes(build_ws_state(s)));
    tree.open.push_back(open_routes(calls));
    auto router = assemble_route_tree(std::move(tree), route_tree_layers(s));
    if (!router) throw std::runtime_error(router.error());
    co_return std::move(*router);
  };
}

constexpr std::string_view kCsrf = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::vector<std::string> csrf_headers() {
  return {"Cookie: kalvexcore-csrf-token=" + std::string(kCsrf), "X-CSRF-Token: " + std::string(kCsrf)};
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void expect_security_headers(const HttpResult& r) {
  EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff");
  EXPECT_EQ(r.header("x-xss-protection").value_or(""), "1; mode=block");
  EXPECT_EQ(r.header("referrer-policy").value_or(""), "strict-origin-when-cross-origin");
}

TEST(RouteTreeHealth, AnswersTheFixedBodyInBothModes) {
  EXPECT_EQ(health_body(), kHealthBody);
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "remote");
    AppTestServer server(local);
    LogCapture logs;
    for (const std::string path : {"/health", "/health?probe=1"}) {
      const auto r = http("GET", server.url(path));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, kHealthBody);
      EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
      EXPECT_EQ(r.header("x-frame-options").value_or(""), "DENY");
      expect_security_headers(r);
    }
    const auto head = http("HEAD", server.url("/health"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length").value_or(""), std::to_string(kHealthBody.size()));

    const auto post = http("POST", server.url("/health"), {"Content-Type: application/json"}, "{}");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, testing::error_envelope("Method not allowed.", "METHOD_NOT_ALLOWED"));
    EXPECT_EQ(post.header("allow").value_or(""), "GET,HEAD");

    const auto events = logs.with_message("http response");
    ASSERT_EQ(events.size(), 4u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(events[i].level, log::Level::info);
      EXPECT_EQ(events[i].fields["path"], "/health");
      EXPECT_FALSE(events[i].fields.contains("error_code"));
    }
  }
}

TEST(RouteTreeAssembly, LogsItsMilestonesInOrder) {
  LogCapture logs;
  AppTestServer server(false);
  const std::vector<std::string> expected = {
      "startup: router assembly started",
      "startup: module state build started",
      "startup: extension states built",
      "startup: extension registry initialized",
      "startup: cron state initialized",
      "startup: agent service built",
      "startup: module states bundle started",
      "startup: module state phase started",  // system
      "startup: module state phase completed",
      "startup: module state phase started",  // conversation
      "startup: module state phase completed",
      "startup: module state phase started",  // remote_agent
      "startup: module state phase completed",
      "startup: module state phase started",  // agent
      "startup: module state phase completed",
      "startup: module state phase started",  // connection_test
      "startup: module state phase completed",
      "startup: module state phase started",  // file
      "startup: module state phase completed",
      "startup: module state phase started",  // mcp
      "startup: module state phase completed",
      "startup: module state phase started",  // team
      "startup: module state phase completed",
      "startup: module state phase started",  // office
      "startup: module state phase completed",
      "startup: module state phase started",  // shell
      "startup: module state phase completed",
      "startup: module state build completed",
      "startup: module states built",
      "startup: channel orchestrator spawned",
      "startup: channel plugin restore scheduled",
      "startup: route tree build started",
      "startup: route tree build with states started",
      "startup: route groups built",
      "startup: route tree build with states completed",
      "startup: router assembly completed",
  };
  EXPECT_EQ(logs.messages("startup: "), expected);
  // The assembly's own lines count from its start and never go back.
  std::uint64_t last = 0;
  for (const std::string message : {"startup: module states built", "startup: channel orchestrator spawned",
                                    "startup: channel plugin restore scheduled", "startup: route tree build started",
                                    "startup: router assembly completed"}) {
    const auto lines = logs.with_message(message);
    ASSERT_EQ(lines.size(), 1u) << message;
    const auto elapsed = lines[0].fields.at("elapsed_ms").get<std::uint64_t>();
    EXPECT_GE(elapsed, last) << message;
    last = elapsed;
  }
  EXPECT_TRUE(logs.with_message("startup: route groups built")[0].fields.contains("elapsed_ms"));
}

TEST(RouteTreeErrors, UnmatchedPathsAndWrongMethodsComeOutNormalised) {
  auto calls = std::make_shared<Calls>();
  AppTestServer server(false, module_tree(calls));
  LogCapture logs;

  // No CSRF header, no token: an unknown path is neither CSRF-checked nor
  // authenticated; it is simply not found.
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    const auto r = http(method, server.url("/api/nowhere"), {"Content-Type: application/json"}, "{}");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, testing::error_envelope("Route not found.", "NOT_FOUND")) << method;
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    EXPECT_FALSE(r.header("www-authenticate"));
    expect_security_headers(r);
  }
  // A known path with another method: 405 with Allow, before any guard.
  const auto wrong = http("DELETE", server.url("/api/widgets"));
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, testing::error_envelope("Method not allowed.", "METHOD_NOT_ALLOWED"));
  EXPECT_EQ(wrong.header("allow").value_or(""), "GET,HEAD,POST");
  // Outside local mode OPTIONS is an ordinary method.
  const auto options = http("OPTIONS", server.url("/health"));
  EXPECT_EQ(options.status, 405);
  EXPECT_EQ(options.body, testing::error_envelope("Method not allowed.", "METHOD_NOT_ALLOWED"));
  EXPECT_EQ(calls->widgets, 0);

  const auto missing = logs.with_message("http response");
  ASSERT_GE(missing.size(), 1u);
  EXPECT_EQ(missing[0].level, log::Level::warn);
  EXPECT_EQ(missing[0].fields["error_code"], "NOT_FOUND");
  EXPECT_EQ(missing[0].fields["error_message"], "Route not found.");
}

TEST(RouteTreeGuards, CsrfRunsBeforeSignInWhichRunsBeforeTheHandler) {
  auto calls = std::make_shared<Calls>();
  AppTestServer server(false, module_tree(calls));
  const std::string body = R"({"name":"gear"})";
  const std::vector<std::string> json = {"Content-Type: application/json"};
  const std::vector<std::string> bearer = {"Authorization: Bearer " + server.token()};

  // Neither CSRF nor token: the CSRF layer answers first.
  auto r = http("POST", server.url("/api/widgets"), json, body);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, testing::error_envelope("CSRF token validation failed", "CSRF_INVALID"));
  EXPECT_FALSE(r.header("set-cookie"));
  // A token alone does not pass CSRF either.
  r = http("POST", server.url("/api/widgets"), with(json, bearer), body);
  EXPECT_EQ(r.status, 403);
  // CSRF passes, no token: the group's sign-in check answers, and its JSON
  // error comes through the normaliser unchanged.
  r = http("POST", server.url("/api/widgets"), with(json, csrf_headers()), body);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, testing::error_envelope("Authentication required", "UNAUTHORIZED"));
  EXPECT_EQ(calls->widgets, 0);
  // Both: the handler runs.
  r = http("POST", server.url("/api/widgets"), with(with(json, csrf_headers()), bearer), body);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"length":4})");
  EXPECT_EQ(calls->widgets, 1);

  // The auth group's own session routes sit inside CSRF as well.
  r = http("POST", server.url("/logout"), bearer);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, testing::error_envelope("CSRF token validation failed", "CSRF_INVALID"));

  // Groups joined outside the API tree see neither check.
  r = http("POST", server.url("/api/runtime/team-tools/call"), json, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(calls->open, 1);
}

TEST(RouteTreeGuards, SignInFailuresInsideAGroupKeepTheirOwnErrors) {
  auto calls = std::make_shared<Calls>();
  AppTestServer server(false, module_tree(calls));
  LogCapture logs;

  auto r = http("GET", server.url("/api/widgets"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, testing::error_envelope("Authentication required", "UNAUTHORIZED"));
  r = http("GET", server.url("/api/widgets"), {"Authorization: Bearer not.a.token"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, testing::error_envelope("Invalid or expired token", "UNAUTHORIZED"));
  // The auth group's own guarded route.
  r = http("GET", server.url("/api/auth/user"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, testing::error_envelope("Authentication required", "UNAUTHORIZED"));
  EXPECT_EQ(calls->widgets, 0);

  const auto events = logs.with_message("http response");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, log::Level::warn);
  EXPECT_EQ(events[0].fields["error_code"], "UNAUTHORIZED");
  EXPECT_EQ(events[0].fields["error_message"], "Authentication required");

  // A GET route answers HEAD as well, behind the same check.
  const std::vector<std::string> bearer = {"Authorization: Bearer " + server.token()};
  r = http("GET", server.url("/api/widgets"), bearer);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"user":"system_default_user"})");
  r = http("HEAD", server.url("/api/widgets"), bearer);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-length").value_or(""), std::to_string(std::string_view(R"({"user":"system_default_user"})").size()));
  EXPECT_EQ(http("HEAD", server.url("/api/widgets")).status, 401);
}

TEST(RouteTreeBodies, JsonRoutesRefuseOversizedAndNonJsonBodies) {
  auto calls = std::make_shared<Calls>();
  AppTestServer server(false, module_tree(calls));
  const auto headers = with(csrf_headers(), {"Authorization: Bearer " + server.token()});
  const auto json = with(headers, {"Content-Type: application/json"});

  // Exactly the limit is read; one byte more is refused unread.
  constexpr std::size_t kLimit = 10'485'760;
  const std::string prefix = R"({"name":")";
  std::string at_limit = prefix + std::string(kLimit - prefix.size() - 2, 'x') + R"("})";
  ASSERT_EQ(at_limit.size(), kLimit);
  auto r = http("POST", server.url("/api/widgets"), json, at_limit);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"length":)" + std::to_string(kLimit - prefix.size() - 2) + "}");

  std::string over = prefix + std::string(kLimit - prefix.size() - 1, 'x') + R"("})";
  ASSERT_EQ(over.size(), kLimit + 1);
  r = http("POST", server.url("/api/widgets"), json, over);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, testing::error_envelope("Request body is too large.", "PAYLOAD_TOO_LARGE"));
  expect_security_headers(r);

  r = http("POST", server.url("/api/widgets"), with(headers, {"Content-Type: text/plain"}), R"({"name":"gear"})");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, testing::error_envelope("Unsupported media type.", "UNSUPPORTED_MEDIA_TYPE"));
  r = http("POST", server.url("/api/widgets"), headers, R"({"name":"gear"})");
  EXPECT_EQ(r.status, 415);

  // The sign-in route is a JSON route too, outside CSRF by exemption.
  r = http("POST", server.url("/login"), {"Content-Type: text/plain"}, "admin:admin");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, testing::error_envelope("Unsupported media type.", "UNSUPPORTED_MEDIA_TYPE"));
  // The route's own body reader gave the 413 and 415 answers.
  EXPECT_EQ(calls->widgets, 4);
}

TEST(RouteTreeHeaders, SecurityHeadersFollowThePathClass) {
  auto calls = std::make_shared<Calls>();
  AppTestServer server(false, module_tree(calls));
  struct Case {
    std::string path;
    std::optional<std::string> frame_options;
    bool frame_ancestors;
  };
  const std::vector<Case> cases = {
      {"/health", "DENY", false},
      {"/api/widgets", "DENY", false},
      {"/api/nowhere", "DENY", false},
      {"/api/ppt-proxy/9000/slide", "SAMEORIGIN", true},
      {"/api/office-watch-proxy/9001/", "SAMEORIGIN", true},
      {"/api/extensions/x/assets/icon.png", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = http("GET", server.url(c.path));
    EXPECT_EQ(r.header("x-frame-options"), c.frame_options);
    EXPECT_EQ(r.header("content-security-policy").has_value(), c.frame_ancestors);
    if (c.frame_ancestors) {
      EXPECT_EQ(*r.header("content-security-policy"), "frame-ancestors 'self'");
    }
    expect_security_headers(r);
  }
}

TEST(RouteTreeLocalMode, CorsAnswersPreflightsAndNoCsrfOrTokenIsNeeded) {
  auto calls = std::make_shared<Calls>();
  AppTestServer server(true, module_tree(calls));
  LogCapture logs;

  for (const std::string path : {"/api/widgets", "/health", "/api/nowhere", "/ws"}) {
    const auto r = http("OPTIONS", server.url(path), {"Origin: app://desktop", "Access-Control-Request-Method: POST"});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin").value_or(""), "app://desktop");
    EXPECT_EQ(r.header("access-control-allow-methods").value_or(""), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers").value_or(""), "*");
  }
  EXPECT_TRUE(logs.with_message("http response").empty());

  // Module groups run as the system user; no CSRF header is asked for.
  auto r = http("POST", server.url("/api/widgets"), {"Content-Type: application/json"}, R"({"name":"g"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_FALSE(r.header("access-control-allow-origin"));
  r = http("GET", server.url("/api/widgets"), {"Origin: app://desktop"});
  EXPECT_EQ(r.body, R"({"user":"system_default_user"})");
  // The session routes still want a real session.
  EXPECT_EQ(http("GET", server.url("/api/auth/user")).status, 401);
  EXPECT_EQ(http("GET", server.url("/health"), {"Origin: file://"}).header("access-control-allow-origin").value_or(""),
            "file://");
  EXPECT_EQ(logs.with_message("http response").size(), 4u);
}

TEST(RouteTreeLocalMode, WebPagesOfOtherSitesAreRefused) {
  auto calls = std::make_shared<Calls>();
  AppTestServer server(true, module_tree(calls));
  // Not even a preflight answers a foreign page: the guard stands outside CORS.
  for (const std::string method : {"OPTIONS", "POST"}) {
    const auto r = http(method, server.url("/api/widgets"),
                        {"Origin: https://attacker.example", "Content-Type: application/json"}, R"({"name":"x"})");
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.body, testing::error_envelope("Forbidden.", "FORBIDDEN")) << method;
  }
  // A name that resolves elsewhere (DNS rebinding) is refused by its Host.
  const auto r = http("GET", server.url("/api/widgets"), {"Host: rebinding.example:80"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(calls->widgets, 0);
  // Loopback pages of the desktop application pass.
  EXPECT_EQ(http("GET", server.url("/api/widgets"), {"Origin: http://localhost:5173"}).status, 200);
}

TEST(RouteTreeLocalMode, ServesOnIpv6LoopbackWithItsBracketedHost) {
  std::unique_ptr<AppTestServer> server;
  try {
    server = std::make_unique<AppTestServer>(true, AppTestServer::MakeRouter{}, "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  // curl sends "Host: [::1]:<port>"; the local request guard takes it.
  const auto r = http("GET", server->url("/health"));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, kHealthBody);
}

TEST(RouteTreeRealtime, UpgradesAndForwardsBusMessages) {
  if (auto missing = http::test::ensure_node_ws()) GTEST_SKIP() << *missing;
  AppTestServer server(true);
  LogCapture logs;
  http::test::NodeWsClient client("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws", R"([{"await":1}])");
  ASSERT_TRUE(client.wait_for("\"open\""));
  // Registered once the connection task has run; publish until it is.
  for (int i = 0; i < 200 && server.services().ws_manager->client_count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server.services().event_bus->broadcast(realtime::WebSocketMessage::create("test.ping", json::object({{"n", 1}})));
  const auto line = client.wait_for("test.ping");
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(R"(\"n\":1)"), std::string::npos) << *line;

  const auto events = logs.with_message("http response");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].fields["path"], "/ws");
  EXPECT_EQ(events[0].fields["status"], 101);
  EXPECT_EQ(events[0].level, log::Level::info);
}

}  // namespace
}  // namespace kalvex::app::router
