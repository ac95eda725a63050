#include "adapters/files.hpp"

#include <fstream>
#include <sstream>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/fs.hpp"

namespace kalvexcore_mcp::files {

namespace fs = std::filesystem;

bool exists(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

boost::asio::awaitable<std::expected<std::string, std::error_code>> read_text(fs::path path) {
  co_return co_await kalvex::blocking([&]() -> std::expected<std::string, std::error_code> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected(std::error_code(EIO, std::generic_category()));
    return std::move(ss).str();
  });
}

boost::asio::awaitable<std::error_code> replace_text(fs::path path, std::string text) {
  co_return co_await kalvex::blocking([&] { return kalvex::replace_file_atomically(path, text); });
}

boost::asio::awaitable<std::error_code> create_directories(fs::path dir) {
  co_return co_await kalvex::blocking([&] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec;
  });
}

}  // namespace kalvexcore_mcp::files
