#pragma once
// The fake vendor and the helpers the provider tests share.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kalvex-providers/provider.hpp"
#include "support/fixtures.hpp"
#include "support/node_peer.hpp"

namespace provider_test {

using namespace kalvex_providers;
using boost::asio::awaitable;
using kalvex_test::NodePeer;
using kalvex_test::TempDir;
using kalvex::testkit::run_coroutine;

inline const std::filesystem::path kFake =
    std::filesystem::path(KALVEX_FAKE_VENDORS_DIR) / "server.mjs";

// A fake vendor playing `answers` (one per request, the last repeating).
struct Vendor {
  TempDir dir;
  std::unique_ptr<NodePeer> peer;
  std::string scheme = "http";
  // `tls`: the certificate and key files of an https vendor.
  explicit Vendor(const json& answers, std::vector<std::string> tls = {}) {
    const auto path = dir / "script.json";
    kalvex_test::write_file(path, answers.dump());
    std::vector<std::string> args{path.string()};
    if (!tls.empty()) {
      scheme = "https";
      args.insert(args.end(), tls.begin(), tls.end());
    }
    peer = std::make_unique<NodePeer>(kFake, std::move(args));
  }
  std::string base() const { return peer->base(scheme); }
  json get(const std::string& what) const {
    return run_coroutine([&]() -> awaitable<json> {
      HttpClient c;
      kalvexcore_runtime::http_client::Request r;
      r.url = base() + what;
      auto resp = co_await c.send(std::move(r));
      auto body = co_await resp->read_to_end(1 << 24);
      co_return json::parse(*body);
    }());
  }
  json requests() const { return get("/__requests"); }
};

// The non-empty output lines of `node sdk_check.mjs <kind> <url>`: what a
// vendor's own SDK read from a fake.
inline std::vector<std::string> run_sdk_check(const std::string& kind, const std::string& url) {
  const std::string cmd = "node '" + (std::filesystem::path(KALVEX_FAKE_VENDORS_DIR) / "sdk_check.mjs").string() +
                          "' " + kind + " '" + url + "'";
  std::vector<std::string> lines;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return lines;
  char buf[4096];
  std::string line;
  while (std::fgets(buf, sizeof buf, f)) {
    line = buf;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  pclose(f);
  return lines;
}

struct Recorder {
  std::shared_ptr<std::vector<long>> delays = std::make_shared<std::vector<long>>();
  Sleeper sleeper() const {
    return [d = delays](std::chrono::milliseconds ms) -> awaitable<void> {
      d->push_back(static_cast<long>(ms.count()));
      co_return;
    };
  }
  ProviderOptions options() const {
    ProviderOptions o;
    o.sleep = sleeper();
    return o;
  }
};

inline kalvex_config::Config config_for(kalvex_config::ProviderKind kind, const std::string& base) {
  kalvex_config::Config c;
  c.provider_kind = kind;
  c.api_key = "sk-test";
  c.base_url = base;
  c.prompt_caching = true;
  return c;
}

inline LlmRequest simple_request() {
  LlmRequest r;
  r.model = "m1";
  r.system = "sys";
  r.messages.push_back(kalvex_types::Message{kalvex_types::Role::User, {kalvex_types::TextBlock{"hi"}}, std::nullopt});
  return r;
}

struct StreamResult {
  std::optional<ProviderError> error;
  std::vector<std::string> events;
};

inline StreamResult stream_all(const LlmProvider& p, const LlmRequest& req) {
  return run_coroutine([&]() -> awaitable<StreamResult> {
    StreamResult out;
    auto rx = co_await p.stream(req);
    if (!rx) {
      out.error = rx.error();
      co_return out;
    }
    while (auto ev = co_await rx->async_recv()) out.events.push_back(describe(*ev));
    co_return out;
  }());
}

inline json sse(const std::vector<std::string>& datas) {
  json chunks = json::array();
  for (const auto& d : datas) chunks.push_back("data: " + d + "\n\n");
  return chunks;
}

}  // namespace provider_test
