#include "kalvexcore-shell/opener.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/resolver.hpp"
#include "kalvexcore-runtime/spawn.hpp"

namespace kalvexcore_shell {
namespace {

namespace spawn = kalvexcore_runtime::spawn;
constexpr std::string_view kOpenerTarget = "kalvexcore_shell::opener";

#ifdef __APPLE__
constexpr std::string_view kLauncher = "/usr/bin/open";
#else
constexpr std::string_view kLauncher = "xdg-open";
#endif


// Success, made by a call: no braced temporary in a coroutine's return (the g++ 12 pitfall).
std::expected<void, ShellError> done() { return {}; }

// A desktop program with its arguments as a list: standard input and output
// discarded, standard error piped for the warning of a failed run.
std::expected<spawn::Child, ShellError> start_program(const std::string& program, const std::vector<std::string>& args,
                                                      const boost::asio::any_io_executor& ex) {
  auto b = spawn::Builder::clean_cli(program);
  b.stdout_mode(spawn::Stdio::Null);
  b.args(std::span<const std::string>(args));
  auto child = std::move(b).spawn(ex);
  if (!child) return std::unexpected(ShellError(ShellError::Kind::CommandFailed, program + ": " + child.error().message()));
  return std::move(*child);
}

// Reads the program's error output to its end, waits for it and logs a
// non-zero exit; only a failed wait is an error.
boost::asio::awaitable<std::expected<void, ShellError>> wait_and_warn(spawn::Child& child, const std::string& program,
                                                                      const std::vector<std::string>& args) {
  std::string errors;
  if (auto err = child.take_stderr()) {
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = co_await err->async_read_some(boost::asio::buffer(buf),
                                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      errors.append(buf, n);
      if (ec) break;
    }
  }
  auto status = co_await child.wait();
  child.keep_group_on_drop();
  if (!status)
    co_return std::unexpected(ShellError(ShellError::Kind::CommandFailed, program + ": " + status.error().message()));
  if (!status->success()) {
    kalvex::json joined = kalvex::json::array();
    for (const auto& a : args) joined.push_back(a);
    kalvex::log::warn(kOpenerTarget, "command exited with non-zero status",
                      {{"program", program},
                       {"args", std::move(joined)},
                       {"stderr", kalvex::text::lossy_utf8(std::move(errors))}});
  }
  co_return done();
}

boost::asio::awaitable<void> watch_launched(spawn::Child child, std::string program, std::vector<std::string> args) {
  auto ended = co_await wait_and_warn(child, program, args);
  if (!ended) {
    kalvex::log::warn(kOpenerTarget, "could not wait for a started program",
                      {{"program", program}, {"error", ended.error().text()}});
  }
}

}  // namespace

boost::asio::awaitable<std::expected<void, ShellError>> DefaultSystemOpener::open_detached(std::string target) {
  // No pipe at all: the application the launcher hands the target to
  // inherits the launcher's streams and may run for hours, so waiting for
  // their end would hold the request as long.
  auto b = spawn::Builder::clean_cli(kLauncher);
  b.stdout_mode(spawn::Stdio::Null);
  b.stderr_mode(spawn::Stdio::Null);
#ifdef __APPLE__
  b.arg("--");
#endif
  b.arg(std::move(target));
  auto child = std::move(b).spawn(co_await boost::asio::this_coro::executor);
  if (!child) co_return std::unexpected(ShellError(ShellError::Kind::CommandFailed, "open: " + child.error().message()));
  auto status = co_await child->wait();
  // The launcher is reaped when the handle goes; what it started stays.
  child->keep_group_on_drop();
  if (!status) co_return std::unexpected(ShellError(ShellError::Kind::CommandFailed, "open: " + status.error().message()));
  if (!status->success()) {
    co_return std::unexpected(ShellError(ShellError::Kind::CommandFailed,
                                         "open: " + std::string(kLauncher) + " failed: " + status->to_string()));
  }
  co_return done();
}

boost::asio::awaitable<std::expected<void, ShellError>> DefaultSystemOpener::run_command(
    std::string program, std::vector<std::string> args) {
  auto child = start_program(program, args, co_await boost::asio::this_coro::executor);
  if (!child) co_return std::unexpected(std::move(child.error()));
  // Abandoning the request drops the handle, which kills the group.
  auto ended = co_await wait_and_warn(*child, program, args);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  co_return done();
}

boost::asio::awaitable<std::expected<void, ShellError>> DefaultSystemOpener::launch(std::string program,
                                                                                    std::vector<std::string> args) {
  auto child = start_program(program, args, co_await boost::asio::this_coro::executor);
  if (!child) co_return std::unexpected(std::move(child.error()));
  // Dropped before it ends (the server stops), the handle only hands the
  // child to the background reaper.
  child->keep_group_on_drop();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        watch_launched(std::move(*child), std::move(program), std::move(args)), boost::asio::detached);
  co_return done();
}

bool DefaultSystemOpener::is_tool_available(const std::string& name) const {
  return kalvexcore_runtime::resolver::resolve_command_path(name).has_value();
}

}  // namespace kalvexcore_shell
