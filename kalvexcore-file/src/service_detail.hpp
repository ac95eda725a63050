#pragma once
// What the service's units share: the pool runner and small path helpers.
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-file/error.hpp"

namespace kalvexcore_file::detail {

// Runs f on the blocking pool; an exception out of f becomes Internal
// "{what} task failed: {}". Not a coroutine (see blocking()): callers name
// their lambda first and move it in.
template <class T, class F>
boost::asio::awaitable<FileResult<T>> on_pool(std::string what, F f) {
  auto job = [f = std::move(f), what = std::move(what)]() mutable -> FileResult<T> {
    try {
      return f();
    } catch (const std::exception& e) {
      return std::unexpected(FileError::internal(what + " task failed: " + e.what()));
    } catch (...) {
      return std::unexpected(FileError::internal(what + " task failed: unknown failure"));
    }
  };
  return kalvex::blocking(std::move(job));
}

// Whole-descriptor write, retried on EINTR; false with errno set on failure
// (a write that makes no progress fails with EIO).
bool write_all(int fd, std::string_view data);

// A failed write, `what` followed by the system's text: a full disk or quota
// is told as such (FileError::storage_full), a target that is no regular
// file is the request's fault, the rest is internal.
FileError write_failure(std::string what, const std::error_code& ec);

// The path with the root stripped from its front, component-wise; none when
// it does not lie below the root.
std::optional<std::string> relative_to(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace kalvexcore_file::detail
