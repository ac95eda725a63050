#pragma once
// The tunnel client: one relay connection per relay server and transport
// (TLS on TCP and QUIC), the peer listener, direct peer sessions in four
// tables, and every proxied stream handed to the owner's callback.
//
//   Client::Callbacks cb;
//   cb.on_start_proxy = [](ConnPtr stream, StartProxy m, Context ctx) -> awaitable<void> { ... };
//   cb.on_conn_state_changed = [](int state) { ... };        // in order, off every lock
//   auto client = Client::create(id, TlsConfig{identity}, cb);
//   client->start(id, ":0", {"relay.example:45626"});         // an error when already started
//   client->stop();                                           // returns once every task ended
//
// start() and stop() block the calling thread and must not be called on a
// thread of the library (the callbacks run there).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "relaylink/proxy/conn.hpp"
#include "relaylink/proxy/context.hpp"
#include "relaylink/proxy/msg.hpp"
#include "relaylink/proxy/pack.hpp"
#include "relaylink/proxy/tls.hpp"

namespace relaylink::proxy {

// 0 idle (nothing connected or connecting), 1 connecting (some relay
// connection is trying, none is connected), 2 connected (one is authenticated).
enum ConnState : int { kIdle = 0, kConnecting = 1, kConnected = 2 };

// The limits of a run; the defaults are the deployment's.
struct ClientOptions {
  // Between failed attempts of a relay connection (the first retry is at once).
  std::chrono::milliseconds reconnect_pause{std::chrono::seconds(3)};
  // Every dial, handshake and framed read or write.
  std::chrono::milliseconds io_limit{kIoTimeout};
  // How long a refused inbound peer session is kept before it is closed.
  std::chrono::milliseconds reject_linger{std::chrono::seconds(60)};
};

class Client {
 public:
  struct Callbacks {
    // A relay refused the authentication: true keeps that relay connection
    // retrying, false stops the whole client.
    std::function<bool(const Error&)> on_auth_err;
    // A proxied stream began; the task ends when the piping has. `ctx` is
    // cancelled when the client stops or the session carrying the stream
    // ends: give it to `join` so that every proxied connection ends then.
    std::function<boost::asio::awaitable<void>(ConnPtr stream, StartProxy message, Context ctx)> on_start_proxy;
    std::function<void(const ReqPush&)> on_req_push;
    // The aggregate state, one report per change, in order.
    std::function<void(int state)> on_conn_state_changed;
  };

  static std::shared_ptr<Client> create(std::string id, TlsConfig tls, Callbacks callbacks, ClientOptions options = {});
  virtual ~Client() = default;

  // The relay connections (QUIC first, then TCP, for each server in order)
  // and the peer listener on every interface at the port of `listen_address`.
  // "client started duplicate" when it runs already.
  virtual Result<void> start(std::string token, std::string listen_address, std::vector<std::string> server_addrs) = 0;
  // Cancels every dial, ends every relay connection, closes the listener and
  // every peer session and waits for the streams' tasks and for every state
  // report to have reached its callback: none comes after it returns.
  // Nothing when stopped.
  virtual void stop() = 0;

  virtual int conn_state() const = 0;
  virtual bool started() const = 0;
  // The peer listener's port while running (0 otherwise).
  virtual std::uint16_t listener_port() const = 0;
  // Direct peer sessions filed now (all four tables).
  virtual std::size_t peer_sessions() const = 0;
  // The dial-backs of ReqHip so far: requests decided (a live session found,
  // nothing to dial, or every attempt started), attempts started and attempts
  // ended. What has not happened yet is seen here without waiting on time.
  struct PeerDials {
    std::uint64_t decided = 0, started = 0, ended = 0;
  };
  virtual PeerDials peer_dials() const = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// `Join`: pipes `remote` (a proxied stream) and `target` both ways. When the
// remote side ends its input the target's write side is shut down and the
// answer still flows back; when the target's side ends (or either side
// fails) both are closed, and so they are at once when `cut` is cancelled
// (half-closed or not). Returns the bytes copied into remote and into target.
boost::asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> join(ConnPtr remote, ConnPtr target,
                                                                      Context cut = {});

// "host:port" for every address of the machine's interfaces, in the order
// the system lists them (IPv6 in brackets); empty when they cannot be listed.
std::vector<std::string> interface_addresses(std::string_view port);

}  // namespace relaylink::proxy
