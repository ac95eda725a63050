// Single sign-on against a stand-in for the hosted account service, served
// by the HTTP core on loopback.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "auth_test_support.hpp"

namespace kalvex::auth {
namespace {

using namespace testing;

// Answers by the "jwt" it is sent; records what it received.
struct AccountService {
  struct Seen {
    std::string path;
    std::string body;
    std::string content_type;
    bool authorization = false;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  std::unique_ptr<http::test::TestServer> server;

  AccountService() {
    http::RouteGroup g;
    g.post("/ras/verify-sso", [this](http::Request& req) -> boost::asio::awaitable<http::Response> {
      {
        std::lock_guard lock(mu);
        seen.push_back(Seen{req.path, req.body, std::string(req.headers.first("content-type").value_or("")),
                            req.headers.contains("authorization")});
      }
      const std::string jwt = parse_json(req.body).value()["jwt"].get<std::string>();
      if (jwt == "good") co_return http::Response::json_text(200, R"({"data":{"user_id":"hosted-42"}})");
      if (jwt == "empty-id") co_return http::Response::json_text(200, R"({"data":{"user_id":""}})");
      if (jwt == "numeric-id") co_return http::Response::json_text(200, R"({"data":{"user_id":42}})");
      if (jwt == "no-data") co_return http::Response::json_text(200, R"({"ok":true})");
      if (jwt == "not-json") co_return http::Response::text(200, "fine");
      if (jwt == "not-owner") co_return http::Response::json_text(403, R"({"text":"device belongs to someone else"})");
      if (jwt == "unpaid") co_return http::Response::json_text(402, R"({"text":""})");
      if (jwt == "expired") co_return http::Response::text(401, "no");
      if (jwt == "missing") co_return http::Response::text(404, "");
      if (jwt == "slow") {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(700));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      co_return http::Response::text(500, "broken");
    });
    server = std::make_unique<http::test::TestServer>(std::move(g));
  }
};

TEST(HttpSsoVerifier, TurnsEachAnswerOfTheServiceIntoAUserIdOrAFailure) {
  AccountService service;
  HttpSsoVerifier verifier(service.server->url("") + "//", std::chrono::milliseconds(500));
  using K = SsoError::Kind;
  struct Case {
    std::string jwt;
    std::expected<std::string, SsoError> expected;
  };
  const std::string empty_payload = "unexpected empty payload from verify-sso";
  const Case cases[] = {
      {"good", "hosted-42"},
      {"empty-id", std::unexpected(SsoError{K::Upstream, 0, empty_payload})},
      {"numeric-id", std::unexpected(SsoError{K::Upstream, 0, empty_payload})},
      {"no-data", std::unexpected(SsoError{K::Upstream, 0, empty_payload})},
      {"not-json", std::unexpected(SsoError{K::Upstream, 0, empty_payload})},
      {"not-owner", std::unexpected(SsoError{K::Rejected, 403, "device belongs to someone else"})},
      {"unpaid", std::unexpected(SsoError{K::Rejected, 402, ""})},
      {"expired", std::unexpected(SsoError{K::Rejected, 401, "401 Unauthorized"})},
      {"missing", std::unexpected(SsoError{K::Upstream, 0, "verify-sso returned 404 Not Found"})},
      {"boom", std::unexpected(SsoError{K::Upstream, 0, "verify-sso returned 500 Internal Server Error"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jwt);
    EXPECT_EQ(kalvex::testkit::run_coroutine(verifier.verify(c.jwt, "device-1")), c.expected);
  }
  std::lock_guard lock(service.mu);
  ASSERT_FALSE(service.seen.empty());
  EXPECT_EQ(service.seen[0].path, "/ras/verify-sso") << "trailing slashes of the base are dropped";
  EXPECT_EQ(service.seen[0].body, R"({"device_id":"device-1","jwt":"good"})");
  EXPECT_EQ(service.seen[0].content_type, "application/json");
  EXPECT_FALSE(service.seen[0].authorization);
}

TEST(HttpSsoVerifier, AServiceThatDoesNotAnswerInTimeIsAnUpstreamFailure) {
  AccountService service;
  HttpSsoVerifier verifier(service.server->url(""), std::chrono::milliseconds(200));
  auto r = kalvex::testkit::run_coroutine(verifier.verify("slow", "d"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SsoError::Kind::Upstream);
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;

  HttpSsoVerifier nowhere("http://127.0.0.1:1", std::chrono::milliseconds(500));
  auto down = kalvex::testkit::run_coroutine(nowhere.verify("good", "d"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, SsoError::Kind::Upstream);
}

TEST(SsoRoute, AnswersByTheVerifiersVerdictAndSignsInThePrimaryAccount) {
  AccountService service;
  ServerOptions o;
  o.sso = std::make_shared<HttpSsoVerifier>(service.server->url(""), std::chrono::milliseconds(1000));
  struct Case {
    std::string body;
    long status;
    std::string expected;  // empty: a session
  };
  const Case cases[] = {
      {R"({"jwt":"  ","device_id":"d"})", 400, error_body("jwt and device_id are required", "BAD_REQUEST")},
      {R"({"jwt":"not-owner","device_id":"d"})", 403, error_body("device belongs to someone else", "NOT_DEVICE_OWNER")},
      {R"({"jwt":"expired","device_id":"d"})", 401, error_body("401 Unauthorized", "UNAUTHORIZED")},
      {R"({"jwt":"boom","device_id":"d"})", 502, error_body("Upstream service unavailable.", "BAD_GATEWAY")},
      {R"({"jwt":"good","device_id":"d"})", 200, ""},
  };
  AuthServer s(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = s.post("/api/auth/vantorel-sso", c.body, with_csrf());
    EXPECT_EQ(r.status, c.status);
    if (c.expected.empty()) {
      EXPECT_EQ(body_json(r)["user"], (json{{"id", "system_default_user"}, {"username", "admin"}}));
      EXPECT_TRUE(cookie_named(r, "kalvexcore-session"));
    } else {
      EXPECT_EQ(r.body, c.expected);
    }
  }
  std::lock_guard lock(service.mu);
  EXPECT_EQ(service.seen.size(), 4u) << "a blank token is refused without asking the service";
}

TEST(SsoRoute, WithoutAConfiguredServiceEverySingleSignOnIsAServerError) {
  AuthServer s;
  auto r = s.post("/api/auth/vantorel-sso", R"({"jwt":"","device_id":""})", with_csrf());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error_body("Internal server error.", "INTERNAL_ERROR"));
}

}  // namespace
}  // namespace kalvex::auth
