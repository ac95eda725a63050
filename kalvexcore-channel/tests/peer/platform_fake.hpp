#pragma once
// The fixture of the plugin tests against a platform's stand-in: a Node.js
// fake (from tests/fixtures/platform-fakes) whose address the plugin finds in
// the platform's base-address variable, two threads for the plugin's own
// work, the core's two queues, and the fake's control routes ("/_log" and
// whatever the script takes) called over real HTTP.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-channel/plugin.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-runtime/async_http.hpp"
#include "support/node_peer.hpp"

namespace kalvex::channel::peer_testing {

// One call of a fake's route; the answer is JSON.
inline boost::asio::awaitable<json> call_platform_fake(std::string url, std::string method, std::string body) {
  namespace hc = kalvexcore_runtime::http_client;
  hc::AsyncHttpClient client;
  hc::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  auto response = co_await client.send(std::move(request));
  if (!response) throw std::runtime_error(response.error().text);
  auto text = co_await response->read_to_end(1 << 24);
  if (!text) throw std::runtime_error(text.error().text);
  co_return json::parse(*text);
}

template <class Plugin>
class PlatformFakeTest : public ::testing::Test {
 protected:
  // `script`: the fake's file; `base_variable`: where the plugin finds its address.
  PlatformFakeTest(const char* script, const char* base_variable)
      : fake_(std::filesystem::path(KALVEX_PLATFORM_FAKES_DIR) / script), threads_(io_, 2), variable_(base_variable) {
    ::setenv(variable_, fake_.base().c_str(), 1);
    auto [mtx, mrx] = Mpsc<UnifiedIncomingMessage>::make(16);
    auto [ctx, crx] = Mpsc<ConfirmPair>::make(16);
    callbacks_.emplace(PluginCallbacks{std::move(mtx), std::move(ctx)});
    messages_.emplace(std::move(mrx));
    confirms_.emplace(std::move(crx));
  }
  ~PlatformFakeTest() override {
    if (plugin_) run(plugin_->stop());
    plugin_.reset();
    threads_.join();
    ::unsetenv(variable_);
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return kalvex::testkit::run_coroutine_on(io_.get_executor(), std::move(aw));
  }
  json fake(const std::string& path, const std::string& method = "GET", const std::string& body = "") {
    return run(call_platform_fake(fake_.base() + path, method, body));
  }
  // Polls the fake's log until `done` holds (the plugin works on its own threads).
  json log_until(const std::function<bool(const json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      json log = fake("/_log");
      if (done(log)) return log;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the stand-in never saw it: " << log.dump();
        return log;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The HTTP calls the fake logged, and those after the first `from`.
  std::size_t call_count() { return fake("/_log")["http"].size(); }
  json calls_since(std::size_t from) {
    json all = fake("/_log")["http"];
    json out = json::array();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i]);
    return out;
  }
  std::optional<UnifiedIncomingMessage> next_message() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto m = messages_->try_recv()) return std::move(*m);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // Waits (20 s at most) for the plugin to report `status`.
  void wait_for_status(PluginStatus status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (plugin_->status() != status && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  kalvex_test::NodePeer fake_;
  boost::asio::io_context io_;
  kalvex::testkit::ContextThreads threads_;
  std::optional<PluginCallbacks> callbacks_;
  std::optional<MpscReceiver<UnifiedIncomingMessage>> messages_;
  std::optional<MpscReceiver<ConfirmPair>> confirms_;
  std::unique_ptr<Plugin> plugin_;

 private:
  const char* variable_;
};

}  // namespace kalvex::channel::peer_testing
