#pragma once
// A stream connection over bytes in memory: reads hand out at most
// `chunk` bytes at a time and count what was taken, writes are collected,
// and every deadline change is recorded.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "relaylink/proxy/conn.hpp"

namespace relaylink::testing {

class MemoryConn : public proxy::Conn {
 public:
  explicit MemoryConn(std::string input = {}, std::size_t chunk = 7) : input_(std::move(input)), chunk_(chunk) {}

  boost::asio::awaitable<proxy::Result<std::size_t>> read_some(std::span<std::byte> buf) override {
    if (consumed_ >= input_.size()) co_return proxy::fail(proxy::ErrorKind::Eof, "EOF");
    const std::size_t n = std::min({buf.size(), chunk_, input_.size() - consumed_});
    std::memcpy(buf.data(), input_.data() + consumed_, n);
    consumed_ += n;
    co_return n;
  }
  boost::asio::awaitable<proxy::Result<void>> write(std::span<const std::byte> bytes) override {
    writes_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return proxy::Result<void>{};
  }
  void set_read_deadline(proxy::Deadline d) override { read_deadlines_.push_back(d); }
  void set_write_deadline(proxy::Deadline d) override { write_deadlines_.push_back(d); }
  void close() override {}
  std::string network() const override { return "memory"; }
  std::string local_address() const override { return "memory:1"; }
  std::string remote_address() const override { return "memory:2"; }
  boost::asio::any_io_executor get_executor() const override { return context().get_executor(); }
  static boost::asio::io_context& context() {
    static boost::asio::io_context ctx;
    return ctx;
  }

  std::size_t consumed() const { return consumed_; }
  const std::vector<std::string>& writes() const { return writes_; }
  std::string written() const {
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }
  const std::vector<proxy::Deadline>& read_deadlines() const { return read_deadlines_; }
  const std::vector<proxy::Deadline>& write_deadlines() const { return write_deadlines_; }

 private:
  std::string input_;
  std::size_t chunk_;
  std::size_t consumed_ = 0;
  std::vector<std::string> writes_;
  std::vector<proxy::Deadline> read_deadlines_, write_deadlines_;
};

// A frame as the wire carries it: little-endian length, then the body.
inline std::string frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char((n >> 24) & 0xff)};
  return out + body;
}

}  // namespace relaylink::testing
