#include "kalvexcore-runtime/spawn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-runtime/process_groups.hpp"
#include "kalvexcore-runtime/resolver.hpp"
#include "util.hpp"

extern char** environ;

namespace kalvexcore_runtime::spawn {

namespace asio = boost::asio;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Exit status without reaping: the pid stays reserved while we hold it.
std::optional<ExitStatus> peek_exit(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ExitStatus{true, info.si_status};
  return ExitStatus{false, info.si_status};
}

// Reaps the pid when it has exited; true when it is reaped (or not ours).
bool try_reap(pid_t pid) {
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return true;  // ECHILD: someone else reaped it; nothing left to wait for
  }
}

// One thread, started on demand and gone when idle, that reaps children whose
// handles were dropped before they had exited.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* r = new Reaper();  // lives for the process; never destroyed mid-reap
    return *r;
  }

  void adopt(int pidfd, pid_t pid) {
    std::lock_guard lk(mu_);
    items_.push_back({pidfd, pid});
    if (!running_) {
      running_ = true;
      std::thread([this] { loop(); }).detach();
    } else {
      const uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(efd_, &one, sizeof one);
    }
  }

  std::size_t pending() {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  Reaper() { efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

  void loop() {
    while (true) {
      std::vector<pollfd> fds;
      std::vector<std::pair<int, pid_t>> snapshot;
      {
        std::lock_guard lk(mu_);
        if (items_.empty()) {
          running_ = false;
          return;
        }
        snapshot = items_;
      }
      fds.push_back({efd_, POLLIN, 0});
      for (auto& [fd, pid] : snapshot) fds.push_back({fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 1000);
      uint64_t drained;
      [[maybe_unused]] auto n = ::read(efd_, &drained, sizeof drained);
      std::lock_guard lk(mu_);
      for (auto it = items_.begin(); it != items_.end();) {
        if (try_reap(it->second)) {
          ::close(it->first);
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::mutex mu_;
  std::vector<std::pair<int, pid_t>> items_;
  bool running_ = false;
  int efd_ = -1;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// ---- ExitStatus ----

ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{true, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return ExitStatus{false, WTERMSIG(status)};
  return ExitStatus{true, status};
}

std::string ExitStatus::to_string() const {
  if (exited) return "exit status: " + std::to_string(value);
  std::string s = "signal: " + std::to_string(value);
  if (const char* abbrev = ::sigabbrev_np(value)) s += std::string(" (SIG") + abbrev + ")";
  return s;
}

// ---- program rule ----

std::string command_from_program(std::string_view program) {
  if (program.empty() || !kalvex::text::is_utf8(program) || program.find('/') != std::string_view::npos ||
      program.find('\\') != std::string_view::npos) {
    return std::string(program);
  }
  if (auto found = resolver::resolve_command_path(program)) return found->string();
  return std::string(program);
}

void strip_pollution(Builder& b) {
  for (auto v : kPollutingVariables) b.env_remove(std::string(v));
}

// ---- Builder ----

Builder::Builder(std::string_view program) : program_(command_from_program(program)) { strip_pollution(*this); }

Builder Builder::clean_cli(std::string_view program) {
  Builder b(program);
  b.stdin_ = Stdio::Null;
  b.stdout_ = Stdio::Piped;
  b.stderr_ = Stdio::Piped;
  b.env("NO_COLOR", "1");
  b.env("TERM", "dumb");
  return b;
}

Builder Builder::from_resolved(const ResolvedCommand& cmd) {
  Builder b;
  b.program_ = cmd.program.string();
  strip_pollution(b);
  for (const auto& a : cmd.args) b.args_.push_back(a);
  for (const auto& [k, v] : cmd.env) b.env(k, v);
  return b;
}

Builder& Builder::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}

Builder& Builder::args(std::initializer_list<std::string_view> list) {
  for (auto a : list) args_.emplace_back(a);
  return *this;
}

Builder& Builder::args(std::span<const std::string> list) {
  for (const auto& a : list) args_.push_back(a);
  return *this;
}

Builder& Builder::env(std::string name, std::string value) {
  env_changes_[std::move(name)] = std::move(value);
  return *this;
}

Builder& Builder::env_remove(std::string name) {
  env_changes_[std::move(name)] = std::nullopt;
  return *this;
}

Builder& Builder::env_clear() {
  env_cleared_ = true;
  env_changes_.clear();
  return *this;
}

Builder& Builder::current_dir(std::filesystem::path dir) {
  cwd_ = std::move(dir);
  return *this;
}

Builder& Builder::stdin_mode(Stdio s) {
  stdin_ = s;
  return *this;
}
Builder& Builder::stdout_mode(Stdio s) {
  stdout_fd_ = -1;
  stdout_ = s;
  return *this;
}
Builder& Builder::stdout_to_fd(int fd) {
  stdout_ = Stdio::Inherit;
  stdout_fd_ = fd;
  return *this;
}

Builder& Builder::stderr_to_fd(int fd) {
  stderr_ = Stdio::Inherit;
  stderr_fd_ = fd;
  return *this;
}

Builder& Builder::untracked() {
  untracked_ = true;
  return *this;
}

Builder& Builder::end_group_after_output() {
  end_group_after_output_ = true;
  return *this;
}

Builder& Builder::stderr_mode(Stdio s) {
  stderr_fd_ = -1;
  stderr_ = s;
  return *this;
}

EnvList Builder::resolved_env() const {
  std::map<std::string, std::string> env;
  if (!env_cleared_) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      const auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : env_changes_) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  return EnvList(env.begin(), env.end());
}

// ---- Child ----

struct Child::State {
  asio::any_io_executor ex;
  pid_t pid = -1;
  int pidfd = -1;
  std::optional<asio::posix::stream_descriptor> in, out, err;
  std::mutex mu;
  std::optional<ExitStatus> status;
  bool reaped = false;
  bool kill_on_drop = true;
  bool tracked = false;  // recorded in process_groups
};

Child::Child(std::unique_ptr<State> st) : st_(std::move(st)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child tmp(std::move(*this));
    st_ = std::move(o.st_);
  }
  return *this;
}

Child::~Child() {
  if (!st_) return;
  st_->in.reset();
  st_->out.reset();
  st_->err.reset();
  std::lock_guard lk(st_->mu);
  if (st_->reaped) {
    close_fd(st_->pidfd);
    return;
  }
  if (st_->kill_on_drop) {
    // Still unreaped, so the group id cannot have been reused.
    if (::kill(-st_->pid, SIGKILL) != 0 && errno != ESRCH) {
      // EPERM and the like: at least the child itself goes.
    }
    pidfd_send_signal(st_->pidfd, SIGKILL);
    if (st_->tracked) process_groups::leader_released(st_->pid, true);
  }
  if (try_reap(st_->pid)) {
    close_fd(st_->pidfd);
    if (st_->tracked && !st_->kill_on_drop) process_groups::leader_released(st_->pid, false);
  } else {
    Reaper::instance().adopt(st_->pidfd, st_->pid);
    st_->pidfd = -1;
  }
  st_->reaped = true;
}

pid_t Child::pid() const { return st_ ? st_->pid : -1; }
pid_t Child::process_group() const { return pid(); }

std::optional<asio::posix::stream_descriptor> Child::take_stdin() {
  auto r = std::move(st_->in);
  st_->in.reset();
  return r;
}
std::optional<asio::posix::stream_descriptor> Child::take_stdout() {
  auto r = std::move(st_->out);
  st_->out.reset();
  return r;
}
std::optional<asio::posix::stream_descriptor> Child::take_stderr() {
  auto r = std::move(st_->err);
  st_->err.reset();
  return r;
}

std::optional<ExitStatus> Child::try_wait() {
  std::lock_guard lk(st_->mu);
  if (!st_->status && !st_->reaped) st_->status = peek_exit(st_->pid);
  return st_->status;
}

asio::awaitable<std::expected<ExitStatus, std::error_code>> Child::wait() {
  while (true) {
    if (auto s = try_wait()) co_return *s;
    const int fd = ::fcntl(st_->pidfd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) co_return std::unexpected(last_error());
    asio::posix::stream_descriptor pd(co_await asio::this_coro::executor, fd);
    boost::system::error_code ec;
    co_await pd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(std::error_code(ec));
  }
}

std::error_code Child::kill_tree() {
  std::lock_guard lk(st_->mu);
  if (st_->reaped) return {};
  std::error_code result;
  if (::kill(-st_->pid, SIGKILL) != 0 && errno != ESRCH) result = last_error();
  if (pidfd_send_signal(st_->pidfd, SIGKILL) != 0 && errno != ESRCH && !result) result = last_error();
  return result;
}

void Child::keep_group_on_drop() {
  std::lock_guard lk(st_->mu);
  st_->kill_on_drop = false;
}

// ---- spawning ----

std::expected<Child, std::error_code> Builder::spawn(const asio::any_io_executor& ex) && {
  std::vector<std::string> env_strings;
  for (auto& [k, v] : resolved_env()) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(program_.data());
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  const auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((stdin_ == Stdio::Piped && ::pipe2(in, O_CLOEXEC) != 0) ||
      (stdout_ == Stdio::Piped && ::pipe2(out, O_CLOEXEC) != 0) ||
      (stderr_ == Stdio::Piped && ::pipe2(err, O_CLOEXEC) != 0)) {
    const auto ec = last_error();
    close_all();
    return std::unexpected(ec);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&at);
  const auto setup_stream = [&](Stdio mode, int target, int pipe_end, int null_flags, int fd = -1) {
    if (fd >= 0) {
      ::posix_spawn_file_actions_adddup2(&fa, fd, target);
    } else if (mode == Stdio::Piped) {
      ::posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
    } else if (mode == Stdio::Null) {
      ::posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0);
    }
  };
  setup_stream(stdin_, 0, in[0], O_RDONLY);
  setup_stream(stdout_, 1, out[1], O_WRONLY, stdout_fd_);
  setup_stream(stderr_, 2, err[1], O_WRONLY, stderr_fd_);
  std::string cwd_text;
  if (cwd_) {
    cwd_text = cwd_->string();
    ::posix_spawn_file_actions_addchdir_np(&fa, cwd_text.c_str());
  }
  // Nothing of the server beyond the three standard streams reaches the child.
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  ::posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&at, 0);
  ::posix_spawnattr_setsigmask(&at, &mask);
  ::posix_spawnattr_setsigdefault(&at, &defaults);

  pid_t pid = -1;
  const bool has_slash = program_.find('/') != std::string::npos;
  int rc = 0;
  {
    const detail::UserUmaskForChild user_umask;
    rc = has_slash ? ::posix_spawn(&pid, program_.c_str(), &fa, &at, argv.data(), envp.data())
                   : ::posix_spawnp(&pid, program_.c_str(), &fa, &at, argv.data(), envp.data());
  }
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&at);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_all();
    return std::unexpected(std::error_code(rc, std::system_category()));
  }

  auto st = std::make_unique<Child::State>();
  st->ex = ex;
  st->pid = pid;
  st->pidfd = pidfd_open(pid);
  if (st->pidfd < 0) {
    const auto ec = last_error();
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return std::unexpected(ec);
  }
  if (!untracked_) {
    process_groups::record_started_group(pid, program_);
    st->tracked = true;
  }
  if (in[1] >= 0) st->in.emplace(ex, std::exchange(in[1], -1));
  if (out[0] >= 0) st->out.emplace(ex, std::exchange(out[0], -1));
  if (err[0] >= 0) st->err.emplace(ex, std::exchange(err[0], -1));
  return Child(std::move(st));
}

namespace {

asio::awaitable<void> read_all(asio::posix::stream_descriptor& d, std::string& sink) {
  char buf[65536];
  while (true) {
    boost::system::error_code ec;
    const std::size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    sink.append(buf, n);
    if (ec == asio::error::eof) co_return;
    if (ec) throw boost::system::system_error(ec);
  }
}

asio::awaitable<ExitStatus> wait_or_throw(Child& c) {
  auto r = co_await c.wait();
  if (!r) throw boost::system::system_error(boost::system::error_code(r.error().value(), boost::system::system_category()));
  co_return *r;
}

}  // namespace

asio::awaitable<std::expected<Output, std::error_code>> Builder::output() && { return run_output(std::move(*this)); }

asio::awaitable<std::expected<Output, std::error_code>> Builder::run_output(Builder b) {
  using namespace asio::experimental::awaitable_operators;
  b.stdout_ = Stdio::Piped;
  b.stderr_ = Stdio::Piped;
  const bool end_group = b.end_group_after_output_;
  auto child = std::move(b).spawn(co_await asio::this_coro::executor);
  if (!child) co_return std::unexpected(child.error());
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  Output result;
  std::error_code failure;
  try {
    result.status = co_await kalvex::serialized(read_all(*out, result.stdout_bytes) &&
                                                read_all(*err, result.stderr_bytes) && wait_or_throw(*child));
  } catch (const boost::system::system_error& e) {
    failure = e.code();
  }
  if (failure) co_return std::unexpected(failure);
  // The child is not reaped yet, so its group id still names its group.
  if (end_group) (void)child->kill_tree();
  else child->keep_group_on_drop();
  co_return result;
}

asio::awaitable<std::expected<Output, TimedOutputError>> output_with_timeout(Builder b,
                                                                            std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await kalvex::serialized(std::move(b).output() || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) {
    auto& o = std::get<0>(r);
    if (!o) co_return std::unexpected(TimedOutputError{false, o.error()});
    co_return std::move(*o);
  }
  co_return std::unexpected(TimedOutputError{true, {}});
}

std::error_code force_kill_process_tree(pid_t pid, std::optional<pid_t> process_group) {
  if (process_group && *process_group >= 2) {
    if (::kill(-*process_group, SIGKILL) == 0) return {};
    if (errno != ESRCH) return last_error();
  }
  if (::kill(pid, SIGKILL) == 0 || errno == ESRCH) return {};
  return last_error();
}

std::size_t pending_background_reaps() { return Reaper::instance().pending(); }

}  // namespace kalvexcore_runtime::spawn
