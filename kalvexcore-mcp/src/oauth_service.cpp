#include "kalvexcore-mcp/oauth_service.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-runtime/resolver.hpp"
#include "kalvexcore-runtime/spawn.hpp"

namespace kalvexcore_mcp {

namespace asio = boost::asio;
namespace http_client = kalvexcore_runtime::http_client;
using asio::ip::tcp;
using kalvex::json;

namespace {

constexpr std::string_view kOAuthTarget = "kalvexcore_mcp::oauth_service";
constexpr std::string_view kClientId = "kalvexcore";
constexpr std::string_view kCallbackPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
    "<html><body><h1>Authorization successful!</h1><p>You can close this window and return to "
    "Kalvex.</p></body></html>";

std::string random_token(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
  return kalvex::base64::encode_url(std::span<const std::uint8_t>(raw));
}

std::string s256(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return kalvex::base64::encode_url(std::span<const std::uint8_t>(digest));
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Only a web address may reach the opener or the token request.
std::expected<void, McpError> require_web_url(std::string_view url, std::string_view what) {
  const bool web = url.starts_with("https://") || url.starts_with("http://");
  const bool plain = std::all_of(url.begin(), url.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
  if (!web || !plain || url.find("://") + 3 >= url.size())
    return std::unexpected(McpError::oauth_invalid("Invalid " + std::string(what) + " URL: " + std::string(url)));
  return {};
}

struct Endpoints {
  std::string authorization;
  std::string token;
};

asio::awaitable<std::optional<Endpoints>> fetch_metadata(const http_client::AsyncHttpClient& client, std::string url) {
  http_client::Request request;
  request.url = std::move(url);
  request.max_redirects = 10;
  auto response = co_await client.send(std::move(request));
  if (!response || response->status() < 200 || response->status() > 299) co_return std::nullopt;
  auto body = co_await response->read_to_end(1024 * 1024);
  if (!body) co_return std::nullopt;
  auto doc = kalvex::from_json_text<json>(*body);
  if (!doc || !doc->is_object()) co_return std::nullopt;
  auto auth = doc->find("authorization_endpoint");
  auto token = doc->find("token_endpoint");
  if (auth == doc->end() || !auth->is_string() || token == doc->end() || !token->is_string()) co_return std::nullopt;
  co_return Endpoints{auth->get<std::string>(), token->get<std::string>()};
}

// Both metadata locations below the server URL, in order.
asio::awaitable<std::optional<Endpoints>> discover_endpoints(const http_client::AsyncHttpClient& client,
                                                             std::string base, std::string server_url) {
  if (auto found = co_await fetch_metadata(client, base + "/.well-known/oauth-authorization-server")) {
    kalvex::log::debug(kOAuthTarget, "Discovered OAuth metadata via RFC 8414", {{"server_url", server_url}});
    co_return found;
  }
  auto found = co_await fetch_metadata(client, base + "/.well-known/openid-configuration");
  if (found) kalvex::log::debug(kOAuthTarget, "Discovered OAuth metadata via OIDC", {{"server_url", server_url}});
  co_return found;
}

struct TokenAnswer {
  int status = 0;
  std::string body;
};

// The token request and its whole body; the client's failure text otherwise.
asio::awaitable<std::expected<TokenAnswer, std::string>> request_tokens(const http_client::AsyncHttpClient& client,
                                                                        http_client::Request request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error().text));
  TokenAnswer out;
  out.status = response->status();
  auto body = co_await response->read_to_end(1024 * 1024);
  if (!body) co_return std::unexpected(std::move(body.error().text));
  out.body = std::move(*body);
  co_return out;
}

// Reaps the opener as soon as it exits: the login waits minutes for its
// redirect, and an exited child nobody waits for stays a zombie (and keeps
// its pidfd open here) until then. The watch ends with the login at the
// latest (its sender of `login_over` goes); the handle then goes as it did
// before: an opener still running is handed to the background reaper, its
// group (the browser) left alone.
asio::awaitable<void> reap_opener(kalvexcore_runtime::spawn::Child opener, kalvex::OneShotReceiver<bool> login_over) {
  using namespace asio::experimental::awaitable_operators;
  try {
    auto ended = co_await kalvex::serialized(opener.wait() || login_over.async_recv());
    // An opener that ran and failed (no browser to hand the page to) leaves
    // the login waiting, as one that could not start does.
    if (ended.index() == 0 && std::get<0>(ended) && !std::get<0>(ended)->success())
      kalvex::log::warn(kOAuthTarget, "Failed to open browser", {{"error", std::get<0>(ended)->to_string()}});
  } catch (const std::exception& e) {
    // The handle's drop below still reaps it, or hands it on.
    kalvex::log::debug(kOAuthTarget, "Could not wait for the browser opener", {{"error", e.what()}});
  }
}

// `op` within `limit`; none when the limit came first (`op` is then
// cancelled, which abandons its transfer).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await kalvex::serialized(std::move(op) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

std::string whole_seconds(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
}

constexpr std::string_view kCallbackPath = "/callback";
constexpr std::size_t kCallbackRequestLimit = 4096;
constexpr std::string_view kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kRefusedAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The loopback listener of one login. It serves its connections side by side
// and answers each that is not the redirect (another path, another or no
// state, a request it cannot read) with an error page, so that a stray
// connection (a port scan, a silent socket, a forged redirect) neither ends
// the login nor holds up the browser's redirect. The first request for the
// redirect path with this login's state decides the outcome. Everything runs
// on its strand.
class CallbackListener : public std::enable_shared_from_this<CallbackListener> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  using Outcome = std::expected<std::string, McpError>;

  CallbackListener(Strand strand, std::string state)
      : strand_(strand), acceptor_(strand), timer_(strand), state_(std::move(state)) {}

  // Opened and bound by the login before the wait.
  tcp::acceptor& acceptor() { return acceptor_; }

  // On the strand: the code, or the failure the redirect brought; none when
  // `limit` passed first. The listener and every connection still open are
  // closed when it returns.
  asio::awaitable<std::optional<Outcome>> wait(std::chrono::milliseconds limit) {
    asio::co_spawn(strand_, accept_loop(shared_from_this()), asio::detached);
    timer_.expires_after(limit);
    [[maybe_unused]] auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    done_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (const auto& socket : open_) socket->close(ignored);
    open_.clear();
    co_return std::move(outcome_);
  }

 private:
  void finish(Outcome outcome) {
    if (done_) return;
    done_ = true;
    outcome_ = std::move(outcome);
    timer_.cancel();
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<CallbackListener> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (self->done_) co_return;
      if (ec) {
        self->finish(std::unexpected(McpError::oauth("Failed to accept connection: " + ec.message())));
        co_return;
      }
      auto held = std::make_shared<tcp::socket>(std::move(socket));
      self->open_.push_back(held);
      asio::co_spawn(self->strand_, serve(self, std::move(held)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<CallbackListener> self, std::shared_ptr<tcp::socket> socket) {
    // A browser sends its request line at once; a peer that trickles or
    // sends nothing holds only its own connection.
    std::string request(kCallbackRequestLimit, '\0');
    std::size_t got = 0;
    for (;;) {
      auto [ec, n] = co_await socket->async_read_some(asio::buffer(request.data() + got, request.size() - got),
                                                      asio::as_tuple(asio::use_awaitable));
      got += n;
      if (ec || n == 0 || got == request.size()) break;
      if (std::string_view(request.data(), got).find('\n') != std::string_view::npos) break;
    }
    if (self->done_) co_return;
    request.resize(got);
    auto target = read_callback_target(kalvex::text::lossy_utf8(std::move(request)));
    std::string_view answer = kNotFoundAnswer;
    if (target && target->path == kCallbackPath) {
      answer = kRefusedAnswer;
      if (target->state && *target->state == self->state_) {
        // Taken off the list first, so that closing the rest spares its page.
        std::erase(self->open_, socket);
        if (!target->code) {
          // The provider sent the browser back without a code (it refused).
          self->finish(std::unexpected(McpError::oauth("Missing 'code' in callback")));
          co_return;
        }
        self->finish(std::move(*target->code));
        answer = kCallbackPage;
      }
    }
    [[maybe_unused]] auto written =
        co_await asio::async_write(*socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
    std::erase(self->open_, socket);
  }

  Strand strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer timer_;
  std::string state_;
  std::vector<std::shared_ptr<tcp::socket>> open_;
  std::optional<Outcome> outcome_;
  bool done_ = false;
};

std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += url_encode(k);
    out += '=';
    out += url_encode(v);
  }
  return out;
}

}  // namespace

std::string url_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<CallbackTarget, McpError> read_callback_target(std::string_view request) {
  const std::size_t eol = request.find('\n');
  std::string_view line = request.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (request.empty() || line.empty()) return std::unexpected(McpError::oauth("Empty HTTP request"));
  const std::size_t first_space = line.find_first_of(" \t");
  if (first_space == std::string_view::npos) return std::unexpected(McpError::oauth("Malformed HTTP request line"));
  std::string_view rest = line.substr(first_space);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  const std::string_view target = rest.substr(0, rest.find_first_of(" \t"));
  if (target.empty()) return std::unexpected(McpError::oauth("Malformed HTTP request line"));
  CallbackTarget out;
  const std::size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return out;
  out.has_query = true;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, eq);
    if (key == "code") out.code = url_decode(piece.substr(eq + 1));
    if (key == "state") out.state = url_decode(piece.substr(eq + 1));
  }
  return out;
}

std::expected<std::pair<std::string, std::string>, McpError> parse_callback_query(std::string_view request) {
  auto target = read_callback_target(request);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!target->has_query) return std::unexpected(McpError::oauth("No query parameters in callback"));
  if (!target->code) return std::unexpected(McpError::oauth("Missing 'code' in callback"));
  if (!target->state) return std::unexpected(McpError::oauth("Missing 'state' in callback"));
  return std::pair{std::move(*target->code), std::move(*target->state)};
}

McpOAuthService::McpOAuthService(std::shared_ptr<kalvex::db::IOAuthTokenRepository> repo,
                                 http_client::AsyncHttpClient client, Key key, std::chrono::milliseconds redirect_wait,
                                 std::chrono::milliseconds request_limit)
    : repo_(std::move(repo)),
      client_(std::move(client)),
      key_(key),
      redirect_wait_(redirect_wait),
      request_limit_(request_limit) {}

asio::awaitable<std::expected<void, McpError>> McpOAuthService::logout(std::string server_url) const {
  auto removed = co_await repo_->remove(server_url);
  if (!removed && removed.error().kind() != kalvex::db::DbError::Kind::NotFound)
    co_return std::unexpected(McpError::database(removed.error()));
  kalvex::log::debug(kOAuthTarget, removed ? "OAuth token deleted" : "No OAuth token to delete (idempotent)",
                     {{"server_url", server_url}});
  co_return std::expected<void, McpError>{};
}

asio::awaitable<std::expected<bool, McpError>> McpOAuthService::check_oauth_status(std::string server_url) const {
  auto row = co_await repo_->get_by_url(std::move(server_url));
  if (!row) co_return std::unexpected(McpError::database(row.error()));
  if (!*row) co_return false;
  if ((*row)->expires_at && kalvex::timestamp::now_ms() >= *(*row)->expires_at) co_return false;
  co_return true;
}

asio::awaitable<std::expected<std::vector<std::string>, McpError>> McpOAuthService::authenticated() const {
  auto urls = co_await repo_->list_authenticated_urls();
  if (!urls) co_return std::unexpected(McpError::database(urls.error()));
  co_return std::move(*urls);
}

asio::awaitable<std::expected<kalvex::api::OAuthLoginResponse, McpError>> McpOAuthService::login(
    std::string server_url) const {
  // 1. Discovery, below the server's own path, within the request limit.
  std::string base = server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto discovered = co_await within(request_limit_, discover_endpoints(client_, std::move(base), server_url));
  if (!discovered)
    co_return std::unexpected(McpError::oauth("Failed to discover OAuth endpoints for '" + server_url +
                                              "': no answer within " + whole_seconds(request_limit_)));
  if (!*discovered)
    co_return std::unexpected(McpError::oauth("Failed to discover OAuth endpoints for '" + server_url +
                                              "': no .well-known/oauth-authorization-server or "
                                              ".well-known/openid-configuration found"));
  const Endpoints endpoints = std::move(**discovered);
  if (auto ok = require_web_url(endpoints.authorization, "auth"); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = require_web_url(endpoints.token, "token"); !ok) co_return std::unexpected(std::move(ok.error()));

  // 2. This login's own loopback listener for the redirect, with its own
  // state: logins at once do not meet. It closes when the wait ends.
  const auto ex = co_await asio::this_coro::executor;
  PendingLogin login;
  login.csrf_state = random_token(16);
  login.pkce_verifier = random_token(32);
  if (login.csrf_state.empty() || login.pkce_verifier.empty())
    co_return std::unexpected(McpError::oauth("Failed to generate random state"));
  const auto strand = asio::make_strand(ex);
  auto callbacks = std::make_shared<CallbackListener>(strand, login.csrf_state);
  tcp::acceptor& listener = callbacks->acceptor();
  boost::system::error_code ec;
  listener.open(tcp::v4(), ec);
  if (!ec) listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(McpError::oauth("Failed to bind callback server: " + ec.message()));
  const auto port = listener.local_endpoint(ec).port();
  if (ec) co_return std::unexpected(McpError::oauth("Failed to get callback port: " + ec.message()));

  login.redirect_uri = "http://127.0.0.1:" + std::to_string(port) + std::string(kCallbackPath);
  login.auth_url = endpoints.authorization;
  login.token_url = endpoints.token;
  const std::string authorize =
      login.auth_url + (login.auth_url.find('?') == std::string::npos ? "?" : "&") +
      form({{"response_type", "code"},
            {"client_id", kClientId},
            {"state", login.csrf_state},
            {"code_challenge", s256(login.pkce_verifier)},
            {"code_challenge_method", "S256"},
            {"redirect_uri", login.redirect_uri}});

  // 3. The browser; an opener that fails leaves the login waiting.
  kalvex::log::debug(kOAuthTarget, "Opening browser for OAuth authorization", {{"server_url", server_url}});
  std::optional<kalvex::OneShotSender<bool>> opener_watch;  // dropped with the login: the watch ends
  if (auto program = kalvexcore_runtime::resolver::resolve_command_path("xdg-open")) {
    kalvexcore_runtime::spawn::Builder b(program->string());
    b.arg(authorize);
    b.stdin_mode(kalvexcore_runtime::spawn::Stdio::Null)
        .stdout_mode(kalvexcore_runtime::spawn::Stdio::Null)
        .stderr_mode(kalvexcore_runtime::spawn::Stdio::Null);
    auto child = std::move(b).spawn(ex);
    if (child) {
      // The browser it starts may outlive the login.
      child->keep_group_on_drop();
      auto [over_tx, over_rx] = kalvex::OneShot<bool>::make();
      opener_watch.emplace(std::move(over_tx));
      asio::co_spawn(ex, reap_opener(std::move(*child), std::move(over_rx)), asio::detached);
    } else {
      kalvex::log::warn(kOAuthTarget, "Failed to open browser", {{"error", child.error().message()}});
    }
  } else {
    kalvex::log::warn(kOAuthTarget, "Failed to open browser", {{"error", "no URL opener on the PATH"}});
  }

  auto fail = [](const McpError& error) {
    kalvex::api::OAuthLoginResponse out;
    out.success = false;
    out.error = error.to_string();
    return out;
  };

  // 4. The redirect, within the wait.
  auto outcome = co_await kalvex::await_on(strand, callbacks->wait(redirect_wait_));
  if (!outcome)
    co_return fail(McpError::oauth("OAuth callback timed out \u2014 no redirect received within " +
                                   whole_seconds(redirect_wait_)));
  if (!*outcome) co_return fail(outcome->error());
  const std::string code = std::move(**outcome);

  // 5. The code for tokens, with no redirect followed: the code and the
  // verifier go to the discovered token endpoint only.
  http_client::Request token;
  token.method = "POST";
  token.url = login.token_url;
  token.max_redirects = 0;
  token.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  token.body = form({{"grant_type", "authorization_code"},
                     {"code", code},
                     {"code_verifier", login.pkce_verifier},
                     {"client_id", kClientId},
                     {"redirect_uri", login.redirect_uri}});
  auto answered = co_await within(request_limit_, request_tokens(client_, std::move(token)));
  if (!answered)
    co_return fail(McpError::oauth("Token exchange failed: no answer within " + whole_seconds(request_limit_)));
  if (!*answered) co_return fail(McpError::oauth("Token exchange failed: " + answered->error()));
  const int status = (*answered)->status;
  const std::string& body_text = (*answered)->body;
  auto doc = kalvex::from_json_text<json>(body_text);
  if (status < 200 || status > 299) {
    std::string why = "Server returned error response (HTTP " + std::to_string(status) + ")";
    if (doc && doc->is_object() && doc->contains("error") && (*doc)["error"].is_string()) why += ": " + (*doc)["error"].get<std::string>();
    co_return fail(McpError::oauth("Token exchange failed: " + why));
  }
  if (!doc || !doc->is_object() || !doc->contains("access_token") || !(*doc)["access_token"].is_string())
    co_return fail(McpError::oauth("Token exchange failed: not a token response"));

  // 6. Stored sealed under the server URL.
  kalvex::db::OAuthTokenUpsert row;
  row.server_url = server_url;
  auto access = kalvex::crypto::encrypt_string((*doc)["access_token"].get<std::string>(), key_);
  if (!access) co_return fail(McpError::oauth("Failed to encrypt token"));
  row.access_token = std::move(*access);
  if (auto it = doc->find("refresh_token"); it != doc->end() && it->is_string()) {
    auto sealed = kalvex::crypto::encrypt_string(it->get<std::string>(), key_);
    if (!sealed) co_return fail(McpError::oauth("Failed to encrypt token"));
    row.refresh_token = std::move(*sealed);
  }
  if (auto it = doc->find("expires_in"); it != doc->end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
    row.expires_at = kalvex::timestamp::now_ms() + it->get<std::int64_t>() * 1000;
  auto stored = co_await repo_->upsert(std::move(row));
  if (!stored) co_return fail(McpError::database(stored.error()));
  kalvex::log::debug(kOAuthTarget, "OAuth tokens stored successfully", {{"server_url", server_url}});
  kalvex::api::OAuthLoginResponse out;
  out.success = true;
  co_return out;
}

}  // namespace kalvexcore_mcp
