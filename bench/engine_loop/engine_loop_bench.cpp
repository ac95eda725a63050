// One engine run of 200 tool rounds (each result 20 KB, sessions on disk)
// against one save of the run's final history. Every round appends two
// messages, streams a model turn, builds a request from the whole history and
// saves the session, so a round cannot be cheaper than a save of the history
// it has; the goal is that the loop's own work keeps the average round within
// 2x of one save of the final history.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "kalvex-agent/engine.hpp"
#include "kalvexcore-common/blocking.hpp"

#include "../support/null_output.hpp"
#include "../support/run_on_context.hpp"

namespace {

using kalvex_bench::NullOutput;
using kalvex_bench::run;

namespace fs = std::filesystem;
using namespace kalvex_agent;
using boost::asio::awaitable;

constexpr int kRounds = 200;
constexpr std::size_t kResultBytes = 20 * 1024;

// Calls a tool for the first kRounds requests, then answers.
class LoopProvider final : public kalvex_providers::LlmProvider {
 public:
  awaitable<std::expected<kalvex_providers::EventReceiver, kalvex_providers::ProviderError>> stream(
      const kalvex_providers::LlmRequest&) const override {
    const int n = calls_++;
    std::vector<kalvex_providers::LlmEvent> events;
    if (n < kRounds) {
      events.emplace_back(kalvex_providers::ToolCall{"call-" + std::to_string(n), "Lookup",
                                                     kalvex::json{{"key", n}}, std::nullopt});
      events.emplace_back(kalvex_providers::Done{{1000, 20, 0, 0}, kalvex_providers::StopReason::ToolUse});
    } else {
      events.emplace_back(kalvex_providers::TextDelta{"done"});
      events.emplace_back(kalvex_providers::Done{{1000, 20, 0, 0}, kalvex_providers::StopReason::EndTurn});
    }
    auto [tx, rx] = kalvex::Mpsc<kalvex_providers::LlmEvent>::make(kalvex_providers::kEventQueueCapacity);
    for (auto& e : events) (void)tx.try_send(std::move(e));
    co_return std::move(rx);
  }

 private:
  mutable int calls_ = 0;
};

class FixedRound final : public ToolRoundExecutor {
 public:
  awaitable<RunResult<ToolRoundOutcome>> execute_tool_round(AgentEngine&, const std::vector<ContentBlock>& calls,
                                                          const std::string&) override {
    ToolRoundOutcome outcome;
    for (const auto& c : calls) {
      const auto& use = std::get<kalvex_types::ToolUseBlock>(c);
      outcome.results.emplace_back(kalvex_types::ToolResultBlock{use.id, std::string(kResultBytes, 'x'), false});
    }
    co_return outcome;
  }
};

}  // namespace

int main() {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("kalvex-engine-bench-" + std::to_string(rd()));
  kalvex_config::Config config;
  config.model = "bench-model";
  config.session.enabled = true;
  config.session.directory = dir.string();
  config.compact.context_window = 1'000'000'000;  // no compaction: the history only grows
  boost::asio::io_context ctx;
  auto engine = AgentEngine::new_with_provider_and_env(std::make_shared<LoopProvider>(), config, {},
                                                       std::make_shared<NullOutput>(), dir, {});
  engine.set_tool_round_executor(std::make_shared<FixedRound>());
  auto started = run(ctx, engine.init_session("anthropic", dir.string(), std::string("bench")));
  if (!started) {
    std::fprintf(stderr, "session: %s\n", started.error().message.c_str());
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto result = run(ctx, engine.run("Look everything up", "msg"));
  const auto t1 = std::chrono::steady_clock::now();
  if (!result) {
    std::fprintf(stderr, "run failed: %s\n", result.error().display().c_str());
    return 1;
  }
  const double per_round_ms = std::chrono::duration<double, std::milli>(t1 - t0).count() / kRounds;

  // A whole write of the final history (the engine's own saves append only
  // what is new, so one of them would say nothing of the history's size).
  Session whole = *engine.session();
  whole.messages = engine.messages();
  std::vector<double> saves;
  for (int i = 0; i < 9; ++i) {
    const auto s0 = std::chrono::steady_clock::now();
    if (auto saved = engine.session_manager()->save(whole); !saved) {
      std::fprintf(stderr, "save: %s\n", saved.error().message.c_str());
      return 1;
    }
    saves.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count());
  }
  std::sort(saves.begin(), saves.end());
  const double save_ms = saves[saves.size() / 2];
  const auto bytes = fs::file_size(dir / "sessions" / "bench" / "state.json");
  std::printf("engine_loop: %d rounds, %zu messages, final state.json %.1f MiB\n", kRounds, engine.messages().size(),
              static_cast<double>(bytes) / (1024.0 * 1024.0));
  std::printf("  per round          %8.3f ms\n", per_round_ms);
  std::printf("  whole save, final history %8.3f ms (median of %zu)\n", save_ms, saves.size());
  std::printf("  ratio              %8.2f (goal <= 2.00)\n", per_round_ms / save_ms);
  std::error_code ec;
  fs::remove_all(dir, ec);
  kalvex::shutdown_blocking_pool();
  return 0;
}
