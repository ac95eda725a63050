#pragma once
// Routing: handlers, layers (middleware), route groups and the router that
// the server runs every request through.
//
//   RouteGroup teams("/api/teams");
//   teams.get("", with_state(state, list_teams))
//        .get("/{id}", with_state(state, get_team))
//        .layer(auth);                    // only for routes that matched here
//
// Layers of a group run, outermost first, only for requests that matched one
// of its routes; the router's own layers run for every request, matched or
// not. An unmatched path gets an empty 404; a known path with another method
// an empty 405 with an Allow header; both pass through the router's layers.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvexcore-http/request.hpp"
#include "kalvexcore-http/response.hpp"

namespace kalvex::http {

inline constexpr std::size_t kDefaultBodyLimit = 10 * 1024 * 1024;

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

class Next;
// A layer gets the request and the rest of the stack; it may answer by itself
// or call next(req) and change the response on its way back.
using Layer = std::function<boost::asio::awaitable<Response>(Request&, Next)>;

class Next {
 public:
  boost::asio::awaitable<Response> operator()(Request& req) const {
    if (count_ == 0) return (*end_)(req);
    return layers_[0](req, Next(layers_ + 1, count_ - 1, end_));
  }

 private:
  friend class Router;
  Next(const Layer* layers, std::size_t count, const Handler* end) : layers_(layers), count_(count), end_(end) {}
  const Layer* layers_;
  std::size_t count_;
  const Handler* end_;
};

// Binds a handler or layer written as a free function over a module state.
template <class S>
Handler with_state(std::shared_ptr<S> state, boost::asio::awaitable<Response> (*fn)(S&, Request&)) {
  return [state = std::move(state), fn](Request& req) { return fn(*state, req); };
}
template <class S>
Layer with_state(std::shared_ptr<S> state, boost::asio::awaitable<Response> (*fn)(S&, Request&, Next)) {
  return [state = std::move(state), fn](Request& req, Next next) { return fn(*state, req, next); };
}

struct RouteOptions {
  std::optional<std::size_t> body_limit;  // overrides the group's and the default
  std::vector<Layer> layers;              // innermost, after the group's layers
};

// A set of routes with the layers and body limit they share. Paths are
// "/literal", "/{param}" (one non-empty segment) and a last "/{*rest}" (the
// non-empty remainder). The prefix is put before this group's own paths;
// merged groups keep their own paths.
class RouteGroup {
 public:
  explicit RouteGroup(std::string prefix = {}) : prefix_(std::move(prefix)) {}

  RouteGroup& route(std::string_view method, std::string_view path, Handler handler, RouteOptions options = {});
  RouteGroup& get(std::string_view path, Handler h, RouteOptions o = {}) { return route("GET", path, std::move(h), std::move(o)); }
  RouteGroup& post(std::string_view path, Handler h, RouteOptions o = {}) { return route("POST", path, std::move(h), std::move(o)); }
  RouteGroup& put(std::string_view path, Handler h, RouteOptions o = {}) { return route("PUT", path, std::move(h), std::move(o)); }
  RouteGroup& patch(std::string_view path, Handler h, RouteOptions o = {}) { return route("PATCH", path, std::move(h), std::move(o)); }
  RouteGroup& del(std::string_view path, Handler h, RouteOptions o = {}) { return route("DELETE", path, std::move(h), std::move(o)); }

  // Adds a layer inside the ones added before it, for every route of this
  // group and of the groups merged into it, whenever they were added.
  RouteGroup& layer(Layer layer);
  RouteGroup& body_limit(std::size_t limit);
  // Takes the other group in as a nested group: its routes get its own layers
  // inside this group's layers.
  RouteGroup& merge(RouteGroup other);

 private:
  friend class Router;
  struct RouteDef {
    std::string method;
    std::string path;
    Handler handler;
    RouteOptions options;
  };
  std::string prefix_;
  std::vector<RouteDef> routes_;
  std::vector<Layer> layers_;
  std::optional<std::size_t> body_limit_;
  std::vector<RouteGroup> children_;
};

struct RouterOptions {
  std::vector<Layer> layers;               // for every request, outermost first
  std::size_t body_limit = kDefaultBodyLimit;  // for routes that set none
};

// Built once; cheap to copy, shared read-only by every connection.
class Router {
 public:
  // Fails on an invalid path pattern or a method registered twice for one
  // path (the text names the route).
  static std::expected<Router, std::string> build(RouteGroup root, RouterOptions options = {});

  // Finds the route of the request, fills its path parameters and returns the
  // body limit that applies to it. handle() calls it when it was not called.
  std::size_t match(Request& req) const;
  // Runs the router's layers and then the matched route's layers and handler,
  // or the empty 404 or 405. A handler that throws answers an empty 500.
  boost::asio::awaitable<Response> handle(Request& req) const;

  std::size_t route_count() const;
  std::size_t default_body_limit() const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace kalvex::http
