#pragma once
// Shared by the multiplexer, TLS and benchmark tests: a connected TCP pair on
// loopback, a raw yamux speaker for frames no well-behaved peer sends, and
// a byte pattern with its check.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "relaylink/proxy/tcp.hpp"

namespace relaylink::testing {

namespace asio = boost::asio;

// Two ends of one loopback TCP connection, bound to `ctx`.
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> socket_pair(asio::io_context& ctx) {
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ctx);
  client.connect(acceptor.local_endpoint());
  auto server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

inline std::pair<proxy::ConnPtr, proxy::ConnPtr> conn_pair(asio::io_context& ctx) {
  auto [a, b] = socket_pair(ctx);
  return {proxy::tcp_conn(std::move(a)), proxy::tcp_conn(std::move(b))};
}

struct RawFrame {
  std::uint8_t version = 0, type = 0;
  std::uint16_t flags = 0;
  std::uint32_t id = 0, length = 0;
};

inline std::string raw_header(std::uint8_t version, std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                              std::uint32_t length) {
  std::string h(12, '\0');
  h[0] = char(version), h[1] = char(type), h[2] = char(flags >> 8), h[3] = char(flags & 0xff);
  for (int i = 0; i < 4; ++i) h[4 + i] = char(id >> (24 - 8 * i)), h[8 + i] = char(length >> (24 - 8 * i));
  return h;
}

// A blocking socket on the test thread that speaks yamux frames by hand; every
// read gives up after five seconds.
class RawYamux {
 public:
  explicit RawYamux(asio::ip::tcp::socket s) : s_(std::move(s)) {
    timeval tv{5, 0};
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& bytes) { asio::write(s_, asio::buffer(bytes)); }
  // The next frame (its payload skipped for Data); none at the end or on time-out.
  std::optional<RawFrame> next() {
    std::array<unsigned char, 12> h{};
    boost::system::error_code ec;
    asio::read(s_, asio::buffer(h), ec);
    if (ec) return std::nullopt;
    RawFrame f{h[0], h[1], std::uint16_t(h[2] << 8 | h[3]),
               std::uint32_t(h[4]) << 24 | std::uint32_t(h[5]) << 16 | std::uint32_t(h[6]) << 8 | h[7],
               std::uint32_t(h[8]) << 24 | std::uint32_t(h[9]) << 16 | std::uint32_t(h[10]) << 8 | h[11]};
    if (f.type == 0 && f.length > 0) {
      std::vector<char> skip(f.length);
      asio::read(s_, asio::buffer(skip), ec);
      if (ec) return std::nullopt;
    }
    return f;
  }
  // True when the other side closed the connection (within the read limit).
  bool closed() {
    std::array<char, 256> buf{};
    for (;;) {
      boost::system::error_code ec;
      s_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
      if (ec) return false;
    }
  }

 private:
  asio::ip::tcp::socket s_;
};

// Byte i of a pattern stream is (i % 251): a shift or a lost byte shows.
inline void fill_pattern(std::span<std::byte> out, std::uint64_t offset) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::byte((offset + i) % 251);
}
inline bool check_pattern(std::span<const std::byte> in, std::uint64_t offset) {
  for (std::size_t i = 0; i < in.size(); ++i)
    if (in[i] != std::byte((offset + i) % 251)) return false;
  return true;
}

}  // namespace relaylink::testing
