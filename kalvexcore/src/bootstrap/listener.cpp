#include "kalvexcore/listener.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore/app/startup_clock.hpp"
#include "kalvexcore/port_policy.hpp"

namespace kalvex::app {
namespace {

constexpr std::string_view kListenerTarget = "kalvexcore::bootstrap::listener";
constexpr int kDynamicPortAttempts = 50;

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  return http::host_port(ep.address().to_string(), ep.port());
}

BootstrapError bind_failed(std::string stage) {
  return BootstrapError(BootstrapCode::bind_failed, std::move(stage), "failed to bind HTTP listener");
}

}  // namespace

std::expected<std::vector<boost::asio::ip::address>, std::string> resolve_bind_host(const std::string& host) {
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  boost::system::error_code ec;
  const auto literal = boost::asio::ip::make_address(name, ec);
  if (!ec) return std::vector<boost::asio::ip::address>{literal};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  std::vector<boost::asio::ip::address> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    boost::asio::ip::tcp::endpoint ep;
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    if (std::find(out.begin(), out.end(), ep.address()) == out.end()) out.push_back(ep.address());
  }
  ::freeaddrinfo(found);
  return out;
}

BindAttempt http_bind_attempt(boost::asio::any_io_executor executor, http::ServerOptions options) {
  return [executor = std::move(executor), options](const boost::asio::ip::address& address,
                                                   std::uint16_t port) -> std::expected<BoundListener, std::string> {
    // The real router arrives with the run; until then nothing is accepted.
    auto placeholder = http::Router::build(http::RouteGroup());
    if (!placeholder) return std::unexpected(placeholder.error());
    auto server = std::make_unique<http::Server>(executor, std::move(*placeholder), options);
    auto bound = server->listen(address.to_string(), port);
    if (!bound) return std::unexpected(bound.error());
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(bound->address, ec);
    if (ec) return std::unexpected("unreadable local address " + bound->address);
    return BoundListener{std::move(server), boost::asio::ip::tcp::endpoint(ip, bound->port)};
  };
}

boost::asio::awaitable<std::expected<BoundListener, BootstrapError>> bind_http_listener(AppConfig& config,
                                                                                        BindAttempt attempt) {
  const auto started = std::chrono::steady_clock::now();
  if (auto ok = check_configured_port(config.port); !ok) co_return std::unexpected(std::move(ok.error()));
  const bool dynamic = config.port == 0;
  const int attempts = dynamic ? kDynamicPortAttempts : 1;
  for (int n = 1; n <= attempts; ++n) {
    const std::string address = config.socket_addr();
    log::info(kListenerTarget, "startup: socket bind started", {{"address", address}, {"attempt", n}});
    const std::string host = config.host;
    auto lookup = co_await kalvex::blocking([&] { return resolve_bind_host(host); });
    if (!lookup)
      co_return std::unexpected(
          bind_failed("bind.listener").with_field("address", address).with_source(lookup.error()));
    if (lookup->empty()) {
      co_return std::unexpected(
          bind_failed("bind.listener").with_field("address", address).with_source("could not resolve to any address"));
    }
    std::optional<BoundListener> bound;
    std::string last_error;
    for (const auto& ip : *lookup) {
      auto r = attempt(ip, config.port);
      if (r) {
        bound = std::move(*r);
        break;
      }
      last_error = std::move(r.error());
    }
    // A failed bind is never retried: the port is taken or not allowed.
    if (!bound)
      co_return std::unexpected(bind_failed("bind.listener").with_field("address", address).with_source(last_error));
    const auto port = bound->local.port();
    if (dynamic && is_fetch_forbidden_backend_port(port)) {
      log::warn(kListenerTarget, "startup: skipped Fetch-forbidden dynamic backend port",
                {{"port", port}, {"attempt", n}});
      bound.reset();  // gives the port back before asking for another
      continue;
    }
    config.port = port;
    log_startup_step(kListenerTarget, "startup: socket bind completed", started,
                     {{"address", endpoint_text(bound->local)}});
    co_return std::move(*bound);
  }
  co_return std::unexpected(bind_failed("bind.dynamic_port"));
}

}  // namespace kalvex::app
