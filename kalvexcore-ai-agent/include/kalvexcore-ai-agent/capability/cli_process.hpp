#pragma once
// CliAgentProcess: the server's handle on one running agent program. The
// program leads a process group of its own; its standard input and output
// carry the protocol (handed over with take_stdio), its standard error is
// drained by a reader task that keeps a bounded tail, and an exit waiter task
// publishes its exit status.
//
// Pid reuse: the leader is observed through a pidfd and reaped only once its
// group is known to be empty (or after the group was killed), so every signal
// this handle sends goes to ids that cannot have been reused; after reaping
// nothing is signalled any more. Dropping the last handle kills the group.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kalvexcore-ai-agent/agent_command.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-runtime/spawn.hpp"

namespace kalvexcore_ai_agent {

using ExitStatus = kalvexcore_runtime::spawn::ExitStatus;
using Pipe = boost::asio::posix::stream_descriptor;

// The most standard error kept per process.
inline constexpr std::size_t kStderrTailBytes = 8192;

class CliAgentProcess {
 public:
  struct State;  // shared with the background tasks

  // Starts the program (see the class comment). Fails with BadRequest or
  // WorkspacePathRuntimeUnavailable for a bad working directory (nothing
  // started), Internal when the program cannot be started.
  static boost::asio::awaitable<std::expected<std::shared_ptr<CliAgentProcess>, AgentError>> spawn_for_sdk(
      CommandSpec spec);

  // "program=claude args=3 explicit_env_keys=2 explicit_env_key_names=["A", "B"] cwd=<inherit>":
  // counts and names only, never argument or variable values.
  static std::string sdk_spawn_preview(const CommandSpec& spec);

  explicit CliAgentProcess(std::shared_ptr<State> state);
  CliAgentProcess(const CliAgentProcess&) = delete;
  CliAgentProcess& operator=(const CliAgentProcess&) = delete;
  // Kills the group when the program or its group may still run.
  ~CliAgentProcess();

  std::uint32_t pid() const;
  std::optional<std::uint32_t> process_group() const;

  // Closes standard input if it is still held here.
  void close_stdin();
  // Standard input and output for the protocol connection; nothing when
  // either is gone (a held input is closed then).
  std::optional<std::pair<Pipe, Pipe>> take_stdio();

  std::optional<ExitStatus> exit_status() const;
  // The status once the exit waiter has published it, or none when waiting
  // failed. Honours the caller's cancellation.
  boost::asio::awaitable<std::optional<ExitStatus>> wait_for_exit();

  // Completes once the standard-error reader has met end of file (a child
  // that inherited the stream may hold it open: bound the wait).
  boost::asio::awaitable<void> wait_stderr_eof();
  // The last `lines` lines of the retained standard error, joined by "\n".
  std::string peek_stderr_tail(std::size_t lines) const;
  std::string take_stderr();
  void clear_stderr();

  // Closes standard input, waits up to `grace` for the exit, then kills the
  // whole group (also after a clean exit, to sweep what the leader left) and
  // waits up to 5 s for the exit.
  boost::asio::awaitable<std::expected<void, AgentError>> kill(std::chrono::milliseconds grace);
  // SIGKILL to the group at once; a failure is only logged.
  void force_kill_tree();
  // SIGKILL to the group, else to the leader; a process or group already
  // gone is success.
  std::expected<void, AgentError> force_kill();

  // Whether the program or any member of its group still runs. Reads the
  // process table (blocking); reaps the leader once nothing is left.
  bool tree_alive();

 private:
  std::shared_ptr<State> state_;
};

// Checks a working directory: blank fails with BadRequest "Workspace
// directory is empty"; a path that is not a directory (following links)
// fails with WorkspacePathRuntimeUnavailable. The text is used untrimmed.
std::expected<std::filesystem::path, AgentError> prepare_command_cwd(std::string_view cwd);

// "SIGKILL" for 9; the number as text for a signal without a name.
std::string signal_name(int signal);

}  // namespace kalvexcore_ai_agent
