#pragma once
// Every child process of the server starts through spawn::Builder, so that
// for all of them: the child leads a process group of its own, the inherited
// environment never carries NODE_OPTIONS, NODE_INSPECT, NODE_DEBUG or
// CLAUDECODE, no descriptor of the server leaks into it, and a handle that is
// dropped before its child was waited for takes the whole group down.
//
// Exit is observed through a pidfd. The child is reaped only when its handle
// goes away (or by the background reaper after a kill), so while a handle
// exists its pid and group id cannot be reused and signalling them is safe;
// after reaping nothing is ever signalled again.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kalvexcore-runtime/types.hpp"

namespace kalvexcore_runtime::spawn {

// How a child ended: an exit code or the signal that killed it.
struct ExitStatus {
  bool exited = true;
  int value = 0;  // exit code when exited, else the signal number

  static ExitStatus from_wait_status(int status);
  bool success() const { return exited && value == 0; }
  std::optional<int> code() const { return exited ? std::optional<int>(value) : std::nullopt; }
  std::optional<int> signal() const { return exited ? std::nullopt : std::optional<int>(value); }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct Output {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

enum class Stdio { Inherit, Null, Piped };

class Child;

class Builder {
 public:
  // A builder for the program: a text that is valid UTF-8, not empty and
  // without "/" or "\" is looked up on PATH now (command_from_program);
  // anything else is used as given. The four polluting variables are removed.
  explicit Builder(std::string_view program);

  // A non-interactive tool run whose output the server reads: standard input
  // from the null device, output and error piped, NO_COLOR=1, TERM=dumb.
  static Builder clean_cli(std::string_view program);

  // The program of a resolved command as given (no lookup), its arguments,
  // then its variables (which may set one of the removed names again).
  static Builder from_resolved(const ResolvedCommand& cmd);

  Builder(Builder&&) noexcept = default;
  Builder& operator=(Builder&&) noexcept = default;

  Builder& arg(std::string a);
  Builder& args(std::initializer_list<std::string_view> list);
  Builder& args(std::span<const std::string> list);
  Builder& env(std::string name, std::string value);
  Builder& env_remove(std::string name);
  // The child inherits nothing; only variables set after this call reach it.
  Builder& env_clear();
  Builder& current_dir(std::filesystem::path dir);
  Builder& stdin_mode(Stdio s);
  Builder& stdout_mode(Stdio s);
  Builder& stderr_mode(Stdio s);
  // Standard output / error go to this open descriptor (a log file, say); the
  // caller keeps it open until spawn() returns and closes it afterwards.
  Builder& stdout_to_fd(int fd);
  Builder& stderr_to_fd(int fd);
  // The group is meant to outlive the server (a daemon it adopts again on
  // its next start): it is left out of the records of process_groups.hpp.
  Builder& untracked();
  // For output(): once the child has exited, what is left of its group
  // (children it started and did not wait for) is killed too. Without it
  // such members are left alone.
  Builder& end_group_after_output();

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  // The environment the child would get if started now.
  EnvList resolved_env() const;

  // Starts the child; pipes are bound to the executor. Consumes the builder.
  std::expected<Child, std::error_code> spawn(const boost::asio::any_io_executor& ex) &&;

  // Runs to completion with standard output and error captured (both read
  // concurrently while the exit is awaited). Consumes the builder.
  boost::asio::awaitable<std::expected<Output, std::error_code>> output() &&;

 private:
  Builder() = default;
  static boost::asio::awaitable<std::expected<Output, std::error_code>> run_output(Builder b);

  std::string program_;
  std::vector<std::string> args_;
  bool env_cleared_ = false;
  std::map<std::string, std::optional<std::string>> env_changes_;
  std::optional<std::filesystem::path> cwd_;
  Stdio stdin_ = Stdio::Inherit;
  Stdio stdout_ = Stdio::Inherit;
  Stdio stderr_ = Stdio::Inherit;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool untracked_ = false;
  bool end_group_after_output_ = false;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Not yet waited for: SIGKILL to the whole group, then the child is reaped
  // in the background. Waited for: reaped at once.
  ~Child();

  pid_t pid() const;
  // The child leads its own group, so this equals pid().
  pid_t process_group() const;

  std::optional<boost::asio::posix::stream_descriptor> take_stdin();
  std::optional<boost::asio::posix::stream_descriptor> take_stdout();
  std::optional<boost::asio::posix::stream_descriptor> take_stderr();

  // Suspends until the child has exited and answers its status. The child is
  // not reaped yet, so kill_tree() stays safe afterwards.
  boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();
  // The status when the child has exited, without waiting.
  std::optional<ExitStatus> try_wait();
  // SIGKILL to the child's group and to the child; success when it is gone.
  std::error_code kill_tree();
  // After this, dropping the handle only reaps: members of the group that
  // outlive the child are left alone.
  void keep_group_on_drop();

 private:
  friend class Builder;
  struct State;
  explicit Child(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

// Timed form of Builder::output: the record or the run's error, or a time-out
// (no partial output). On a time-out the child's whole group is killed.
struct TimedOutputError {
  bool timed_out = false;
  std::error_code error;
};
boost::asio::awaitable<std::expected<Output, TimedOutputError>> output_with_timeout(
    Builder b, std::chrono::steady_clock::duration limit);

// A program text becomes the program to start (see Builder's constructor).
std::string command_from_program(std::string_view program);

// The names that never leak from the server into a child.
inline constexpr std::string_view kPollutingVariables[] = {"NODE_OPTIONS", "NODE_INSPECT", "NODE_DEBUG",
                                                           "CLAUDECODE"};
void strip_pollution(Builder& b);

// SIGKILL to the group (when one of 2 or above is given) and else to the pid;
// a process or group that is gone already counts as success. For callers that
// only kept raw ids; a Child handle's kill_tree() is safe against reuse.
std::error_code force_kill_process_tree(pid_t pid, std::optional<pid_t> process_group);

// Children killed or dropped before exit that the background reaper still
// waits for; tests use it to prove nothing is left behind.
std::size_t pending_background_reaps();

}  // namespace kalvexcore_runtime::spawn
