#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "relaylink/proxy/proxy_client.hpp"
#include "relaylink/proxy/shutdown.hpp"

namespace relaylink::proxy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::size_t kJoinChunk = 64 * 1024;

// One direction of a proxied connection. The remote side's end of input is
// passed on as a half-close, so a request that ends with it still gets its
// answer; every other end closes both sides, which ends the other copy too.
awaitable<std::uint64_t> join_copy(ConnPtr from, ConnPtr to, bool from_remote) {
  std::vector<std::byte> buffer(kJoinChunk);
  std::uint64_t copied = 0;
  for (;;) {
    auto n = co_await from->read_some(buffer);
    if (!n) {
      if (from_remote && n.error().kind == ErrorKind::Eof) {
        to->close_write();
        co_return copied;
      }
      break;
    }
    auto w = co_await to->write(std::span<const std::byte>(buffer.data(), *n));
    if (!w) break;
    copied += *n;
  }
  ConnPtr remote = from_remote ? from : to;
  ConnPtr target = from_remote ? to : from;
  target->close();
  remote->close();
  // A multiplexed stream stays readable after its own close (half-close), so
  // the copy still reading it is cut by a passed deadline.
  remote->set_read_deadline(Clock::now());
  co_return copied;
}

awaitable<void> join_copy_then(ConnPtr from, ConnPtr to, std::shared_ptr<std::uint64_t> copied, ShutdownPtr done) {
  *copied = co_await join_copy(std::move(from), std::move(to), false);
  done->complete();
}

}  // namespace

awaitable<std::pair<std::uint64_t, std::uint64_t>> join(ConnPtr remote, ConnPtr target, Context cut) {
  // After a half-close nothing of the remote side is read any more, so only
  // `cut` can end a target that keeps its side open and says nothing.
  auto cut_reg = cut.on_cancel([remote, target] {
    target->close();
    remote->close();
    remote->set_read_deadline(Clock::now());
  });
  auto into_remote = std::make_shared<std::uint64_t>(0);
  auto back_done = std::make_shared<Shutdown>();
  asio::co_spawn(co_await asio::this_coro::executor, join_copy_then(target, remote, into_remote, back_done),
                 asio::detached);
  const auto into_target = co_await join_copy(remote, target, true);
  co_await back_done->async_wait(asio::use_awaitable);
  co_return std::pair{*into_remote, into_target};
}

std::vector<std::string> interface_addresses(std::string_view port) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.push_back(join_host_port(text, port));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace relaylink::proxy
