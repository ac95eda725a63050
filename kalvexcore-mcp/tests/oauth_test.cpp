// The redirect of an OAuth login as the loopback listener reads it.
#include <gtest/gtest.h>

#include "kalvexcore-mcp/oauth_service.hpp"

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

}  // namespace
}  // namespace kalvexcore_mcp
