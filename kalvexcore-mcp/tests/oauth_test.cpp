// The redirect of an OAuth login as the loopback listener reads it, and a
// login against a scripted authorization server with a stand-in opener.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-mcp/oauth_service.hpp"
#include "support/http_server.hpp"

namespace kalvexcore_mcp {
namespace {

TEST(OAuthCallback, TakesCodeAndStateFromTheRequestLine) {
  struct Case {
    std::string request;
    std::optional<std::pair<std::string, std::string>> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET /callback?code=a%2Bb+c&state=s1 HTTP/1.1\r\nHost: x\r\n\r\n", std::pair{"a+b c", "s1"}, ""},
      {"GET /elsewhere?state=1&code=c&state=2&flag HTTP/1.1\r\n", std::pair{"c", "2"}, ""},
      {"GET /callback?code=x=y&state=%zz HTTP/1.1", std::pair{"x=y", "%zz"}, ""},
      {"", std::nullopt, "Empty HTTP request"},
      {"GET\r\n", std::nullopt, "Malformed HTTP request line"},
      {"GET /callback HTTP/1.1\r\n", std::nullopt, "No query parameters in callback"},
      {"GET /callback?state=s HTTP/1.1\r\n", std::nullopt, "Missing 'code' in callback"},
      {"GET /callback?code=c HTTP/1.1\r\n", std::nullopt, "Missing 'state' in callback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto got = parse_callback_query(c.request);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), McpError::oauth(c.error));
    }
  }
  EXPECT_EQ(url_decode("%41%zz%4"), "A%zz%4");
}

// What the listener judges a request by: its path, and code and state only
// when given.
TEST(OAuthCallback, ReadsThePathBesideCodeAndState) {
  auto full = read_callback_target("GET /callback?state=s&code=c HTTP/1.1\r\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->path, "/callback");
  EXPECT_TRUE(full->has_query);
  EXPECT_EQ(full->code, "c");
  EXPECT_EQ(full->state, "s");
  auto bare = read_callback_target("GET /favicon.ico HTTP/1.1\r\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "/favicon.ico");
  EXPECT_FALSE(bare->has_query);
  EXPECT_FALSE(bare->code || bare->state);
  auto refused = read_callback_target("GET /callback?error=access_denied&state=s HTTP/1.1");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->code);
  EXPECT_EQ(refused->state, "s");
  EXPECT_EQ(read_callback_target("\r\n").error(), McpError::oauth("Empty HTTP request"));
}

// The value of `name` in the query of `url`, decoded.
std::string query_value(const std::string& url, const std::string& name) {
  std::istringstream query(url.substr(url.find('?') + 1));
  for (std::string pair; std::getline(query, pair, '&');) {
    if (pair.starts_with(name + "=")) return url_decode(pair.substr(name.size() + 1));
  }
  return {};
}

// Waits for a file the opener writes last (a minute at most).
std::string read_when_written(const std::filesystem::path& path) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 6000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

TEST(OAuthLogin, TheBrowserOpenerIsReapedWhileTheLoginStillWaits) {
  using namespace std::chrono_literals;
  std::mutex base_mu;
  std::string base;
  kalvex_test::HttpServer peer([&](const std::string& path) -> kalvex_test::HttpResponse {
    std::lock_guard lock(base_mu);
    if (path == "/.well-known/oauth-authorization-server") {
      const kalvex::json doc = {{"authorization_endpoint", base + "/authorize"}, {"token_endpoint", base + "/token"}};
      return {.status = 200, .body = doc.dump(), .stall_after = std::nullopt};
    }
    return {.status = 400, .body = R"({"error":"invalid_grant"})", .stall_after = std::nullopt};
  });
  {
    std::lock_guard lock(base_mu);
    base = peer.base();
  }
  struct Case {
    int exit_code;
    std::optional<std::string> warning;  // "Failed to open browser" with this error
  };
  for (const Case& c : {Case{0, std::nullopt}, Case{3, "exit status: 3"}}) {
    SCOPED_TRACE(c.exit_code);
    kalvex::testkit::TempDir dir;
    // The opener hands the page to no browser: it notes the address and its
    // own pid, and exits at once.
    const auto opener = dir.write("bin/xdg-open", "#!/bin/sh\necho \"$1\" > '" + (dir / "url").string() +
                                                      "'\necho $$ > '" + (dir / "pid.tmp").string() + "'\nmv '" +
                                                      (dir / "pid.tmp").string() + "' '" + (dir / "pid").string() +
                                                      "'\nexit " + std::to_string(c.exit_code) + "\n");
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
    kalvex::testkit::ScopedEnv env("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    kalvex::testkit::LogCapture logs(kalvex::log::Level::warn);

    // A wait far longer than the test: the login is still waiting below.
    const McpOAuthService oauth(nullptr, kalvexcore_runtime::http_client::AsyncHttpClient(), McpOAuthService::Key{},
                                std::chrono::minutes(10));
    boost::asio::io_context ctx;
    kalvex::testkit::ContextThreads threads(ctx, 2);
    kalvex::testkit::RemoteCoroutine<std::expected<kalvex::api::OAuthLoginResponse, McpError>> login(
        ctx.get_executor(), oauth.login(peer.base()));
    const std::string pid_text = read_when_written(dir / "pid");
    ASSERT_FALSE(pid_text.empty()) << "the opener never ran";
    const std::filesystem::path entry = "/proc/" + pid_text;
    // The opener is this process's child: until someone reaps it, its exit
    // leaves it in the process table as a zombie.
    for (int i = 0; i < 6000 && std::filesystem::exists(entry); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists(entry)) << "the opener that exited was not reaped";
    const auto warned = logs.with_message("Failed to open browser");
    if (c.warning) {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].fields.at("error"), *c.warning);
    } else {
      EXPECT_TRUE(warned.empty());
    }

    // Still waiting: the redirect it takes now ends the login.
    std::ifstream url_file(dir / "url");
    std::string url;
    std::getline(url_file, url);
    kalvexcore_runtime::http_client::Request redirect;
    redirect.url = query_value(url, "redirect_uri") + "?code=c&state=" + query_value(url, "state");
    auto visit = [&]() -> boost::asio::awaitable<int> {
      kalvexcore_runtime::http_client::AsyncHttpClient client;
      auto answer = co_await client.send(std::move(redirect));
      co_return answer ? answer->status() : 0;
    };
    EXPECT_EQ(kalvex::testkit::run_coroutine_on(ctx.get_executor(), visit()), 200);
    auto answer = login.get();
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->error,
              "OAuth error: Token exchange failed: Server returned error response (HTTP 400): invalid_grant");
  }
}

}  // namespace
}  // namespace kalvexcore_mcp
