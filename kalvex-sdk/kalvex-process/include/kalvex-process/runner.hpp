#pragma once
// The one way the built-in engine runs an outside command (hooks, inline skill
// commands, the command tool): the child leads a process group of its own,
// both output streams are read while the exit is awaited, a time limit kills
// the whole group, and the wait for the pipes after the exit is bounded, so a
// background process that kept a pipe open cannot hold a call.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kalvexcore-runtime/spawn.hpp"

namespace kalvex_process {

namespace spawn = kalvexcore_runtime::spawn;

// Each stream keeps at most this many bytes unless the runner is told
// otherwise; the rest is read and dropped, so the child never blocks.
inline constexpr std::size_t kDefaultMaxOutputBytes = 64u * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultKillGrace{250};

struct CommandResult {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The exit status when the process exited by itself; none when a signal
  // ended it and whenever the time limit struck.
  std::optional<int> exit_code;
  // The signal that ended the process when it did not exit by itself (not
  // set when the time limit struck).
  std::optional<int> exit_signal;
  bool timed_out = false;
  // A stream wrote more than the cap; what is kept is its first bytes.
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Why a run produced no result: the start failed, the wait failed, the kill
// after a time-out failed, or an output reader failed. A failed run returns
// no partial output.
struct CommandError {
  std::error_code code;
  std::string text;  // empty: the code's own message
  std::string message() const { return text.empty() ? code.message() : text; }
};

// Variables of the server that no engine child may see, nor any text made
// from the server's environment for others (an extension's adapter env).
bool is_server_secret(std::string_view name);
void strip_server_secrets(spawn::Builder& b);

class CommandRunner {
 public:
  // `command` holds the program, arguments, environment additions and working
  // directory; the runner sets the standard streams, removes the server's
  // secrets and starts it in its own group. `timeout` counts from the start.
  CommandRunner(spawn::Builder command, std::chrono::nanoseconds timeout,
                std::chrono::nanoseconds kill_grace = kDefaultKillGrace);

  CommandRunner& max_output_bytes(std::size_t n) {
    max_output_bytes_ = n;
    return *this;
  }

  // Abandoning the run (cancelling or destroying the awaiting coroutine)
  // kills the child's whole group.
  boost::asio::awaitable<std::expected<CommandResult, CommandError>> run() &&;

 private:
  static boost::asio::awaitable<std::expected<CommandResult, CommandError>> run_impl(CommandRunner r);

  spawn::Builder command_;
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds kill_grace_;
  std::size_t max_output_bytes_ = kDefaultMaxOutputBytes;
};

}  // namespace kalvex_process
