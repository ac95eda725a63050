// Route table: a segment tree (literal children before a parameter before a
// catch-all, with backtracking) and the layer chains, flattened per route
// when the router is built so that a request costs one tree walk.
#include <exception>
#include <map>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvex::http {

namespace detail {
struct RouteEntry {
  std::string method;
  std::string pattern;
  std::vector<std::string> param_names;
  Handler handler;
  std::vector<Layer> layers;
  std::size_t body_limit = kDefaultBodyLimit;
};
}  // namespace detail

namespace detail {
struct RouteNode {
  std::map<std::string, std::unique_ptr<RouteNode>, std::less<>> statics;
  std::unique_ptr<RouteNode> param;
  std::unique_ptr<RouteNode> catch_all;
  std::vector<const RouteEntry*> routes;
  std::string allow;  // "GET,HEAD,POST": the methods of this path
};
}  // namespace detail

namespace {

using detail::RouteEntry;
using detail::RouteNode;

boost::asio::awaitable<Response> ready_response(Response r) { co_return r; }

// A handler's exception must not reach the connection: it becomes a 500 that
// the layers outside still see.
Handler guard_handler(Handler inner, std::string pattern) {
  return [inner = std::move(inner), pattern = std::move(pattern)](Request& req) -> boost::asio::awaitable<Response> {
    try {
      co_return co_await inner(req);
    } catch (const boost::system::system_error& e) {
      // Cancelled by the server's shutdown: nothing went wrong in the handler.
      if (e.code() != boost::asio::error::operation_aborted)
        log::error("kalvexcore::http::router", "handler failed", {{"route", pattern}, {"error", e.what()}});
    } catch (const std::exception& e) {
      log::error("kalvexcore::http::router", "handler failed", {{"route", pattern}, {"error", e.what()}});
    }
    co_return Response::empty(500);
  };
}

// Splits "a/b" into "a" and "b"; the rest is empty when there was no slash.
std::pair<std::string_view, std::optional<std::string_view>> split_segment(std::string_view rest) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {rest, std::nullopt};
  return {rest.substr(0, slash), rest.substr(slash + 1)};
}

const RouteNode* find_node(const RouteNode& node, std::optional<std::string_view> rest,
                           std::vector<std::string_view>& captures) {
  if (!rest) return node.routes.empty() ? nullptr : &node;
  const auto [segment, next] = split_segment(*rest);
  if (auto it = node.statics.find(segment); it != node.statics.end()) {
    if (const RouteNode* hit = find_node(*it->second, next, captures)) return hit;
  }
  if (node.param && !segment.empty()) {
    captures.push_back(segment);
    if (const RouteNode* hit = find_node(*node.param, next, captures)) return hit;
    captures.pop_back();
  }
  if (node.catch_all && !rest->empty()) {
    captures.push_back(*rest);
    return node.catch_all.get();
  }
  return nullptr;
}

std::string join_paths(std::string_view prefix, std::string_view path) {
  std::string full(prefix);
  full += path;
  if (full.empty()) full = "/";
  return full;
}

}  // namespace

struct Router::Impl {
  std::vector<std::unique_ptr<RouteEntry>> routes;
  RouteNode root;
  std::vector<Layer> layers;
  std::size_t default_limit = kDefaultBodyLimit;
  Handler dispatch;  // end of the router's own layer chain
};

RouteGroup& RouteGroup::route(std::string_view method, std::string_view path, Handler handler, RouteOptions options) {
  routes_.push_back(RouteDef{std::string(method), join_paths(prefix_, path), std::move(handler), std::move(options)});
  return *this;
}

RouteGroup& RouteGroup::layer(Layer layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

RouteGroup& RouteGroup::body_limit(std::size_t limit) {
  body_limit_ = limit;
  return *this;
}

RouteGroup& RouteGroup::merge(RouteGroup other) {
  children_.push_back(std::move(other));
  return *this;
}

namespace {

// Adds a route to the tree; false with `error` set on a bad pattern or a
// method registered twice for one path.
bool insert_route(Router::Impl& impl, std::unique_ptr<RouteEntry> entry, std::string& error);

void compute_allow(RouteNode& node) {
  bool has_head = false;
  for (const RouteEntry* r : node.routes) has_head |= r->method == "HEAD";
  std::string allow;
  for (const RouteEntry* r : node.routes) {
    if (!allow.empty()) allow += ',';
    allow += r->method;
    if (r->method == "GET" && !has_head) allow += ",HEAD";
  }
  node.allow = std::move(allow);
  for (auto& [_, child] : node.statics) compute_allow(*child);
  if (node.param) compute_allow(*node.param);
  if (node.catch_all) compute_allow(*node.catch_all);
}

}  // namespace

std::expected<Router, std::string> Router::build(RouteGroup root, RouterOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->layers = std::move(options.layers);
  impl->default_limit = options.body_limit;
  std::string error;

  // Depth first; each route's chain is the layers of its enclosing groups,
  // outermost first, then its own.
  struct Walk {
    static bool group(Impl& impl, std::string& error, RouteGroup& g, std::vector<Layer> layers,
                      std::optional<std::size_t> limit) {
      layers.insert(layers.end(), g.layers_.begin(), g.layers_.end());
      if (g.body_limit_) limit = g.body_limit_;
      for (auto& def : g.routes_) {
        auto entry = std::make_unique<RouteEntry>();
        entry->method = def.method;
        entry->pattern = def.path;
        entry->handler = guard_handler(std::move(def.handler), def.path);
        entry->layers = layers;
        entry->layers.insert(entry->layers.end(), def.options.layers.begin(), def.options.layers.end());
        entry->body_limit = def.options.body_limit.value_or(limit.value_or(impl.default_limit));
        if (!insert_route(impl, std::move(entry), error)) return false;
      }
      for (auto& child : g.children_)
        if (!group(impl, error, child, layers, limit)) return false;
      return true;
    }
  };
  if (!Walk::group(*impl, error, root, {}, std::nullopt)) return std::unexpected(error);
  compute_allow(impl->root);

  impl->dispatch = [](Request& req) -> boost::asio::awaitable<Response> {
    if (const RouteEntry* route = req.route_) {
      return Next(route->layers.data(), route->layers.size(), &route->handler)(req);
    }
    if (req.path_matched_) {
      Response r = Response::empty(405);
      r.headers.append("allow", std::string(req.allow_));
      return ready_response(std::move(r));
    }
    return ready_response(Response::empty(404));
  };
  Router router;
  router.impl_ = std::move(impl);
  return router;
}

std::size_t Router::match(Request& req) const {
  req.routed_ = true;
  req.route_ = nullptr;
  req.path_matched_ = false;
  req.allow_ = {};
  req.path_params.clear();
  std::string_view path = req.path;
  if (path.empty() || path.front() != '/') return impl_->default_limit;
  std::vector<std::string_view> captures;
  const RouteNode* node = find_node(impl_->root, path.substr(1), captures);
  if (!node) return impl_->default_limit;
  req.path_matched_ = true;
  const RouteEntry* hit = nullptr;
  const RouteEntry* get = nullptr;
  for (const RouteEntry* r : node->routes) {
    if (r->method == req.method) hit = r;
    if (r->method == "GET") get = r;
  }
  if (!hit && req.method == "HEAD") hit = get;  // HEAD is answered by every GET route
  if (!hit) {
    req.allow_ = node->allow;
    return impl_->default_limit;
  }
  req.route_ = hit;
  req.path_params.reserve(captures.size());
  for (std::size_t i = 0; i < captures.size() && i < hit->param_names.size(); ++i)
    req.path_params.emplace_back(hit->param_names[i], std::string(captures[i]));
  return hit->body_limit;
}

boost::asio::awaitable<Response> Router::handle(Request& req) const {
  if (!req.routed_) match(req);
  return Next(impl_->layers.data(), impl_->layers.size(), &impl_->dispatch)(req);
}

std::size_t Router::route_count() const { return impl_->routes.size(); }
std::size_t Router::default_body_limit() const { return impl_->default_limit; }

std::string_view Request::route() const { return route_ ? std::string_view(route_->pattern) : std::string_view{}; }

namespace {

bool insert_route(Router::Impl& impl, std::unique_ptr<RouteEntry> entry, std::string& error) {
  const std::string& pattern = entry->pattern;
  const std::string label = entry->method + " " + pattern;
  if (pattern.empty() || pattern.front() != '/') {
    error = "route path must begin with '/': " + label;
    return false;
  }
  RouteNode* node = &impl.root;
  std::optional<std::string_view> rest = std::string_view(pattern).substr(1);
  while (rest) {
    const auto [segment, next] = split_segment(*rest);
    if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
      std::string_view name = segment.substr(1, segment.size() - 2);
      const bool catch_all = !name.empty() && name.front() == '*';
      if (catch_all) name.remove_prefix(1);
      if (name.empty() || name.find_first_of("{}*") != std::string_view::npos) {
        error = "invalid path parameter in route " + label;
        return false;
      }
      if (catch_all && next) {
        error = "a catch-all parameter must end the route: " + label;
        return false;
      }
      entry->param_names.emplace_back(name);
      auto& child = catch_all ? node->catch_all : node->param;
      if (!child) child = std::make_unique<RouteNode>();
      node = child.get();
    } else {
      if (segment.find_first_of("{}") != std::string_view::npos) {
        error = "invalid path segment in route " + label;
        return false;
      }
      auto it = node->statics.find(segment);
      if (it == node->statics.end()) it = node->statics.emplace(std::string(segment), std::make_unique<RouteNode>()).first;
      node = it->second.get();
    }
    rest = next;
  }
  for (const RouteEntry* existing : node->routes) {
    if (existing->method == entry->method) {
      error = "route registered twice: " + label +
              (existing->pattern != pattern ? " (same as " + existing->pattern + ")" : std::string{});
      return false;
    }
  }
  node->routes.push_back(entry.get());
  impl.routes.push_back(std::move(entry));
  return true;
}

}  // namespace

}  // namespace kalvex::http
