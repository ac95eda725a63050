#include "kalvex-process/runner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <exception>
#include <memory>
#include <utility>

#include "kalvexcore-common/serialized.hpp"

namespace kalvex_process {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// One output stream: the pipe, what was kept of it, and how its reader ended.
// Reader and runner both run on the run's strand, so nothing here needs a lock.
struct Stream {
  Stream(asio::posix::stream_descriptor p, std::size_t max) : pipe(std::move(p)), cap(max) {}

  void append(const char* data, std::size_t n) {
    const std::size_t room = cap - bytes.size();
    if (n > room) {
      truncated = true;
      n = room;
    }
    bytes.append(data, n);
  }

  asio::posix::stream_descriptor pipe;
  std::size_t cap;
  std::string bytes;
  bool truncated = false;
  bool stop = false;  // a drain gave up: read no further
  bool done = false;
  std::error_code error;        // a read error
  std::optional<std::string> failure;  // the reader itself failed
  std::optional<asio::steady_timer> waiter;  // woken when the reader ends
};

asio::awaitable<void> read_stream(std::shared_ptr<Stream> s) {
  std::array<char, 8192> buf;
  while (true) {
    auto [ec, n] = co_await s->pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    s->append(buf.data(), n);
    if (ec == asio::error::eof || s->stop) break;
    if (ec) {
      // Cancelled by a drain whose grace ran out: what was read stays.
      if (ec != asio::error::operation_aborted) s->error = ec;
      break;
    }
  }
  boost::system::error_code ignored;
  s->pipe.close(ignored);
}

std::shared_ptr<Stream> start_reader(const asio::any_io_executor& ex, std::optional<asio::posix::stream_descriptor> pipe,
                                     std::size_t cap) {
  if (!pipe) return nullptr;
  auto s = std::make_shared<Stream>(std::move(*pipe), cap);
  asio::co_spawn(ex, read_stream(s), [s](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        s->failure = x.what();
      } catch (...) {
        s->failure = "unknown failure";
      }
    }
    s->done = true;
    if (s->waiter) s->waiter->cancel();
  });
  return s;
}

// Gives a reader until `deadline` to reach the end of its stream; one still
// reading then is stopped, keeping its bytes.
asio::awaitable<void> drain(std::shared_ptr<Stream> s, Clock::time_point deadline) {
  if (!s || s->done) co_return;
  s->waiter.emplace(s->pipe.get_executor(), deadline);
  auto [ec] = co_await s->waiter->async_wait(asio::as_tuple(asio::use_awaitable));
  if (s->done) co_return;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // the run was abandoned
  // A read that completed but has not resumed the reader yet is not
  // cancelled by this; the flag stops the reader before its next read.
  s->stop = true;
  boost::system::error_code ignored;
  s->pipe.cancel(ignored);
  s->waiter->expires_at(Clock::time_point::max());
  auto [ec2] = co_await s->waiter->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!s->done && ec2 == asio::error::operation_aborted) throw boost::system::system_error(ec2);
}

// now + d, or none when that does not fit the clock.
std::optional<Clock::time_point> deadline_after(Clock::time_point now, std::chrono::nanoseconds d) {
  if (d.count() < 0) return now;
  const auto room = Clock::time_point::max() - now;
  if (std::chrono::duration_cast<std::chrono::nanoseconds>(room) <= d) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

CommandError os_error(std::error_code ec) { return CommandError{ec, {}}; }

std::optional<CommandError> reader_failure(const std::shared_ptr<Stream>& s) {
  if (!s) return std::nullopt;
  if (s->failure) {
    return CommandError{std::make_error_code(std::errc::io_error), "process output reader failed: " + *s->failure};
  }
  if (s->error) return os_error(s->error);
  return std::nullopt;
}

std::string take(const std::shared_ptr<Stream>& s) { return s ? std::move(s->bytes) : std::string(); }

}  // namespace

namespace {
constexpr std::string_view kServerSecrets[] = {"JWT_SECRET"};
}  // namespace

bool is_server_secret(std::string_view name) {
  for (const auto secret : kServerSecrets) {
    if (name == secret) return true;
  }
  return false;
}

void strip_server_secrets(spawn::Builder& b) {
  for (const auto secret : kServerSecrets) b.env_remove(std::string(secret));
}

CommandRunner::CommandRunner(spawn::Builder command, std::chrono::nanoseconds timeout,
                             std::chrono::nanoseconds kill_grace)
    : command_(std::move(command)), timeout_(timeout), kill_grace_(kill_grace) {}

asio::awaitable<std::expected<CommandResult, CommandError>> CommandRunner::run() && {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await kalvex::await_on(std::move(strand), run_impl(std::move(*this)));
}

asio::awaitable<std::expected<CommandResult, CommandError>> CommandRunner::run_impl(CommandRunner r) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  // Nothing is ever written to these children; the server's own standard
  // input is not theirs to read.
  r.command_.stdin_mode(spawn::Stdio::Null).stdout_mode(spawn::Stdio::Piped).stderr_mode(spawn::Stdio::Piped);
  strip_server_secrets(r.command_);
  auto child = std::move(r.command_).spawn(ex);
  if (!child) co_return std::unexpected(os_error(child.error()));
  const auto started = Clock::now();

  auto out = start_reader(ex, child->take_stdout(), r.max_output_bytes_);
  auto err = start_reader(ex, child->take_stderr(), r.max_output_bytes_);

  CommandResult result;
  std::optional<spawn::ExitStatus> status;
  if (auto deadline = deadline_after(started, r.timeout_)) {
    asio::steady_timer limit(ex, *deadline);
    auto first = co_await kalvex::serialized(child->wait() || limit.async_wait(asio::use_awaitable));
    if (first.index() == 0) {
      auto& waited = std::get<0>(first);
      if (!waited) co_return std::unexpected(os_error(waited.error()));
      status = *waited;
    }
  } else {
    auto waited = co_await child->wait();
    if (!waited) co_return std::unexpected(os_error(waited.error()));
    status = *waited;
  }

  if (!status) {
    // Time limit: the whole group goes at once, without a gentler signal.
    result.timed_out = true;
    if (auto ec = child->kill_tree()) co_return std::unexpected(os_error(ec));
    asio::steady_timer grace(ex, r.kill_grace_);
    auto reaped = co_await kalvex::serialized(child->wait() || grace.async_wait(asio::use_awaitable));
    if (reaped.index() == 0 && !std::get<0>(reaped)) co_return std::unexpected(os_error(std::get<0>(reaped).error()));
    const auto drained = Clock::now() + r.kill_grace_;
    co_await drain(out, drained);
    co_await drain(err, drained);
  } else {
    const auto drained = Clock::now() + r.kill_grace_;
    co_await drain(out, drained);
    co_await drain(err, drained);
    if (auto e = reader_failure(out)) co_return std::unexpected(std::move(*e));
    if (auto e = reader_failure(err)) co_return std::unexpected(std::move(*e));
    result.exit_code = status->code();
    result.exit_signal = status->signal();
    // The command is done; what it left running in the background is not
    // ours to kill.
    child->keep_group_on_drop();
  }
  result.stdout_truncated = out && out->truncated;
  result.stderr_truncated = err && err->truncated;
  result.stdout_bytes = take(out);
  result.stderr_bytes = take(err);
  co_return result;
}

}  // namespace kalvex_process
