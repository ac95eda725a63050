// relaylink-test-peer: the tunnel's server-role pieces in a process of their
// own, driven by the tests (and, later, as a scriptable relay and peer).
//
//   relaylink-test-peer listen CERT_DIR NAME MODE [first-stream-ms]
//     NewListener on ":0" with NAME.pem/NAME.key under CERT_DIR's ca.pem;
//     prints "listening PORT", then for each connection "conn NETWORK" and,
//     MODE echo: echoes the connection's bytes, printing "ended NETWORK KIND
//     TEXT" when it ends; MODE yamux: serves a yamux session whose streams
//     answer each framed message with the same message.
//   relaylink-test-peer client CERT_DIR ID RELAY
//     a tunnel client of its own (client.pem) with id ID and the one relay
//     RELAY; prints "listening PORT" (its peer listener), then "peers N"
//     whenever the number of its direct peer sessions changes, and
//     "stopped" once its standard input closed and the client stopped.
// The process ends when its standard input closes.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "relaylink/proxy/pack.hpp"
#include "relaylink/proxy/proxy_client.hpp"
#include "relaylink/proxy/transport.hpp"

namespace {

namespace asio = boost::asio;
using namespace relaylink::proxy;

std::mutex out_mu;
void say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char* kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::Eof: return "eof";
    case ErrorKind::Closed: return "closed";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Reset: return "reset";
    default: return "other";
  }
}

asio::awaitable<void> echo(std::string network, ConnPtr conn) {
  say("conn " + network);
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await conn->read_some(buf);
    if (!n) {
      say("ended " + network + " " + kind_name(n.error().kind) + " " + n.error().text);
      break;
    }
    if (!co_await conn->write(std::span(buf).first(*n))) break;
  }
  conn->close();
}

asio::awaitable<void> yamux_echo(std::string network, ConnPtr conn) {
  say("conn " + network);
  auto session = mux::Session::server(conn);
  for (;;) {
    auto s = co_await session->accept_stream();
    if (!s) break;
    auto msg = co_await read_msg(**s, kIoTimeout);
    if (msg) co_await write_msg(**s, *msg, kIoTimeout);
    (*s)->close();
  }
  say("ended " + network + " session");
}

int listen(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string dir = argv[2], name = argv[3], mode = argv[4];
  auto id = TlsIdentity::load(slurp(dir + "/ca.pem"), slurp(dir + "/" + name + ".pem"), slurp(dir + "/" + name + ".key"));
  if (!id) {
    say("error " + id.error().text);
    return 1;
  }
  ListenerOptions options;
  if (argc > 5) options.first_stream_limit = std::chrono::milliseconds(std::stol(argv[5]));
  asio::io_context ctx;
  auto guard = asio::make_work_guard(ctx);
  auto listener = new_listener(ctx.get_executor(), ":0", TlsConfig{*id}, mode == "yamux" ? ConnHandler(yamux_echo) : ConnHandler(echo), options);
  if (!listener) {
    say("error " + listener.error().text);
    return 1;
  }
  say("listening " + std::to_string((*listener)->port()));
  std::thread a([&] { ctx.run(); }), b([&] { ctx.run(); });
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  (*listener)->close();
  ctx.stop();
  a.join();
  b.join();
  return 0;
}

int client(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string dir = argv[2], cid = argv[3], relay = argv[4];
  auto id = TlsIdentity::load(slurp(dir + "/ca.pem"), slurp(dir + "/client.pem"), slurp(dir + "/client.key"));
  if (!id) {
    say("error " + id.error().text);
    return 1;
  }
  ClientOptions options;
  options.reconnect_pause = std::chrono::hours(1);
  auto c = Client::create(cid, TlsConfig{*id}, {}, options);
  if (auto r = c->start(cid, ":0", {relay}); !r) {
    say("error " + r.error().text);
    return 1;
  }
  say("listening " + std::to_string(c->listener_port()));
  std::atomic<bool> done{false};
  std::thread watch([&] {
    std::size_t last = 0;
    while (!done) {
      const auto n = c->peer_sessions();
      if (n != last) say("peers " + std::to_string(last = n));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  char ch;
  while (::read(0, &ch, 1) > 0) {
  }
  done = true;
  watch.join();
  c->stop();
  say("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "listen") return listen(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "client") return client(argc, argv);
  std::cerr << "usage: relaylink-test-peer listen CERT_DIR NAME echo|yamux [first-stream-ms]\n"
               "       relaylink-test-peer client CERT_DIR ID RELAY\n";
  return 2;
}
