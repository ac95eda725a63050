#pragma once
// A relay written for the tests: TLS on TCP and QUIC on one loopback port
// (our listener with the relay certificate), yamux in the server role. It
// reads the first frame of every session as the client's Auth, keeps its
// exact body, answers with the refusal text set (empty: accepted) and keeps
// the accepted sessions so that a test can open streams on them or break them.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "relaylink/proxy/mux.hpp"
#include "relaylink/proxy/tls.hpp"
#include "relaylink/proxy/transport.hpp"

namespace relaylink::testing {

class TestRelay {
 public:
  TestRelay(boost::asio::any_io_executor ex, proxy::TlsConfig tls);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void set_refusal(std::string text);

  struct Seen {
    std::string network;  // "tcp" or "quic"
    std::string body;     // the first frame's body, byte for byte
    proxy::mux::SessionPtr session;
  };
  // Until `n` Auth frames have been read and answered in all; false when the
  // limit passed.
  bool wait_auths(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::vector<Seen> auths() const;
  // How many of them came on `network`.
  std::size_t auths_on(const std::string& network) const;
  // The newest accepted session on `network` that is still open.
  proxy::mux::SessionPtr live(const std::string& network, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::size_t live_count() const;
  // Until no accepted session is open; false when the limit passed.
  bool wait_none_live(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void break_sessions();
  void close();

 private:
  boost::asio::awaitable<void> serve(std::string network, proxy::ConnPtr conn);

  proxy::ListenerPtr listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string refusal_;
  std::vector<Seen> seen_;
  std::vector<proxy::mux::SessionPtr> accepted_;
};

}  // namespace relaylink::testing
