#pragma once
// File work of the adapters that edit or read another program's
// configuration, on the blocking pool. Internal to the package.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kalvexcore_mcp::files {

// Whether anything is there (a failed metadata query counts as nothing).
bool exists(const std::filesystem::path& path);

boost::asio::awaitable<std::expected<std::string, std::error_code>> read_text(std::filesystem::path path);
// Through kalvex::replace_file_atomically.
boost::asio::awaitable<std::error_code> replace_text(std::filesystem::path path, std::string text);
boost::asio::awaitable<std::error_code> create_directories(std::filesystem::path dir);

}  // namespace kalvexcore_mcp::files
