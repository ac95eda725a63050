#pragma once
// The reverse proxy in front of the preview servers: GET only, to
// 127.0.0.1:{port} of a running preview, with redirects rewritten onto the
// proxy path, a navigation guard in every HTML page and a frame policy.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kalvexcore-office/watch_manager.hpp"

namespace kalvexcore_office {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ProxyResponse {
  std::uint16_t status = 200;
  HeaderPairs headers;  // lower-case names, repeated names kept
  // The body in the parts it arrived in (an HTML page, which gets the guard,
  // as one part): they go out as they are, never joined.
  std::vector<std::string> body;
};

struct ProxyError {
  enum class Kind { PortNotActive, Timeout, Connect, Request };
  Kind kind = Kind::Request;
  std::string text;  // Connect, Request: the client's description
  std::uint16_t port = 0;
  std::string display() const;
  kalvex::ApiError to_api_error() const;
};

namespace proxy {
std::string build_target_url(std::uint16_t port, std::string_view path);
bool is_hop_by_hop(std::string_view lower_name);
std::string rewrite_location(std::string_view location, std::uint16_t port, std::string_view base);
bool is_html_content_type(const HeaderPairs& headers);
std::string inject_navigation_guard(std::string_view body, std::string_view base);
// The guard script for `base`.
std::string navigation_guard(std::string_view base);
}  // namespace proxy

class ProxyService {
 public:
  explicit ProxyService(std::shared_ptr<VqdxWatchManager> manager,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

  boost::asio::awaitable<std::expected<ProxyResponse, ProxyError>> forward(std::uint16_t port, std::string path,
                                                                           HeaderPairs headers, DocType kind);
  boost::asio::awaitable<std::expected<ProxyResponse, ProxyError>> forward_watch(std::uint16_t port, std::string path,
                                                                                 HeaderPairs headers);

 private:
  boost::asio::awaitable<std::expected<ProxyResponse, ProxyError>> forward_inner(std::uint16_t port, std::string path,
                                                                                 std::string base, HeaderPairs headers);
  std::shared_ptr<VqdxWatchManager> manager_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kalvexcore_office
