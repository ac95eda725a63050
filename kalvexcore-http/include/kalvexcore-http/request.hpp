#pragma once
// What a handler sees of one HTTP request. The server fills it from the wire;
// the router adds the path parameters of the route that matched.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvexcore-http/extensions.hpp"
#include "kalvexcore-http/headers.hpp"

namespace kalvex::http {

struct Endpoint {
  std::string address;  // textual IP address, without brackets
  std::uint16_t port = 0;
};

using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-decodes text; with plus_as_space, "+" becomes a space as in form
// data. Invalid escapes are kept literally.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Percent-encodes the UTF-8 bytes of text: ASCII letters, digits and "-._~"
// stay, a blank becomes "+" with space_as_plus (a query value) or "%20" (a
// path segment), every other byte "%XX" in upper-case hexadecimal. So a "/"
// or ".." in an identifier stays inside its one path segment.
std::string percent_encode(std::string_view text, bool space_as_plus = false);

// Splits a query ("a=1&b=x%20y") into decoded name/value pairs in order.
// Pieces without a name are kept with an empty name; a piece without "="
// has an empty value.
Params parse_query(std::string_view query);

namespace detail {
struct RouteEntry;
}

class Request {
 public:
  std::string method;               // as sent: "GET", "POST", ...
  std::string target;               // the raw request target
  std::string path;                 // raw (still percent-encoded) path, "/" when empty
  std::optional<std::string> query; // raw query after "?", absent when there was no "?"
  unsigned version = 11;            // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  // The body was longer than the route's limit and was not read; the body
  // extractors answer 413 for it and the connection closes after the answer.
  bool body_too_large = false;
  Endpoint remote;  // the peer of the connection
  Endpoint local;   // the address the connection was accepted on
  Params path_params;  // raw captures of the matched route, by name
  Extensions extensions;

  // The decoded query parameters, in order.
  Params query_params() const { return query ? parse_query(*query) : Params{}; }
  // The pattern of the matched route ("/api/teams/{id}"), empty when none.
  std::string_view route() const;
  bool is_head() const { return method == "HEAD"; }

 private:
  friend class Router;
  const detail::RouteEntry* route_ = nullptr;
  std::string_view allow_;  // methods of the path, when only the method missed
  bool path_matched_ = false;
  bool routed_ = false;
};

}  // namespace kalvex::http
