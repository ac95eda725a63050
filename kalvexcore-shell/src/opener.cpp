#include "kalvexcore-shell/opener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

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


// Start failures that mean no program of that name can be run here: none
// found, or what PATH holds by that name is a directory, a file without the
// execute bit or not a program at all.
bool unusable_program(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::permission_denied ||
         ec == std::errc::executable_format_error || ec == std::errc::not_a_directory ||
         ec == std::errc::is_a_directory || ec == std::errc::too_many_symbolic_link_levels;
}

// Success, made by a call: no braced temporary in a coroutine's return (the g++ 12 pitfall).
std::expected<void, ShellError> done() { return {}; }

// What of a program's error output goes into its warning.
constexpr std::size_t kErrorOutputLimit = 64 * 1024;

// Where a started program's error output goes: a file no one can open by
// name (-1 when none can be made; the output is then discarded). Not a pipe:
// what the program leaves running (an editor, a terminal's server) inherits
// it and may run for hours, so a read to the pipe's end would last as long,
// and a reader gone with the server would kill it at its next write. The file
// is read once the program has exited; later writes land there, unread.
class ErrorOutput {
 public:
  ErrorOutput() {
    std::error_code ec;
    const auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return;
#ifdef O_TMPFILE
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return;
#endif
    std::string name = (dir / "kalvexcore-stderr-XXXXXX").string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ >= 0) ::unlink(name.c_str());
  }
  ~ErrorOutput() {
    if (fd_ >= 0) ::close(fd_);
  }
  ErrorOutput(ErrorOutput&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ErrorOutput& operator=(ErrorOutput&&) = delete;
  int fd() const { return fd_; }
  // From the start, at most kErrorOutputLimit bytes.
  std::string read() const {
    std::string out;
    if (fd_ < 0) return out;
    out.resize(kErrorOutputLimit);
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

 private:
  int fd_ = -1;
};

struct Started {
  spawn::Child child;
  ErrorOutput errors;
};

// A desktop program with its arguments as a list: standard input and output
// discarded, standard error into an ErrorOutput for the warning of a failed run.
std::expected<Started, ShellError> start_program(const std::string& program, const std::vector<std::string>& args,
                                                 const boost::asio::any_io_executor& ex) {
  ErrorOutput errors;
  auto b = spawn::Builder::clean_cli(program);
  b.stdout_mode(spawn::Stdio::Null);
  if (errors.fd() >= 0) {
    b.stderr_to_fd(errors.fd());
  } else {
    b.stderr_mode(spawn::Stdio::Null);
  }
  b.args(std::span<const std::string>(args));
  auto child = std::move(b).spawn(ex);
  if (!child) return std::unexpected(ShellError(ShellError::Kind::CommandFailed, program + ": " + child.error().message()));
  return Started{std::move(*child), std::move(errors)};
}

// Waits for the program alone (not for what it leaves running), then logs a
// non-zero exit with its error output; only a failed wait is an error.
boost::asio::awaitable<std::expected<void, ShellError>> wait_and_warn(Started& started, const std::string& program,
                                                                      const std::vector<std::string>& args) {
  auto& child = started.child;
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
                       {"stderr", kalvex::text::lossy_utf8(started.errors.read())}});
  }
  co_return done();
}

boost::asio::awaitable<void> watch_launched(Started started, std::string program, std::vector<std::string> args) {
  auto ended = co_await wait_and_warn(started, program, args);
  if (!ended) {
    kalvex::log::warn(kOpenerTarget, "could not wait for a started program",
                      {{"program", program}, {"error", ended.error().text()}});
  }
}

}  // namespace

boost::asio::awaitable<std::expected<void, ShellError>> DefaultSystemOpener::open_detached(std::string target) {
  const std::string launcher(kLauncher);
  // No pipe at all: the application the launcher hands the target to
  // inherits the launcher's streams and may run for hours, so waiting for
  // their end would hold the request as long. Its error output goes to an
  // unnamed file instead, read for the warning when the launcher fails.
  ErrorOutput errors;
  auto b = spawn::Builder::clean_cli(kLauncher);
  b.stdout_mode(spawn::Stdio::Null);
  if (errors.fd() >= 0) {
    b.stderr_to_fd(errors.fd());
  } else {
    b.stderr_mode(spawn::Stdio::Null);
  }
#ifdef __APPLE__
  b.arg("--");
#endif
  b.arg(std::move(target));
  auto child = std::move(b).spawn(co_await boost::asio::this_coro::executor);
  if (!child) {
    kalvex::log::warn(kOpenerTarget, "the desktop opener could not be started",
                      {{"program", launcher}, {"error", child.error().message()}});
    // Not installed, or nothing by its name that can run (a directory, a file
    // without the execute bit): the answer names it, where an internal error
    // would show the client nothing.
    if (unusable_program(child.error()))
      co_return std::unexpected(ShellError(ShellError::Kind::ToolNotInstalled, launcher));
    co_return std::unexpected(ShellError(ShellError::Kind::CommandFailed, "open: " + child.error().message()));
  }
  auto status = co_await child->wait();
  // The launcher is reaped when the handle goes; what it started stays.
  child->keep_group_on_drop();
  if (!status) co_return std::unexpected(ShellError(ShellError::Kind::CommandFailed, "open: " + status.error().message()));
  if (!status->success()) {
    // The client sees only the internal error's fixed text: the log says
    // which opener failed and how.
    kalvex::log::warn(kOpenerTarget, "the desktop opener failed",
                      {{"program", launcher},
                       {"status", status->to_string()},
                       {"stderr", kalvex::text::lossy_utf8(errors.read())}});
    co_return std::unexpected(
        ShellError(ShellError::Kind::CommandFailed, "open: " + launcher + " failed: " + status->to_string()));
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
  child->child.keep_group_on_drop();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        watch_launched(std::move(*child), std::move(program), std::move(args)), boost::asio::detached);
  co_return done();
}

bool DefaultSystemOpener::is_tool_available(const std::string& name) const {
  return kalvexcore_runtime::resolver::resolve_command_path(name).has_value();
}

}  // namespace kalvexcore_shell
