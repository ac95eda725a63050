// Eight concurrency-safe calls of a tool that waits 50 ms, run as one local
// tool round, against one such call alone in the same run. The calls of a
// concurrent batch run together, so the goal is that the round of eight stays
// within 1.5x of the single call.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "kalvex-agent/orchestration.hpp"
#include "kalvexcore-common/log.hpp"

#include "../support/null_output.hpp"

namespace {

using kalvex_bench::NullOutput;

using namespace kalvex_agent;
using boost::asio::awaitable;
using kalvex::json;

class WaitTool final : public kalvex_tools::Tool {
 public:
  std::string name() const override { return "Wait"; }
  std::string description() const override { return "waits 50 ms"; }
  json input_schema() const override { return json{{"type", "object"}}; }
  bool is_concurrency_safe() const override { return true; }
  kalvex_types::ToolCategory category() const override { return kalvex_types::ToolCategory::Info; }
  awaitable<kalvex_types::ToolResult> execute(json) const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return kalvex_types::ToolResult::success("done");
  }
};

double seconds_for(AgentEngine& engine, EngineToolRound& round, std::size_t calls, int repeats) {
  std::vector<kalvex_types::ContentBlock> blocks;
  for (std::size_t i = 0; i < calls; ++i) {
    blocks.emplace_back(kalvex_types::ToolUseBlock{"c" + std::to_string(i), "Wait", json::object(), std::nullopt});
  }
  std::vector<double> samples;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    boost::asio::io_context ctx;
    std::optional<RunResult<ToolRoundOutcome>> outcome;
    auto body = [&]() -> awaitable<void> { outcome = co_await round.execute_tool_round(engine, blocks, ""); };
    boost::asio::co_spawn(ctx, body(), boost::asio::detached);
    ctx.run();
    samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!outcome || !*outcome || (*outcome)->results.size() != calls) std::fprintf(stderr, "round failed\n");
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  // Each call logs its start and end; only the figures belong on the output.
  kalvex::log::set_filter([](kalvex::log::Level level, std::string_view) { return level >= kalvex::log::Level::warn; });
  kalvex_tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<WaitTool>());
  kalvex_config::Config config;
  config.model = "m";
  config.session.enabled = false;
  config.tools.auto_approve = true;
  auto engine = AgentEngine::new_with_provider_and_env(nullptr, config, std::move(registry),
                                                       std::make_shared<NullOutput>(),
                                                       std::filesystem::temp_directory_path(), {});
  EngineToolRound round(nullptr, nullptr);
  const double one = seconds_for(engine, round, 1, 9);
  const double eight = seconds_for(engine, round, 8, 9);
  const double ratio = eight / one;
  std::printf("tool_round: 1 call %.1f ms, 8 concurrent calls %.1f ms, ratio %.2f (goal <= 1.50) %s\n", one * 1e3,
              eight * 1e3, ratio, ratio <= 1.5 ? "OK" : "MISSED");
  return ratio <= 1.5 ? 0 : 1;
}
