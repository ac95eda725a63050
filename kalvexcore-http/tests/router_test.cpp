// Routing, layers and extractors, driven through Router::handle without a
// socket (the server tests cover the same paths over the wire).
#include <gtest/gtest.h>

#include <stdexcept>

#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-http/extract.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvex::http {
namespace {

using boost::asio::awaitable;

Request make_request(std::string method, std::string target, std::string body = {}) {
  Request req;
  req.method = std::move(method);
  req.target = target;
  const auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  req.body = std::move(body);
  return req;
}

// Answers "<name> <param>=<decoded value> ..." so a test sees which route ran.
Handler named(std::string name) {
  return [name](Request& req) -> awaitable<Response> {
    std::string out = name;
    for (const auto& [key, raw] : req.path_params) out += " " + key + "=" + path_param(req, key).value();
    co_return Response::text(200, out);
  };
}

Router build(RouteGroup group, RouterOptions options = {}) {
  auto router = Router::build(std::move(group), std::move(options));
  if (!router) throw std::runtime_error(router.error());
  return std::move(*router);
}

TEST(Router, MatchesRoutesByPriorityAndAnswers404And405) {
  RouteGroup teams("/api/teams");
  teams.get("", named("list"))
      .post("", named("create"))
      .get("/new", named("new"))
      .get("/{id}", named("get"))
      .del("/{id}", named("delete"))
      .get("/{id}/members/{member}", named("member"));
  RouteGroup proxy;
  proxy.get("/api/ppt-proxy/{port}", named("proxy-root")).get("/api/ppt-proxy/{port}/{*path}", named("proxy"));
  RouteGroup root;
  root.get("/", named("root")).merge(std::move(teams)).merge(std::move(proxy));
  const Router router = build(std::move(root));
  EXPECT_EQ(router.route_count(), 9u);

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;
  } cases[] = {
      {"GET", "/", 200, "root", nullptr},
      {"GET", "/api/teams", 200, "list", nullptr},
      {"POST", "/api/teams", 200, "create", nullptr},
      {"GET", "/api/teams?x=1", 200, "list", nullptr},
      {"GET", "/api/teams/new", 200, "new", nullptr},
      {"GET", "/api/teams/abc", 200, "get id=abc", nullptr},
      {"GET", "/api/teams/a%20b%2Fc", 200, "get id=a b/c", nullptr},
      {"GET", "/api/teams/x/members/y", 200, "member id=x member=y", nullptr},
      // "new" is a literal child, but only the parameter leads on to members.
      {"GET", "/api/teams/new/members/z", 200, "member id=new member=z", nullptr},
      {"HEAD", "/api/teams/abc", 200, "get id=abc", nullptr},
      {"GET", "/api/ppt-proxy/8080", 200, "proxy-root port=8080", nullptr},
      {"GET", "/api/ppt-proxy/8080/a/b.css", 200, "proxy port=8080 path=a/b.css", nullptr},
      {"GET", "/api/ppt-proxy/8080/", 404, "", nullptr},
      {"GET", "/api/teams/", 404, "", nullptr},
      {"GET", "/api/team", 404, "", nullptr},
      {"GET", "/nothing/here", 404, "", nullptr},
      {"PUT", "/api/teams", 405, "", "GET,HEAD,POST"},
      {"POST", "/api/teams/abc", 405, "", "GET,HEAD,DELETE"},
      {"OPTIONS", "/", 405, "", "GET,HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request req = make_request(c.method, c.target);
    const Response res = kalvex::testkit::run_coroutine(router.handle(req));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    if (c.allow) {
      EXPECT_EQ(res.headers.first("allow").value_or("<none>"), c.allow);
    } else {
      EXPECT_FALSE(res.headers.contains("allow"));
    }
  }
}

TEST(Router, RejectsBadPatternsAndDuplicates) {
  struct Case {
    const char* first;
    const char* second;
    const char* error;
  } cases[] = {
      {"/a/{id}", "/a/{name}", "route registered twice: GET /a/{name} (same as /a/{id})"},
      {"/a", "/a", "route registered twice: GET /a"},
      {"/a/{}", nullptr, "invalid path parameter in route GET /a/{}"},
      {"/a/{*rest}/b", nullptr, "a catch-all parameter must end the route: GET /a/{*rest}/b"},
      {"/a/b{c}", nullptr, "invalid path segment in route GET /a/b{c}"},
  };
  for (const auto& c : cases) {
    RouteGroup g;
    g.get(c.first, named("x"));
    if (c.second) g.get(c.second, named("y"));
    auto router = Router::build(std::move(g));
    ASSERT_FALSE(router.has_value()) << c.first;
    EXPECT_EQ(router.error(), c.error);
  }
  RouteGroup relative("api");
  relative.get("/x", named("x"));
  EXPECT_FALSE(Router::build(std::move(relative)).has_value());
}

// Each layer writes its name on the way in and on the way out.
Layer tracer(std::string name) {
  return [name](Request& req, Next next) -> awaitable<Response> {
    std::string* trail = req.extensions.get<std::string>();
    *trail += name + ">";
    Response res = co_await next(req);
    *trail += "<" + name;
    co_return res;
  };
}

TEST(Router, LayersRunOutermostFirstAndGroupLayersOnlyForTheirRoutes) {
  RouteOptions route_layers;
  route_layers.layers.push_back(tracer("route"));
  RouteGroup inner;
  inner.get("/inner", [](Request& req) -> awaitable<Response> {
    *req.extensions.get<std::string>() += "handler";
    co_return Response::text(200, "ok");
  }, route_layers);
  inner.layer(tracer("inner"));
  RouteGroup outer;
  outer.layer(tracer("outer1"));
  outer.merge(std::move(inner));
  outer.layer(tracer("outer2"));  // added after the merge: still covers the merged routes
  outer.get("/outer", [](Request& req) -> awaitable<Response> {
    *req.extensions.get<std::string>() += "handler";
    co_return Response::text(200, "ok");
  });
  RouteGroup other;
  other.get("/other", named("other")).layer(tracer("other"));
  outer.merge(std::move(other));

  RouterOptions options;
  options.layers = {tracer("global1"), tracer("global2")};
  const Router router = build(std::move(outer), std::move(options));

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* trail;
  } cases[] = {
      {"GET", "/inner", 200, "global1>global2>outer1>outer2>inner>route>handler<route<inner<outer2<outer1<global2<global1"},
      {"GET", "/outer", 200, "global1>global2>outer1>outer2>handler<outer2<outer1<global2<global1"},
      {"GET", "/other", 200, "global1>global2>outer1>outer2>other><other<outer2<outer1<global2<global1"},
      {"GET", "/missing", 404, "global1>global2><global2<global1"},
      {"POST", "/inner", 405, "global1>global2><global2<global1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req = make_request(c.method, c.path);
    req.extensions.insert(std::string());
    const Response res = kalvex::testkit::run_coroutine(router.handle(req));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(*req.extensions.get<std::string>(), c.trail);
  }
}

TEST(Router, LayerCanAnswerAloneAndThrowingHandlerBecomes500) {
  RouteGroup guarded;
  guarded.get("/guarded", named("secret")).layer([](Request& req, Next next) -> awaitable<Response> {
    if (!req.headers.contains("x-pass")) co_return Response::text(401, "no");
    co_return co_await next(req);
  });
  RouteGroup g;
  g.merge(std::move(guarded));
  g.get("/boom", [](Request&) -> awaitable<Response> {
    throw std::runtime_error("boom");
    co_return Response::empty(200);
  });
  RouterOptions options;
  // The global layer must see the 500, as an error normaliser would.
  options.layers.push_back([](Request& req, Next next) -> awaitable<Response> {
    Response res = co_await next(req);
    res.headers.append("x-seen", std::to_string(res.status));
    co_return res;
  });
  const Router router = build(std::move(g), std::move(options));

  Request refused = make_request("GET", "/guarded");
  EXPECT_EQ(kalvex::testkit::run_coroutine(router.handle(refused)).status, 401);
  Request passed = make_request("GET", "/guarded");
  passed.headers.append("X-Pass", "1");
  EXPECT_EQ(kalvex::testkit::run_coroutine(router.handle(passed)).body, "secret");
  Request boom = make_request("GET", "/boom");
  const Response res = kalvex::testkit::run_coroutine(router.handle(boom));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.headers.first("x-seen").value_or(""), "500");
}

TEST(Router, BodyLimitComesFromRouteThenGroupThenDefault) {
  RouteOptions big;
  big.body_limit = 1000;
  RouteGroup child;
  child.post("/child", named("c"));
  RouteGroup limited;
  limited.body_limit(100).post("/limited", named("l")).post("/own", named("o"), big).merge(std::move(child));
  RouteGroup root;
  root.post("/plain", named("p")).merge(std::move(limited));
  RouterOptions options;
  options.body_limit = 5000;
  const Router router = build(std::move(root), std::move(options));
  struct Case {
    const char* path;
    std::size_t limit;
  } cases[] = {{"/plain", 5000}, {"/limited", 100}, {"/own", 1000}, {"/child", 100}, {"/unknown", 5000}};
  for (const auto& c : cases) {
    Request req = make_request("POST", c.path);
    EXPECT_EQ(router.match(req), c.limit) << c.path;
  }
  EXPECT_EQ(build(RouteGroup()).default_body_limit(), 10u * 1024 * 1024);
}

struct Point {
  int x = 0;
};

std::expected<Point, BodyError> read_point(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(BodyError{BodyError::Kind::syntax, "not JSON"});
  if (!value.is_object() || !value.contains("x") || !value["x"].is_number_integer())
    return std::unexpected(BodyError{BodyError::Kind::data, "x must be an integer"});
  return Point{value["x"].get<int>()};
}

TEST(Extractors, JsonBodyChecksTypeThenSizeThenShape) {
  struct Case {
    const char* content_type;  // nullptr: no header
    const char* body;
    bool too_large;
    int status;  // 0: accepted
  } cases[] = {
      {"application/json", R"({"x":5})", false, 0},
      {"application/json; charset=utf-8", R"({"x":5})", false, 0},
      {"Application/JSON", R"({"x":5})", false, 0},
      {"application/problem+json", R"({"x":5})", false, 0},
      {"text/plain", R"({"x":5})", false, 415},
      {nullptr, R"({"x":5})", false, 415},
      {"application/jsonx", R"({"x":5})", false, 415},
      {"text/plain", "", true, 415},
      {"application/json", "", true, 413},
      {"application/json", "{", false, 400},
      {"application/json", R"({"x":"five"})", false, 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content_type ? c.content_type : "<none>") + " " + c.body);
    Request req = make_request("POST", "/", c.body);
    if (c.content_type) req.headers.append("Content-Type", c.content_type);
    req.body_too_large = c.too_large;
    auto point = json_body<Point>(req, read_point);
    if (c.status == 0) {
      ASSERT_TRUE(point.has_value());
      EXPECT_EQ(point->x, 5);
    } else {
      ASSERT_FALSE(point.has_value());
      EXPECT_EQ(point.error().status, c.status);
    }
  }
  Request any = make_request("POST", "/", R"([1,"a"])");
  any.headers.append("content-type", "application/json");
  EXPECT_EQ(json_value(any).value(), json::parse(R"([1,"a"])"));
}

TEST(Extractors, PathQueryHeaderAndExtension) {
  Request req = make_request("GET", "/x?a=1&b=x%20y+z&a=3&flag&=v");
  req.path_params = {{"id", "42"}, {"bad", "%FF"}, {"word", "caf%C3%A9"}};
  req.headers.append("X-Text", "plain value");
  req.headers.append("X-Binary", "caf\xC3\xA9");

  EXPECT_EQ(path_param<int>(req, "id", [](std::string_view s) -> std::optional<int> { return std::stoi(std::string(s)); })
                .value(),
            42);
  auto not_int = path_param<int>(req, "word", [](std::string_view) -> std::optional<int> { return std::nullopt; });
  EXPECT_EQ(not_int.error().status, 400);
  EXPECT_EQ(path_param(req, "word").value(), "caf\xC3\xA9");
  EXPECT_EQ(path_param(req, "bad").error().status, 400);  // not UTF-8 once decoded
  EXPECT_EQ(path_param(req, "missing").error().status, 500);

  EXPECT_EQ(query_param(req, "a").value(), "1");
  EXPECT_EQ(query_param(req, "b").value(), "x y z");
  EXPECT_EQ(query_param(req, "flag").value(), "");
  EXPECT_FALSE(query_param(req, "nope").has_value());
  const Params all = req.query_params();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[2], (std::pair<std::string, std::string>{"a", "3"}));
  EXPECT_EQ(all[4], (std::pair<std::string, std::string>{"", "v"}));
  auto count = query<std::size_t>(req, [](const Params& p) -> std::expected<std::size_t, std::string> {
    if (p.size() > 3) return std::unexpected("too many");
    return p.size();
  });
  EXPECT_EQ(count.error().status, 400);

  EXPECT_EQ(header(req, "x-text").value(), "plain value");
  EXPECT_FALSE(header(req, "x-binary").has_value());
  EXPECT_TRUE(req.headers.first("x-binary").has_value());

  struct User {
    std::string id;
  };
  EXPECT_EQ(extension<User>(req).error().status, 500);
  req.extensions.insert(User{"u1"});
  EXPECT_EQ(extension<User>(req).value().get().id, "u1");

  Request big = make_request("POST", "/");
  big.body_too_large = true;
  EXPECT_EQ(body_bytes(big).error().status, 413);
  Request latin = make_request("POST", "/", "caf\xE9");
  EXPECT_EQ(body_text(latin).error().status, 400);
  EXPECT_EQ(body_bytes(latin).value(), "caf\xE9");
}

TEST(Messages, HeadersKeepOrderAndCompareNamesWithoutCase) {
  Headers h;
  h.append("Set-Cookie", "a=1");
  h.append("X-One", "1");
  h.append("set-cookie", "b=2");
  EXPECT_EQ(h.first("SET-COOKIE").value(), "a=1");
  EXPECT_EQ(h.all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  h.set("set-cookie", "c=3");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.begin()->second, "c=3");  // kept at the place of the first value
  h.set("X-New", "n");
  EXPECT_EQ(h.erase("x-one"), 1u);
  EXPECT_EQ(h.size(), 2u);
  EXPECT_FALSE(h.contains("x-one"));
  h.append("Connection", "keep-alive, Upgrade");
  EXPECT_TRUE(h.has_token("connection", "upgrade"));
  EXPECT_FALSE(h.has_token("connection", "close"));
  EXPECT_EQ(split_list(" a, ,b\t,"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(split_list(" , ").empty());
  EXPECT_TRUE(is_visible_text("a\tb ~"));
  EXPECT_FALSE(is_visible_text("a\x7f"));
}

TEST(Messages, SseEventsSplitDataIntoLines) {
  EXPECT_EQ(sse_event("", "hello"), "data: hello\n\n");
  EXPECT_EQ(sse_event("update", "a\nb\r\nc\rd", "7"), "event: update\nid: 7\ndata: a\ndata: b\ndata: c\ndata: d\n\n");
  EXPECT_EQ(sse_event("e", ""), "event: e\ndata: \n\n");
  const Response r = Response::sse([](BodyWriter&) -> awaitable<void> { co_return; });
  EXPECT_EQ(r.headers.first("content-type").value(), "text/event-stream");
  EXPECT_TRUE(r.is_streaming());
}

TEST(Messages, PercentDecoding) {
  EXPECT_EQ(percent_decode("a%20b%2x%"), "a b%2x%");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
}

}  // namespace
}  // namespace kalvex::http
