#include "kalvexcore-office/proxy.hpp"

#include "kalvexcore-common/text.hpp"
#include "kalvexcore-http/headers.hpp"
#include "kalvexcore-runtime/async_http.hpp"

namespace kalvexcore_office {

namespace http_client = kalvexcore_runtime::http_client;
using boost::asio::awaitable;

namespace {

// Rewrites in-page navigation onto the proxy path: location.assign/replace,
// history.pushState/replaceState, location.href and clicks on links whose
// href starts with a single "/".
constexpr std::string_view kGuardTemplate = R"JS(<script>
(function (b) {
  var rw = function (u) {
    if (!u) return u;
    var s = String(u);
    var m = /^https?:\/\/(?:localhost|127\.0\.0\.1)(:\d+)?(\/.*)?$/.exec(s);
    if (m) {
      var p = m[2] || '/';
      return p.indexOf(b) === 0 ? p : b + p;
    }
    if (s.charAt(0) === '/' && s.charAt(1) !== '/' && s.indexOf(b) !== 0) return b + s;
    return s;
  };
  var assign = location.assign.bind(location);
  var replace = location.replace.bind(location);
  location.assign = function (u) { return assign(rw(u)); };
  location.replace = function (u) { return replace(rw(u)); };
  var push = history.pushState.bind(history);
  var repl = history.replaceState.bind(history);
  history.pushState = function (st, t, u) { return u ? push(st, t, rw(u)) : push(st, t, u); };
  history.replaceState = function (st, t, u) { return u ? repl(st, t, rw(u)) : repl(st, t, u); };
  try {
    Object.defineProperty(location, 'href', { configurable: true, set: function (v) { assign(rw(v)); } });
  } catch (e) {}
  document.addEventListener('click', function (ev) {
    var el = ev.target;
    while (el && el.tagName !== 'A') el = el.parentElement;
    if (!el) return;
    var h = el.getAttribute('href');
    if (h && h.charAt(0) === '/' && h.charAt(1) !== '/' && h.indexOf(b) !== 0) {
      ev.preventDefault();
      assign(b + h);
    }
  }, true);
})('PROXY_BASE_PLACEHOLDER');
</script>)JS";

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string ProxyError::display() const {
  switch (kind) {
    case Kind::PortNotActive: return "port " + std::to_string(port) + " is not an active preview port";
    case Kind::Timeout: return "proxy request timed out";
    case Kind::Connect: return "connection to preview server failed: " + text;
    case Kind::Request: return "proxy request failed: " + text;
  }
  return text;
}

kalvex::ApiError ProxyError::to_api_error() const {
  switch (kind) {
    case Kind::PortNotActive: return kalvex::ApiError::forbidden(display());
    case Kind::Timeout: return kalvex::ApiError::timeout(display());
    case Kind::Connect:
    case Kind::Request: break;
  }
  return kalvex::ApiError::bad_gateway(text);
}

namespace proxy {

std::string build_target_url(std::uint16_t port, std::string_view path) {
  std::string out = "http://127.0.0.1:" + std::to_string(port);
  if (path.empty() || path.front() != '/') out += '/';
  // A decoded "?" may start a query, but nothing that would break the
  // request line goes out raw: blanks and control bytes are re-encoded.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '#') {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool is_hop_by_hop(std::string_view n) {
  for (std::string_view h : {"te", "cookie", "trailer", "upgrade", "connection", "keep-alive", "authorization",
                             "transfer-encoding", "proxy-authenticate", "proxy-authorization"})
    if (n == h) return true;
  return false;
}

std::string rewrite_location(std::string_view location, std::uint16_t port, std::string_view base) {
  for (const std::string& prefix :
       std::vector<std::string>{"http://localhost:" + std::to_string(port), "http://127.0.0.1:" + std::to_string(port)}) {
    if (location.starts_with(prefix)) return std::string(base) + std::string(location.substr(prefix.size()));
  }
  if (location.starts_with('/') && !location.starts_with("//") && !location.starts_with(base))
    return std::string(base) + std::string(location);
  return std::string(location);
}

bool is_html_content_type(const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-type") continue;
    return kalvex::http::is_visible_text(value) && value.find("text/html") != std::string::npos;
  }
  return false;
}

std::string navigation_guard(std::string_view base) {
  std::string script(kGuardTemplate);
  const auto at = script.find("PROXY_BASE_PLACEHOLDER");
  script.replace(at, std::string_view("PROXY_BASE_PLACEHOLDER").size(), base);
  return script;
}

std::string inject_navigation_guard(std::string_view body, std::string_view base) {
  std::string page = kalvex::text::lossy_utf8(body);
  const std::string script = navigation_guard(base);
  std::size_t head = std::string::npos;
  for (std::size_t i = 0; i + 5 <= page.size(); ++i)
    if (kalvex::http::iequals(std::string_view(page).substr(i, 5), "<head")) {
      head = i;
      break;
    }
  if (head != std::string::npos) {
    const auto close = page.find('>', head);
    if (close != std::string::npos) {
      page.insert(close + 1, script);
      return page;
    }
  }
  return script + page;
}

}  // namespace proxy

ProxyService::ProxyService(std::shared_ptr<VqdxWatchManager> manager, std::chrono::milliseconds timeout)
    : manager_(std::move(manager)), timeout_(timeout) {}

awaitable<std::expected<ProxyResponse, ProxyError>> ProxyService::forward(std::uint16_t port, std::string path,
                                                                          HeaderPairs headers, DocType kind) {
  if (!manager_->is_active_port(port, kind)) co_return std::unexpected(ProxyError{ProxyError::Kind::PortNotActive, {}, port});
  std::string base = std::string(kind == DocType::Ppt ? "/api/ppt-proxy/" : "/api/office-watch-proxy/") + std::to_string(port);
  co_return co_await forward_inner(port, std::move(path), std::move(base), std::move(headers));
}

awaitable<std::expected<ProxyResponse, ProxyError>> ProxyService::forward_watch(std::uint16_t port, std::string path,
                                                                                HeaderPairs headers) {
  if (!manager_->is_active_watch_port(port)) co_return std::unexpected(ProxyError{ProxyError::Kind::PortNotActive, {}, port});
  co_return co_await forward_inner(port, std::move(path), "/api/office-watch-proxy/" + std::to_string(port), std::move(headers));
}

awaitable<std::expected<ProxyResponse, ProxyError>> ProxyService::forward_inner(std::uint16_t port, std::string path,
                                                                                std::string base, HeaderPairs headers) {
  http_client::Request request;
  request.method = "GET";
  request.url = proxy::build_target_url(port, path);
  request.headers.emplace_back("host", "127.0.0.1:" + std::to_string(port));
  for (auto& [name, value] : headers) {
    std::string n = lower(name);
    if (proxy::is_hop_by_hop(n) || n == "host" || !valid_header_name(n) || !kalvex::http::is_visible_text(value)) continue;
    auto it = std::find_if(request.headers.begin(), request.headers.end(), [&](const auto& h) { return h.first == n; });
    if (it != request.headers.end()) it->second = std::move(value);
    else request.headers.emplace_back(std::move(n), std::move(value));
  }
  http_client::ClientSettings settings;
  settings.timeout = timeout_;
  const http_client::AsyncHttpClient client(std::move(settings));
  auto response = co_await client.send(std::move(request));
  if (!response) {
    using K = http_client::RequestError::Kind;
    if (response.error().kind == K::Timeout) co_return std::unexpected(ProxyError{ProxyError::Kind::Timeout, {}, port});
    if (response.error().kind == K::Connect)
      co_return std::unexpected(ProxyError{ProxyError::Kind::Connect, response.error().text, port});
    co_return std::unexpected(ProxyError{ProxyError::Kind::Request, response.error().text, port});
  }
  ProxyResponse out;
  out.status = static_cast<std::uint16_t>(response->status());
  HeaderPairs upstream;
  for (const auto& [n, v] : response->headers()) upstream.emplace_back(lower(n), v);
  auto body = co_await response->read_parts(std::numeric_limits<std::size_t>::max());
  if (!body)
    co_return std::unexpected(ProxyError{ProxyError::Kind::Request, "failed to read response body: " + body.error().text, port});
  const bool html = proxy::is_html_content_type(upstream);
  // Names in the order of their first appearance, each with all its values.
  std::vector<std::string> order;
  for (const auto& [n, v] : upstream)
    if (std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
  for (const auto& name : order) {
    if (proxy::is_hop_by_hop(name)) continue;
    if (html && name == "content-length") continue;
    for (const auto& [n, v] : upstream) {
      if (n != name || !kalvex::http::is_visible_text(v)) continue;
      out.headers.emplace_back(n, name == "location" ? proxy::rewrite_location(v, port, base) : v);
    }
  }
  out.headers.emplace_back("x-frame-options", "SAMEORIGIN");
  if (html) {
    std::string page;
    for (const auto& part : *body) page += part;
    out.body.push_back(proxy::inject_navigation_guard(page, base));
  } else {
    out.body = std::move(*body);
  }
  co_return out;
}

}  // namespace kalvexcore_office
