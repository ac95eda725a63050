#include "kalvexcore-ai-agent/capability/cli_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <string.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/agent_env.hpp"
#include "util/process_table.hpp"
#include "util/text_util.hpp"

namespace kalvexcore_ai_agent {

namespace asio = boost::asio;
namespace spawn = kalvexcore_runtime::spawn;

namespace {

constexpr std::string_view kSpawnTarget = "kalvexcore_ai_agent::capability::cli_process::spawn_sdk";
constexpr std::string_view kProcessTarget = "kalvexcore_ai_agent::capability::cli_process";
constexpr std::string_view kMonitorTarget = "kalvexcore_ai_agent::capability::cli_process::stderr_monitor";
constexpr std::size_t kStderrReadBuffer = 8192;
// A single standard-error line longer than this keeps only its end.
constexpr std::size_t kMaxPendingStderrLine = 64 * 1024;
constexpr auto kForceKillWait = std::chrono::seconds(5);

std::string os_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Drops bytes from the front so that at most `limit` remain, starting at a
// UTF-8 character boundary.
void keep_tail(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t cut = text.size() - limit;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  text.erase(0, cut);
}

void append_name_debug(std::string& out, std::string_view name) {
  out += '"';
  for (unsigned char c : name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string signal_name(int signal) {
  if (const char* abbrev = ::sigabbrev_np(signal)) return std::string("SIG") + abbrev;
  return std::to_string(signal);
}

struct CliAgentProcess::State {
  std::uint32_t pid = 0;
  asio::any_io_executor ex;

  // The leader; reset once it is reaped.
  std::mutex child_mu;
  std::optional<spawn::Child> child;

  std::mutex io_mu;
  std::optional<Pipe> stdin_pipe;
  std::optional<Pipe> stdout_pipe;

  mutable std::mutex tail_mu;
  std::string tail;

  mutable std::mutex exit_mu;
  std::optional<ExitStatus> status;
  bool exit_done = false;
  std::vector<kalvex::OneShotSender<bool>> exit_waiters;

  void publish_exit(std::optional<ExitStatus> s) {
    std::vector<kalvex::OneShotSender<bool>> waiters;
    {
      std::lock_guard lock(exit_mu);
      status = s;
      exit_done = true;
      waiters.swap(exit_waiters);
    }
    for (auto& w : waiters) w.send(true);
  }

  // Reaps the leader when it has exited and nothing of its group runs.
  // Caller holds child_mu.
  bool reap_if_tree_gone_locked() {
    if (!child) return true;
    if (!child->try_wait()) return false;
    if (detail::process_group_has_live_members(static_cast<pid_t>(pid))) return false;
    child.reset();
    return true;
  }

  void append_stderr_line(std::string_view line) {
    const auto trimmed = kalvex::text::trim(line);
    if (!trimmed.empty()) {
      kalvex::log::warn(kSpawnTarget, "CLI process stderr",
                        {{"pid", pid}, {"stderr", kalvex::text::lossy_utf8(trimmed)}});
    }
    std::lock_guard lock(tail_mu);
    tail.append(line);
    tail += '\n';
    keep_tail(tail, kStderrTailBytes);
  }
};

namespace {

asio::awaitable<void> read_stderr(std::shared_ptr<CliAgentProcess::State> st, Pipe err) {
  std::string pending;
  char buf[kStderrReadBuffer];
  while (true) {
    boost::system::error_code ec;
    const std::size_t n = co_await err.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') continue;
      pending.append(buf + start, i - start);
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      st->append_stderr_line(pending);
      pending.clear();
      start = i + 1;
    }
    pending.append(buf + start, n - start);
    if (pending.size() > kMaxPendingStderrLine) keep_tail(pending, kMaxPendingStderrLine);
    if (ec) break;
  }
  if (!pending.empty()) st->append_stderr_line(pending);
  kalvex::log::debug(kSpawnTarget, "Stderr reader finished", {{"pid", st->pid}});
}

asio::awaitable<void> wait_exit(std::shared_ptr<CliAgentProcess::State> st) {
  spawn::Child* child = nullptr;
  {
    std::lock_guard lock(st->child_mu);
    child = &*st->child;  // nobody reaps before the exit is published
  }
  auto r = co_await child->wait();
  if (r) {
    kalvex::log::info(kSpawnTarget, "CLI process exited", {{"pid", st->pid}, {"status", r->to_string()}});
    st->publish_exit(*r);
  } else {
    kalvex::log::error(kSpawnTarget, "Failed to wait on CLI process", {{"pid", st->pid}, {"error", r.error().message()}});
    st->publish_exit(std::nullopt);
    co_return;
  }
  // An agent that died on its own leaves no zombie once its group is empty.
  auto reap = [st] {
    std::lock_guard lock(st->child_mu);
    st->reap_if_tree_gone_locked();
  };
  co_await kalvex::blocking(std::move(reap));
}

}  // namespace

CliAgentProcess::CliAgentProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

CliAgentProcess::~CliAgentProcess() {
  {
    std::lock_guard lock(state_->io_mu);
    state_->stdin_pipe.reset();
    state_->stdout_pipe.reset();
  }
  std::lock_guard lock(state_->child_mu);
  if (state_->child) state_->child->kill_tree();  // unreaped, so the ids are still ours
}

std::uint32_t CliAgentProcess::pid() const { return state_->pid; }
std::optional<std::uint32_t> CliAgentProcess::process_group() const { return state_->pid; }

std::string CliAgentProcess::sdk_spawn_preview(const CommandSpec& spec) {
  std::string names = "[";
  for (std::size_t i = 0; i < spec.env.size(); ++i) {
    if (i) names += ", ";
    append_name_debug(names, spec.env[i].name);
  }
  names += ']';
  return "program=" + spec.program + " args=" + std::to_string(spec.args.size()) +
         " explicit_env_keys=" + std::to_string(spec.env.size()) + " explicit_env_key_names=" + names +
         " cwd=" + spec.cwd.value_or("<inherit>");
}

std::expected<std::filesystem::path, AgentError> prepare_command_cwd(std::string_view cwd) {
  if (kalvex::text::is_blank(cwd)) return std::unexpected(AgentError::bad_request("Workspace directory is empty"));
  std::filesystem::path path{std::string(cwd)};
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    return std::unexpected(AgentError::workspace_path_runtime_unavailable(std::string(cwd)));
  }
  return path;
}

asio::awaitable<std::expected<std::shared_ptr<CliAgentProcess>, AgentError>> CliAgentProcess::spawn_for_sdk(
    CommandSpec spec) {
  spawn::Builder builder(spec.program);
  auto env = co_await kalvexcore_runtime::agent_env::agent_process_env();
  builder.args(std::span<const std::string>(spec.args));
  builder.env_clear();
  for (auto& [name, value] : env) builder.env(std::move(name), std::move(value));
  for (const auto& var : spec.env) builder.env(var.name, var.value);
  builder.stdin_mode(spawn::Stdio::Piped).stdout_mode(spawn::Stdio::Piped).stderr_mode(spawn::Stdio::Piped);
  if (spec.cwd) {
    auto dir = prepare_command_cwd(*spec.cwd);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    builder.current_dir(std::move(*dir));
  }
  const std::string preview = sdk_spawn_preview(spec);
  kalvex::log::info(kSpawnTarget, "Spawning CLI process (SDK mode)", {{"command", preview}});

  const auto ex = co_await asio::this_coro::executor;
  auto child = std::move(builder).spawn(ex);
  if (!child) {
    const std::string error = child.error().message();
    kalvex::log::error(kSpawnTarget, "Failed to spawn CLI process", {{"command", preview}, {"error", error}});
    co_return std::unexpected(AgentError::internal("Failed to spawn CLI process '" + preview + "': " + error));
  }
  if (child->pid() <= 0) {
    kalvex::log::error(kSpawnTarget, "Failed to obtain PID from spawned process", {{"command", preview}});
    co_return std::unexpected(AgentError::internal("Failed to obtain PID from spawned process"));
  }
  const auto pid = static_cast<std::uint32_t>(child->pid());
  kalvex::log::info(kSpawnTarget, "CLI process spawned (SDK mode)", {{"pid", pid}, {"command", preview}});

  auto out = child->take_stdout();
  if (!out) {
    kalvex::log::error(kSpawnTarget, "Failed to capture stdout from child process", {{"pid", pid}});
    co_return std::unexpected(AgentError::internal("Failed to capture stdout from child process"));
  }
  auto err = child->take_stderr();
  if (!err) {
    kalvex::log::error(kSpawnTarget, "Failed to capture stderr from child process", {{"pid", pid}});
    co_return std::unexpected(AgentError::internal("Failed to capture stderr from child process"));
  }
  auto in = child->take_stdin();
  if (!in) {
    kalvex::log::error(kSpawnTarget, "Failed to capture stdin for child process", {{"pid", pid}});
    co_return std::unexpected(AgentError::internal("Failed to capture stdin for child process"));
  }

  auto st = std::make_shared<State>();
  st->pid = pid;
  st->ex = ex;
  st->child.emplace(std::move(*child));
  st->stdin_pipe.emplace(std::move(*in));
  st->stdout_pipe.emplace(std::move(*out));
  asio::co_spawn(ex, read_stderr(st, std::move(*err)), asio::detached);
  asio::co_spawn(ex, wait_exit(st), asio::detached);
  co_return std::make_shared<CliAgentProcess>(std::move(st));
}

void CliAgentProcess::close_stdin() {
  std::optional<Pipe> taken;
  {
    std::lock_guard lock(state_->io_mu);
    taken.swap(state_->stdin_pipe);
  }
  if (!taken) return;
  boost::system::error_code ignored;
  taken->close(ignored);
  kalvex::log::debug(kProcessTarget, "Stdin closed", {{"pid", state_->pid}});
}

std::optional<std::pair<Pipe, Pipe>> CliAgentProcess::take_stdio() {
  std::lock_guard lock(state_->io_mu);
  if (!state_->stdin_pipe) return std::nullopt;
  if (!state_->stdout_pipe) {
    state_->stdin_pipe.reset();
    return std::nullopt;
  }
  std::pair<Pipe, Pipe> pipes(std::move(*state_->stdin_pipe), std::move(*state_->stdout_pipe));
  state_->stdin_pipe.reset();
  state_->stdout_pipe.reset();
  return pipes;
}

std::optional<ExitStatus> CliAgentProcess::exit_status() const {
  std::lock_guard lock(state_->exit_mu);
  return state_->status;
}

asio::awaitable<std::optional<ExitStatus>> CliAgentProcess::wait_for_exit() {
  auto st = state_;
  std::optional<kalvex::OneShotReceiver<bool>> rx;
  {
    std::lock_guard lock(st->exit_mu);
    if (st->exit_done) co_return st->status;
    auto [tx, r] = kalvex::OneShot<bool>::make();
    st->exit_waiters.push_back(std::move(tx));
    rx.emplace(std::move(r));
  }
  co_await rx->async_recv();
  std::lock_guard lock(st->exit_mu);
  co_return st->status;
}

std::string CliAgentProcess::peek_stderr_tail(std::size_t lines) const {
  if (lines == 0) return {};
  std::lock_guard lock(state_->tail_mu);
  std::string_view text = state_->tail;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::size_t begin = text.size();
  for (std::size_t taken = 0; taken < lines && begin > 0; ++taken) {
    const auto nl = text.rfind('\n', begin - 1);
    begin = nl == std::string_view::npos ? 0 : nl;
    if (nl == std::string_view::npos) break;
    if (taken + 1 == lines) ++begin;  // past the break that ends the earlier line
  }
  return std::string(text.substr(begin));
}

std::string CliAgentProcess::take_stderr() {
  std::lock_guard lock(state_->tail_mu);
  return std::exchange(state_->tail, std::string());
}

void CliAgentProcess::clear_stderr() {
  std::lock_guard lock(state_->tail_mu);
  state_->tail.clear();
}

std::expected<void, AgentError> CliAgentProcess::force_kill() {
  const auto pid = state_->pid;
  std::lock_guard lock(state_->child_mu);
  if (!state_->child) {
    // Reaped only once its group was empty: nothing is left to signal.
    kalvex::log::debug(kMonitorTarget, "Process group already exited before SIGKILL",
                       {{"pid", pid}, {"process_group", pid}});
    kalvex::log::debug(kMonitorTarget, "Process already exited before SIGKILL", {{"pid", pid}});
    return {};
  }
  // The leader is not reaped yet, so neither id can have been reused.
  if (pid >= 2) {
    if (::kill(-static_cast<pid_t>(pid), SIGKILL) == 0) {
      kalvex::log::debug(kMonitorTarget, "SIGKILL sent successfully", {{"pid", pid}, {"process_group", pid}});
      return {};
    }
    const int err = errno;
    if (err != ESRCH) {
      const std::string text = os_error_text(err);
      kalvex::log::error(kMonitorTarget, "Failed to send SIGKILL to process group",
                         {{"pid", pid}, {"process_group", pid}, {"error", text}});
      return std::unexpected(
          AgentError::internal("Failed to kill process group " + std::to_string(pid) + ": " + text));
    }
    kalvex::log::debug(kMonitorTarget, "Process group already exited before SIGKILL",
                       {{"pid", pid}, {"process_group", pid}});
  }
  if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
    kalvex::log::debug(kMonitorTarget, "Direct SIGKILL sent successfully", {{"pid", pid}});
    return {};
  }
  const int err = errno;
  if (err == ESRCH) {
    kalvex::log::debug(kMonitorTarget, "Process already exited before SIGKILL", {{"pid", pid}});
    return {};
  }
  const std::string text = os_error_text(err);
  kalvex::log::error(kMonitorTarget, "Direct SIGKILL failed", {{"pid", pid}, {"error", text}});
  return std::unexpected(AgentError::internal("Failed to kill process " + std::to_string(pid) + ": " + text));
}

void CliAgentProcess::force_kill_tree() {
  if (auto r = force_kill(); !r) {
    kalvex::log::warn(kProcessTarget, "force_kill_tree failed", {{"pid", state_->pid}, {"error", r.error().to_string()}});
  }
}

asio::awaitable<std::expected<void, AgentError>> CliAgentProcess::kill(std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  close_stdin();
  {
    asio::steady_timer timer(ex, grace);
    co_await kalvex::serialized(wait_for_exit() || timer.async_wait(asio::use_awaitable));
  }
  if (exit_status()) {
    kalvex::log::debug(kProcessTarget, "CLI leader already exited; sweeping process group", {{"pid", state_->pid}});
  } else {
    kalvex::log::warn(kProcessTarget, "Grace period expired, sending SIGKILL", {{"pid", state_->pid}});
  }
  if (auto r = force_kill(); !r) co_return r;
  {
    asio::steady_timer timer(ex, kForceKillWait);
    const auto waited = co_await kalvex::serialized(wait_for_exit() || timer.async_wait(asio::use_awaitable));
    if (waited.index() == 1) {
      co_return std::unexpected(
          AgentError::internal("Process " + std::to_string(state_->pid) + " did not exit after force_kill"));
    }
  }
  // The whole group has been sent SIGKILL: reaping the leader now leaves
  // nothing that a later signal could reach by mistake.
  std::lock_guard lock(state_->child_mu);
  state_->child.reset();
  co_return std::expected<void, AgentError>{};
}

bool CliAgentProcess::tree_alive() {
  std::lock_guard lock(state_->child_mu);
  return !state_->reap_if_tree_gone_locked();
}

}  // namespace kalvexcore_ai_agent
