#pragma once
// The fixture of the plugin tests against a platform's Node.js stand-in (from
// tests/fixtures/platform-fakes), whose address the plugin finds in the
// platform's base-address variable, with the fake's control routes ("/_log"
// and whatever the script takes) called over real HTTP; threads and queues
// as in plugin_fixture.hpp.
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

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-runtime/async_http.hpp"
#include "plugin_fixture.hpp"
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
class PlatformFakeTest : public PluginQueuesTest<Plugin> {
 protected:
  using PluginQueuesTest<Plugin>::run;

  // `script`: the fake's file; `base_variable`: where the plugin finds its address.
  PlatformFakeTest(const char* script, const char* base_variable)
      : fake_(std::filesystem::path(KALVEX_PLATFORM_FAKES_DIR) / script), variable_(base_variable) {
    ::setenv(variable_, fake_.base().c_str(), 1);
  }
  ~PlatformFakeTest() override {
    this->finish();
    ::unsetenv(variable_);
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

  kalvex_test::NodePeer fake_;

 private:
  const char* variable_;
};

}  // namespace kalvex::channel::peer_testing
