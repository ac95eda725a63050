#pragma once
// The one way tests run coroutines: on the test's own io_context, to
// completion, within a time limit (`run_coroutine`; `run_context` where a
// test starts several coroutines on its context itself). A coroutine that does not finish in time
// fails its test with a message that says so and ends the test body (by
// throwing CoroutineTimeout, which the test framework reports); the process
// and the rest of the suite run on.
//
// Tests whose context is run by threads of its own (a server under test,
// with the test thread as its client) start those threads with
// `ContextThreads` and run coroutines there with `run_coroutine_on`: the
// same limits, the same failure.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kalvex::testkit {

inline constexpr std::chrono::milliseconds kCoroutineLimit{std::chrono::seconds(60)};

struct RunOptions {
  // How long the coroutine, and the work it started on the context, may take.
  std::chrono::milliseconds limit = kCoroutineLimit;
  // Threads that run the context, the calling one included.
  int threads = 1;
};

// Thrown once a coroutine ran past its limit; the test has failed by then.
struct CoroutineTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace detail {

// Runs `ctx` on `threads` threads until it runs out of work or `limit`
// passes; true when it ran out of work.
inline bool run_context_for(boost::asio::io_context& ctx, std::chrono::milliseconds limit, int threads) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ctx.run_until(deadline); });
  ctx.run_until(deadline);
  for (auto& t : extra) t.join();
  return ctx.stopped();
}

inline std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace detail

// Runs `ctx` until it has no work left, for tests that start several
// coroutines on it themselves. Returns false, after stopping it, when work
// remains after the limit (something hangs).
inline bool run_context(boost::asio::io_context& ctx, RunOptions options = {}) {
  if (detail::run_context_for(ctx, options.limit, options.threads)) return true;
  ctx.stop();
  return false;
}

// Completion handler for co_spawn: an exception fails the test.
inline void report_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    ADD_FAILURE() << "coroutine threw: " << x.what();
  } catch (...) {
    ADD_FAILURE() << "coroutine threw";
  }
}

// Runs `aw` on `ctx` until it and the work it started there are done, and
// returns its result (an exception it threw is rethrown here). Past the
// limit the coroutine is cancelled, given two seconds to unwind, and the
// context is stopped; the test fails.
template <class T>
T run_coroutine(boost::asio::io_context& ctx, boost::asio::awaitable<T> aw, RunOptions options = {}) {
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Stored> result;
  std::exception_ptr error;
  bool finished = false;
  boost::asio::cancellation_signal cancel;
  ctx.restart();  // the context may have run an earlier coroutine of the test
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(aw);
          result.emplace(true);
        } else {
          result.emplace(co_await std::move(aw));
        }
      },
      boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        error = e;
        finished = true;
      }));
  if (!detail::run_context_for(ctx, options.limit, options.threads)) {
    const bool in_time = finished;
    if (!in_time) {
      boost::asio::post(ctx, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
      detail::run_context_for(ctx, std::chrono::seconds(2), options.threads);
    }
    ctx.stop();
    if (!in_time) {
      ADD_FAILURE() << "the coroutine did not finish within " << detail::limit_text(options.limit);
      throw CoroutineTimeout("the coroutine did not finish within " + detail::limit_text(options.limit));
    }
    ADD_FAILURE() << "work the coroutine started was still running " << detail::limit_text(options.limit)
                  << " after the start";
  }
  if (error) std::rethrow_exception(error);
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(*result);
  }
}

// The same on a context of its own.
template <class T>
T run_coroutine(boost::asio::awaitable<T> aw, RunOptions options = {}) {
  boost::asio::io_context ctx;
  return run_coroutine(ctx, std::move(aw), options);
}

namespace detail {

template <class Stored>
struct RemoteRun {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Stored> result;
  std::exception_ptr error;
  bool finished = false;
  boost::asio::cancellation_signal cancel;

  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, deadline, [&] { return finished; });
  }
};

}  // namespace detail

// A coroutine started on an executor whose context other threads run; the
// test thread collects its result with get(), within a limit.
template <class T>
class RemoteCoroutine {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

  RemoteCoroutine(boost::asio::any_io_executor ex, boost::asio::awaitable<T> aw)
      : ex_(std::move(ex)), state_(std::make_shared<detail::RemoteRun<Stored>>()) {
    auto body = [](std::shared_ptr<detail::RemoteRun<Stored>> s,
                   boost::asio::awaitable<T> inner) -> boost::asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        s->result.emplace(true);
      } else {
        s->result.emplace(co_await std::move(inner));
      }
    };
    boost::asio::co_spawn(ex_, body(state_, std::move(aw)),
                          boost::asio::bind_cancellation_slot(state_->cancel.slot(), [s = state_](std::exception_ptr e) {
                            std::lock_guard lock(s->mu);
                            s->error = e;
                            s->finished = true;
                            s->cv.notify_all();
                          }));
  }

  // Waits for the result (an exception the coroutine threw is rethrown).
  // Past the limit the coroutine is cancelled (and given two seconds to
  // unwind), the test fails and its body ends.
  T get(RunOptions options = {}) {
    if (!state_->wait_until(std::chrono::steady_clock::now() + options.limit)) {
      boost::asio::post(ex_, [s = state_] { s->cancel.emit(boost::asio::cancellation_type::terminal); });
      state_->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
      ADD_FAILURE() << "the coroutine did not finish within " << detail::limit_text(options.limit);
      throw CoroutineTimeout("the coroutine did not finish within " + detail::limit_text(options.limit));
    }
    std::lock_guard lock(state_->mu);
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return std::move(*state_->result);
    }
  }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<detail::RemoteRun<Stored>> state_;
};

// Runs `aw` on `ex`, whose context other threads run, and waits for it on
// the calling thread within the limit (see RemoteCoroutine::get).
template <class T>
T run_coroutine_on(boost::asio::any_io_executor ex, boost::asio::awaitable<T> aw, RunOptions options = {}) {
  return RemoteCoroutine<T>(std::move(ex), std::move(aw)).get(options);
}

// Threads that run `ctx` in the background, kept busy by a work guard until
// join(). join() waits for the work on the context to end; past the limit it
// stops the context and fails the test, so a hang never blocks the suite.
class ContextThreads {
 public:
  ContextThreads(boost::asio::io_context& ctx, int threads) : ctx_(ctx), guard_(ctx.get_executor()) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        ctx_.run();
        std::lock_guard lock(mu_);
        ++ended_;
        cv_.notify_all();
      });
    }
  }
  ~ContextThreads() { join(); }
  ContextThreads(const ContextThreads&) = delete;
  ContextThreads& operator=(const ContextThreads&) = delete;

  // True when the context ran out of work in time.
  bool join(std::chrono::milliseconds limit = kCoroutineLimit) {
    if (threads_.empty()) return true;
    guard_.reset();
    bool in_time = false;
    {
      std::unique_lock lock(mu_);
      in_time = cv_.wait_for(lock, limit, [&] { return ended_ == threads_.size(); });
    }
    if (!in_time) {
      ctx_.stop();
      ADD_FAILURE() << "work on the context was still running " << detail::limit_text(limit)
                    << " after it was asked to end; the context was stopped";
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
    return in_time;
  }
  std::thread::id id(std::size_t i = 0) const { return threads_.at(i).get_id(); }
  // Stops the context at once (work still queued is dropped) and joins.
  void stop() {
    ctx_.stop();
    guard_.reset();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  boost::asio::io_context& ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t ended_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace kalvex::testkit
