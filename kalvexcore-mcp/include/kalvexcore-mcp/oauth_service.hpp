#pragma once
// McpOAuthService: OAuth 2.0 sign-in to an HTTP MCP server. A login finds the
// server's authorization endpoints, opens the browser at the authorization
// page (PKCE S256 and a state), takes the redirect on a loopback listener of
// its own, exchanges the code for tokens and stores them, encrypted, under
// the server URL. Each login has its own listener and state, so several may
// run at once; the discovery and the token request are each bounded by the
// request limit, the redirect by the wait.
//
//   McpOAuthService oauth(token_repo, AsyncHttpClient(), key);
//   auto answer = co_await oauth.login("https://mcp.example/mcp");  // one long call
//
// Shared; any thread may call.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api-types/mcp.hpp"
#include "kalvexcore-db/repos/oauth_tokens.hpp"
#include "kalvexcore-mcp/error.hpp"
#include "kalvexcore-runtime/async_http.hpp"

namespace kalvexcore_mcp {

// The data of one login, from the authorization request to the code exchange.
struct PendingLogin {
  std::string csrf_state;
  std::string pkce_verifier;
  std::string auth_url;
  std::string token_url;
  std::string redirect_uri;
};

class McpOAuthService {
 public:
  using Key = std::array<std::uint8_t, 32>;

  // `redirect_wait` is a setting (KALVEX_MCP_OAUTH_WAIT_MS; 120 s by default);
  // `request_limit` is the connection test's limit (KALVEX_MCP_TEST_TIMEOUT_MS;
  // 30 s), which bounds the discovery (both locations) and the token request.
  McpOAuthService(std::shared_ptr<kalvex::db::IOAuthTokenRepository> repo,
                  kalvexcore_runtime::http_client::AsyncHttpClient client, Key key,
                  std::chrono::milliseconds redirect_wait = std::chrono::seconds(120),
                  std::chrono::milliseconds request_limit = std::chrono::seconds(30));

  // The whole flow. A failure before the browser is opened is an OAuth
  // error (an endpoint that is no web address one the caller is told of:
  // BAD_REQUEST); after it, the answer carries the failure. The listener
  // answers any other request with an error page and goes on waiting: only
  // a request for "/callback" with this login's state ends the wait.
  boost::asio::awaitable<std::expected<kalvex::api::OAuthLoginResponse, McpError>> login(std::string server_url) const;
  // Idempotent: no stored token is no error.
  boost::asio::awaitable<std::expected<void, McpError>> logout(std::string server_url) const;
  // A stored token without an expiry, or one not yet expired.
  boost::asio::awaitable<std::expected<bool, McpError>> check_oauth_status(std::string server_url) const;
  boost::asio::awaitable<std::expected<std::vector<std::string>, McpError>> authenticated() const;

 private:
  std::shared_ptr<kalvex::db::IOAuthTokenRepository> repo_;
  kalvexcore_runtime::http_client::AsyncHttpClient client_;
  Key key_;
  std::chrono::milliseconds redirect_wait_;
  std::chrono::milliseconds request_limit_;
};

// The first line of a request to the listener: the target's path, and the
// decoded "code" and "state" of its query (a later one of a name wins).
struct CallbackTarget {
  std::string path;
  bool has_query = false;
  std::optional<std::string> code;
  std::optional<std::string> state;
};
// OAuth errors "Empty HTTP request", "Malformed HTTP request line".
std::expected<CallbackTarget, McpError> read_callback_target(std::string_view request);

// (code, state) of the browser's redirect request, whatever its path; OAuth
// errors those of read_callback_target, then "No query parameters in
// callback", "Missing 'code' in callback", "Missing 'state' in callback".
std::expected<std::pair<std::string, std::string>, McpError> parse_callback_query(std::string_view request);
// Percent-decoding with "+" as a space.
std::string url_decode(std::string_view text);

}  // namespace kalvexcore_mcp
