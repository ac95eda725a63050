// The application's global layers on their own, over a real socket: the
// error normaliser's replacement rules, the access log's levels and fields,
// and the local-mode CORS layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "http_test_support.hpp"
#include "kalvexcore-common/error.hpp"
#include "kalvexcore-http/router.hpp"
#include "kalvexcore/router/health.hpp"
#include "kalvexcore/router/layers.hpp"
#include "log_capture.hpp"

namespace kalvex::app::router {
namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;
using http::test::http;
using http::test::TestServer;
using testing::LogCapture;

TEST(AccessLogPieces, QueryKeysKeepNamesOnly) {
  struct Case {
    std::optional<std::string> query;
    std::string keys;
  };
  std::string twenty;
  std::string sixteen;
  for (int i = 0; i < 20; ++i) {
    twenty += (i ? "&k" : "k") + std::to_string(i) + "=v";
    if (i < 16) sixteen += (i ? ",k" : "k") + std::to_string(i);
  }
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"", ""},
      {"a=1&b=2&a=3", "a,b,a"},
      {"=x&&c", "c"},
      {" spaced =1&flag", "spaced,flag"},
      {"path=%2Ftmp%2Fsecret", "path"},
      {"a%20b=1", "a%20b"},
      {twenty, sixteen},
  };
  for (const auto& c : cases) EXPECT_EQ(query_keys(c.query), c.keys) << c.query.value_or("<none>");
}

TEST(AccessLogPieces, RequestIdIsTheClientsVisibleValueElseFresh) {
  auto id_for = [](std::optional<std::string> value) {
    Request req;
    if (value) req.headers.append("x-request-id", *value);
    return request_id_for(req);
  };
  EXPECT_EQ(id_for(" abc "), " abc ");
  EXPECT_EQ(id_for("req-1\tx"), "req-1\tx");
  for (const auto& fresh : {id_for(std::nullopt), id_for("   "), id_for("caf\xc3\xa9"), id_for("")}) {
    ASSERT_EQ(fresh.size(), 8u);
    EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos) << fresh;
  }
  EXPECT_NE(id_for(std::nullopt), id_for(std::nullopt));
}

// One route per canned answer, under the normaliser and the access log as the
// route tree stacks them.
struct Canned {
  std::string path;
  std::uint16_t status;
  std::string content_type;  // empty: none
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<ApiErrorLogContext> context;
};

http::RouteGroup canned_routes(const std::vector<Canned>& answers) {
  http::RouteGroup g;
  for (const auto& c : answers) {
    g.get(c.path, [c](Request&) -> awaitable<Response> {
      Response r;
      r.status = c.status;
      if (!c.content_type.empty()) r.headers.append("content-type", c.content_type);
      for (const auto& [n, v] : c.headers) r.headers.append(n, v);
      r.body = c.body;
      if (c.context) r.extensions.insert(*c.context);
      co_return r;
    });
  }
  return g;
}

http::RouterOptions global_layers() {
  http::RouterOptions o;
  o.layers = {access_log(), normalize_boundary_error_response()};
  return o;
}

TEST(ErrorNormaliser, ReplacesPlainErrorsAndLeavesJsonAndSuccessAlone) {
  const std::string api_error_body = R"({"success":false,"error":"Conversation not found","code":"NOT_FOUND","details":{"id":"c1"}})";
  struct Case {
    Canned answer;
    std::string body;  // expected body
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {{"/plain-400", 400, "text/plain; charset=utf-8", "Failed to parse", {}, {}},
       testing::error_envelope("Bad request.", "BAD_REQUEST"), "application/json"},
      {{"/empty-401", 401, "", "", {}, {}}, testing::error_envelope("Unauthorized.", "UNAUTHORIZED"), "application/json"},
      {{"/empty-403", 403, "", "", {}, {}}, testing::error_envelope("Forbidden.", "FORBIDDEN"), "application/json"},
      {{"/empty-409", 409, "", "", {}, {}}, testing::error_envelope("Conflict.", "CONFLICT"), "application/json"},
      {{"/empty-410", 410, "", "", {}, {}}, testing::error_envelope("Gone.", "GONE"), "application/json"},
      {{"/plain-413", 413, "text/plain", "length limit exceeded", {}, {}},
       testing::error_envelope("Request body is too large.", "PAYLOAD_TOO_LARGE"), "application/json"},
      {{"/plain-415", 415, "text/plain", "Expected request with `Content-Type: application/json`", {}, {}},
       testing::error_envelope("Unsupported media type.", "UNSUPPORTED_MEDIA_TYPE"), "application/json"},
      {{"/plain-422", 422, "text/plain", "missing field", {}, {}},
       testing::error_envelope("Unprocessable entity.", "UNPROCESSABLE_ENTITY"), "application/json"},
      {{"/plain-429", 429, "text/plain", "slow down", {{"retry-after", "30"}}, {}},
       testing::error_envelope("Rate limited", "RATE_LIMITED"), "application/json"},
      {{"/empty-500", 500, "", "", {}, {}}, testing::error_envelope("Internal server error.", "INTERNAL_ERROR"), "application/json"},
      {{"/proxy-502", 502, "text/html", "<h1>bad gateway</h1>", {}, {}},
       testing::error_envelope("Upstream service unavailable.", "BAD_GATEWAY"), "application/json"},
      {{"/plain-504", 504, "text/plain", "timeout", {}, {}}, testing::error_envelope("Request timed out.", "GATEWAY_TIMEOUT"),
       "application/json"},
      // A different case or another JSON type is not JSON to this check.
      {{"/upper-json", 400, "Application/JSON", "{}", {}, {}}, testing::error_envelope("Bad request.", "BAD_REQUEST"),
       "application/json"},
      {{"/problem-json", 400, "application/problem+json", "{}", {}, {}}, testing::error_envelope("Bad request.", "BAD_REQUEST"),
       "application/json"},
      // Already JSON: untouched, whatever the status.
      {{"/json-400", 400, "application/json; charset=utf-8", R"({"own":true})", {}, {}}, R"({"own":true})",
       "application/json; charset=utf-8"},
      {{"/api-error-404", 404, "application/json", api_error_body, {}, ApiErrorLogContext{"Conversation not found", "NOT_FOUND"}},
       api_error_body, "application/json"},
      // Statuses outside the table pass unchanged.
      {{"/plain-503", 503, "text/plain", "maintenance", {}, {}}, "maintenance", "text/plain"},
      {{"/plain-408", 408, "text/plain", "slow", {}, {}}, "slow", "text/plain"},
      {{"/plain-200", 200, "text/plain", "fine", {}, {}}, "fine", "text/plain"},
      {{"/html-201", 201, "text/html", "<p>made</p>", {}, {}}, "<p>made</p>", "text/html"},
      {{"/redirect", 302, "", "", {{"location", "/elsewhere"}}, {}}, "", ""},
  };
  std::vector<Canned> answers;
  for (const auto& c : cases) answers.push_back(c.answer);
  TestServer server(canned_routes(answers), global_layers());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.path);
    // libcurl would follow nothing; it reports the 302 as is.
    const auto r = http("GET", server.url(c.answer.path));
    EXPECT_EQ(r.status, c.answer.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type").value_or(""), c.content_type);
    EXPECT_EQ(r.header("content-length").value_or(""), std::to_string(c.body.size()));
    for (const auto& [name, value] : c.answer.headers) EXPECT_EQ(r.header(name).value_or("<missing>"), value);
  }
}

TEST(ErrorNormaliser, RouterMissesBecomeJsonWithAllowKept) {
  http::RouteGroup g;
  g.get("/thing", [](Request&) -> awaitable<Response> { co_return Response::text(200, "thing"); });
  TestServer server(std::move(g), global_layers());

  const auto missing = http("GET", server.url("/nowhere"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, testing::error_envelope("Route not found.", "NOT_FOUND"));
  EXPECT_EQ(missing.header("content-type").value_or(""), "application/json");

  const auto wrong = http("POST", server.url("/thing"), {"Content-Type: application/json"}, "{}");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, testing::error_envelope("Method not allowed.", "METHOD_NOT_ALLOWED"));
  EXPECT_EQ(wrong.header("allow").value_or(""), "GET,HEAD");
}

TEST(AccessLog, OneEventPerRequestAtTheLevelOfItsStatus) {
  const std::vector<Canned> answers = {
      {"/ok", 200, "text/plain", "ok", {}, {}},
      {"/unavailable", 503, "text/plain", "down", {}, {}},
      {"/api-500", 500, "application/json", R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})",
       {}, ApiErrorLogContext{"Internal server error.", "INTERNAL_ERROR"}},
  };
  TestServer server(canned_routes(answers), global_layers());
  LogCapture logs;

  http("GET", server.url("/ok?b=1&a=2"), {"X-Request-Id: trace-7"});
  http("GET", server.url("/nowhere?secret=hunter2"));
  http("GET", server.url("/unavailable"));
  http("GET", server.url("/api-500"));

  const auto events = logs.with_message("http response");
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) EXPECT_EQ(e.target, kAccessLogTarget);

  const auto& ok = events[0];
  EXPECT_EQ(ok.level, log::Level::info);
  EXPECT_EQ(ok.fields.size(), 6u) << ok.fields.dump();
  EXPECT_EQ(ok.fields["request_id"], "trace-7");
  EXPECT_EQ(ok.fields["method"], "GET");
  EXPECT_EQ(ok.fields["path"], "/ok");
  EXPECT_EQ(ok.fields["query_keys"], "b,a");
  EXPECT_EQ(ok.fields["status"], 200);
  EXPECT_TRUE(ok.fields["latency_ms"].is_number_unsigned());

  const auto& missing = events[1];
  EXPECT_EQ(missing.level, log::Level::warn);
  EXPECT_EQ(missing.fields.size(), 8u);
  EXPECT_EQ(missing.fields["status"], 404);
  EXPECT_EQ(missing.fields["path"], "/nowhere");
  EXPECT_EQ(missing.fields["query_keys"], "secret");
  EXPECT_EQ(missing.fields["error_code"], "NOT_FOUND");
  EXPECT_EQ(missing.fields["error_message"], "Route not found.");
  EXPECT_EQ(missing.fields.dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(missing.fields["request_id"].get<std::string>().size(), 8u);

  EXPECT_EQ(events[2].level, log::Level::error);
  EXPECT_EQ(events[2].fields["error_code"], "");
  EXPECT_EQ(events[2].fields["error_message"], "");

  EXPECT_EQ(events[3].level, log::Level::error);
  EXPECT_EQ(events[3].fields["error_code"], "INTERNAL_ERROR");
  EXPECT_EQ(events[3].fields["error_message"], "Internal server error.");
}

TEST(CorsLayer, AnswersEveryOptionsItselfAndNamesOnlyAnAdmittedOrigin) {
  http::RouteGroup g;
  g.get("/thing", [](Request&) -> awaitable<Response> { co_return Response::text(200, "thing"); });
  http::RouterOptions o;
  o.layers = {cors_layer(), access_log(), normalize_boundary_error_response()};
  TestServer server(std::move(g), std::move(o));
  LogCapture logs;

  for (const std::string path : {"/thing", "/nowhere"}) {
    const auto r = http("OPTIONS", server.url(path), {"Origin: app://desktop", "Access-Control-Request-Method: POST"});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin").value_or(""), "app://desktop");
    EXPECT_EQ(r.header("vary").value_or(""), "Origin");
    EXPECT_EQ(r.header("access-control-allow-methods").value_or(""), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers").value_or(""), "*");
    EXPECT_FALSE(r.header("access-control-allow-credentials"));
    EXPECT_FALSE(r.header("access-control-max-age"));
  }
  // The preflights never reached the access log.
  EXPECT_TRUE(logs.with_message("http response").empty());

  // Without an Origin (no browser) nothing is named; the answer is unchanged.
  const auto got = http("GET", server.url("/thing"));
  EXPECT_EQ(got.body, "thing");
  EXPECT_FALSE(got.header("access-control-allow-origin"));
  EXPECT_EQ(got.header("vary").value_or(""), "Origin");
  const auto missing = http("GET", server.url("/nowhere"), {"Origin: http://127.0.0.1:5173"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("access-control-allow-origin").value_or(""), "http://127.0.0.1:5173");
  EXPECT_EQ(logs.with_message("http response").size(), 2u);

  // Even without the guard in front, a refused origin is never named.
  for (const char* origin : {"https://evil.example", "null", "chrome-extension://abc"}) {
    SCOPED_TRACE(origin);
    const auto pre = http("OPTIONS", server.url("/thing"),
                          {std::string("Origin: ") + origin, "Access-Control-Request-Method: POST"});
    EXPECT_FALSE(pre.header("access-control-allow-origin"));
    EXPECT_FALSE(pre.header("access-control-allow-methods"));
    EXPECT_FALSE(pre.header("access-control-allow-headers"));
    EXPECT_FALSE(http("GET", server.url("/thing"), {std::string("Origin: ") + origin})
                     .header("access-control-allow-origin"));
  }
}

}  // namespace
}  // namespace kalvex::app::router
