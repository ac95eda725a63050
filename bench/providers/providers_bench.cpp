// Chat completion deltas per second through our provider (HTTP client, SSE
// framer, chunk parser, event queue) against the vendor's own Node SDK reading
// the same stream from the same local server, in the same run.
//
// The server sends 100,000 content deltas per request. Each side runs three
// times; the best time of each is reported. Our time runs from the stream
// call to the end of the queue; the SDK's from its request to the end of its
// iterator (Node's start-up is not counted).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "kalvex-providers/provider.hpp"
#include "kalvexcore-common/log.hpp"
#include "support/node_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kalvex_providers;
constexpr int kDeltas = 100000;
const fs::path kSrc = KALVEX_PROVIDERS_BENCH_DIR;

template <class T>
T run(boost::asio::awaitable<T> aw) {
  boost::asio::io_context ctx;
  std::optional<T> result;
  boost::asio::co_spawn(ctx, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(aw)); },
                        [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  ctx.run();
  return std::move(*result);
}

fs::path prepare_sdk() {
  const fs::path dir = fs::path(KALVEX_BINARY_DIR) / "bench" / "providers-npm";
  fs::create_directories(dir);
  for (const char* f : {"package.json", "package-lock.json", "sdk_client.mjs"}) {
    fs::copy_file(kSrc / f, dir / f, fs::copy_options::overwrite_existing);
  }
  if (!fs::exists(dir / "node_modules/openai")) {
    const std::string cmd = "cd '" + dir.string() + "' && npm ci --no-audit --no-fund --loglevel=error";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("npm ci failed");
  }
  return dir;
}

double ours_ms(const std::string& base) {
  kalvex_config::Config cfg;
  cfg.provider_kind = kalvex_config::ProviderKind::OpenAi;
  cfg.api_key = "bench";
  cfg.base_url = base;
  auto p = create_provider(cfg);
  LlmRequest req;
  req.model = "m";
  req.messages.push_back(kalvex_types::Message{kalvex_types::Role::User, {kalvex_types::TextBlock{"hi"}}, std::nullopt});
  const auto start = std::chrono::steady_clock::now();
  const int deltas = run([&]() -> boost::asio::awaitable<int> {
    int n = 0;
    auto rx = co_await p->stream(req);
    if (!rx) co_return -1;
    while (auto ev = co_await rx->async_recv()) n += std::holds_alternative<TextDelta>(*ev);
    co_return n;
  }());
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (deltas != kDeltas) throw std::runtime_error("ours: wrong delta count " + std::to_string(deltas));
  return ms;
}

double sdk_ms(const fs::path& dir, const std::string& base) {
  const std::string cmd = "node '" + (dir / "sdk_client.mjs").string() + "' '" + base + "'";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) throw std::runtime_error("popen failed");
  int deltas = 0;
  double ms = 0;
  const int got = std::fscanf(f, "%d %lf", &deltas, &ms);
  pclose(f);
  if (got != 2 || deltas != kDeltas) throw std::runtime_error("sdk: wrong output");
  return ms;
}

}  // namespace

int main() {
  kalvex::log::set_filter([](kalvex::log::Level l, std::string_view) { return l >= kalvex::log::Level::error; });
  const fs::path dir = prepare_sdk();
  kalvex_test::NodePeer server(kSrc / "stream_server.mjs", {std::to_string(kDeltas)});
  const std::string base = server.base() + "/v1";
  double ours = 1e18, sdk = 1e18;
  for (int i = 0; i < 3; ++i) {
    ours = std::min(ours, ours_ms(base));
    sdk = std::min(sdk, sdk_ms(dir, base));
  }
  std::printf("chat deltas: %d per stream\n", kDeltas);
  std::printf("ours        %8.1f ms  %10.0f deltas/s\n", ours, kDeltas / ours * 1000);
  std::printf("openai SDK  %8.1f ms  %10.0f deltas/s\n", sdk, kDeltas / sdk * 1000);
  std::printf("ratio (ours/SDK throughput): %.2fx (goal >= 1x)\n", sdk / ours);
  return 0;
}
