#pragma once
// Lines of a child's output pipe, of any length, read in pieces of 8192
// bytes: the line protocols the server speaks with the programs it starts
// (MCP connection tests, the local-engine ACP probe).
//
//   LineReader lines(*stdout_pipe);
//   auto line = co_await lines.next();  // error, end of stream, or a line
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace kalvexcore_runtime {

class LineReader {
 public:
  explicit LineReader(boost::asio::posix::stream_descriptor& out) : out_(out) {}

  // The next line without its "\n"; none at the end of the stream (a last
  // line without "\n" is still given); the read's error when it fails.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::error_code>> next();

 private:
  static constexpr std::size_t kChunk = 8192;
  boost::asio::posix::stream_descriptor& out_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace kalvexcore_runtime
