#include "kalvexcore-runtime/line_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kalvexcore_runtime {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::optional<std::string>, std::error_code>> LineReader::next() {
  for (;;) {
    if (const auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      co_return line;
    }
    scanned_ = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) co_return std::optional<std::string>();
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      co_return line;
    }
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kChunk);
    auto [ec, n] =
        co_await out_.async_read_some(asio::buffer(buffer_.data() + had, kChunk), asio::as_tuple(asio::use_awaitable));
    buffer_.resize(had + n);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      co_return std::unexpected(std::error_code(ec));
    }
  }
}

}  // namespace kalvexcore_runtime
