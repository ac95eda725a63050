#pragma once
// Asynchronous HTTP requests on libcurl, for clients that stream (model
// vendors, event streams) or must not hold a thread while they wait.
//
// All transfers of the process run on one driver thread (a libcurl multi
// handle, which also pools connections). Coroutines await the response head
// and then the body part by part; only a few parts are held ahead of the
// reader, after which the transfer pauses until the reader catches up, so a
// slow reader slows the peer instead of growing memory. Dropping a Response
// ends its transfer and closes the connection, even while the peer sends
// nothing. TLS certificates and host names are always verified.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvexcore_runtime::http_client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientSettings {
  // PEM file of the certificate authorities to trust instead of the system's.
  std::optional<std::string> ca_file;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Limit of the whole exchange, body included; none by default.
  std::optional<std::chrono::milliseconds> timeout;
  // Limit of a silence: no byte of the answer (head or body; comments and
  // pings of an event stream count) and none of the request sent for this
  // long fails the exchange with Kind::Timeout, whether the head has come or
  // not. A transfer paused because its reader is behind is not silent. None
  // or zero: no limit.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Sent unless the request names its own User-Agent.
  std::string user_agent;
  // Send the URL's path as given: by default "." and ".." segments are
  // resolved first, so an identifier ".." would address the parent route.
  bool path_as_is = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // sent in this order; an empty value is sent empty
  std::string body;    // sent for every method but GET and HEAD
  // Redirects followed for this request, over http and https only; none by
  // default (a 3xx is then the response). More fail the exchange.
  long max_redirects = 0;
  // Once a redirect was followed, refuse to connect to a loopback, private,
  // link-local or unspecified address: a public URL must not lead the server
  // into its own network.
  bool public_peers_after_redirect = false;
  // Tests only: libcurl "host:port:address" entries, so that a fixed host name
  // reaches a loopback server.
  std::vector<std::string> resolve;
};

struct RequestError {
  enum class Kind {
    Connect,     // no connection could be made (refused, unreachable, name lookup)
    Timeout,     // a configured time limit passed, whether connecting, sending or waiting
    Tls,         // handshake or certificate check failed
    InvalidUrl,  // the URL could not be used
    Transfer,    // the exchange broke off or the peer spoke no valid HTTP
    Cancelled,   // the awaiting operation was cancelled
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;  // the library's description

  bool is_connect() const { return kind == Kind::Connect; }
};

class AsyncTransfer;

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  const HeaderList& headers() const;
  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;

  // The next part of the body, or nullopt once it is complete. A cancelled
  // wait consumes nothing (Kind::Cancelled).
  boost::asio::awaitable<std::expected<std::optional<std::string>, RequestError>> next_chunk();
  // What next_chunk() would give at once, without suspending; none while the
  // next part has not arrived yet. A reader of a fast stream takes the parts
  // already here this way and only waits (racing whatever else it waits for)
  // once there are none.
  std::optional<std::expected<std::optional<std::string>, RequestError>> try_next_chunk();
  // The whole remaining body; more than `limit` bytes fail with Kind::Transfer.
  boost::asio::awaitable<std::expected<std::string, RequestError>> read_to_end(std::size_t limit);
  // The same, as the parts it arrived in (none for an empty body): a relay
  // that writes them out gathered never copies them into one string.
  boost::asio::awaitable<std::expected<std::vector<std::string>, RequestError>> read_parts(std::size_t limit);

 private:
  friend class AsyncHttpClient;
  explicit Response(std::shared_ptr<AsyncTransfer> t);
  std::shared_ptr<AsyncTransfer> transfer_;
};

// Settings shared by the requests of one user; copies share nothing mutable
// and may be used from any thread at once.
class AsyncHttpClient {
 public:
  explicit AsyncHttpClient(ClientSettings settings = {});

  // Completes once the response head has arrived (any status), or with the
  // failure of the exchange. Cancelling the wait abandons the transfer.
  boost::asio::awaitable<std::expected<Response, RequestError>> send(Request request) const;

  const ClientSettings& settings() const { return settings_; }

 private:
  ClientSettings settings_;
};

}  // namespace kalvexcore_runtime::http_client
