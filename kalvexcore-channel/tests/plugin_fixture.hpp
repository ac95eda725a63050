#pragma once
// The fixture of the plugin tests against a stand-in of a platform: two
// threads for the plugin's own work, the core's two queues, and waits for
// what the plugin does on its own. The stand-in is the deriving fixture's.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-channel/plugin.hpp"
#include "kalvexcore-common/mpsc.hpp"

namespace kalvex::channel::peer_testing {

template <class Plugin>
class PluginQueuesTest : public ::testing::Test {
 protected:
  PluginQueuesTest() : threads_(io_, 2) {
    auto [mtx, mrx] = Mpsc<UnifiedIncomingMessage>::make(16);
    auto [ctx, crx] = Mpsc<ConfirmPair>::make(16);
    callbacks_.emplace(PluginCallbacks{std::move(mtx), std::move(ctx)});
    messages_.emplace(std::move(mrx));
    confirms_.emplace(std::move(crx));
  }
  ~PluginQueuesTest() override { finish(); }

  // Stops the plugin and waits for the work on the threads; a fixture calls
  // it while its stand-in still runs.
  void finish() {
    if (plugin_) run(plugin_->stop());
    plugin_.reset();
    threads_.join();
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return kalvex::testkit::run_coroutine_on(io_.get_executor(), std::move(aw));
  }
  std::optional<UnifiedIncomingMessage> next_message() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto m = messages_->try_recv()) return std::move(*m);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  // Waits (20 s at most) for the plugin to report `status`.
  void wait_for_status(PluginStatus status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (plugin_->status() != status && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  boost::asio::io_context io_;
  kalvex::testkit::ContextThreads threads_;
  std::optional<PluginCallbacks> callbacks_;
  std::optional<MpscReceiver<UnifiedIncomingMessage>> messages_;
  std::optional<MpscReceiver<ConfirmPair>> confirms_;
  std::unique_ptr<Plugin> plugin_;
};

}  // namespace kalvex::channel::peer_testing
