// Building a conversation's agent to a warm session through the task table
// and the factory, against the SDK's own client doing the same steps (spawn,
// "initialize", "session/new") on the same agent in the same run. Prints both
// means and their ratio (goal: at most 1.25).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "kalvexcore-ai-agent/factory/acp_manager_backend.hpp"
#include "kalvexcore-ai-agent/factory/factory.hpp"
#include "kalvexcore-ai-agent/task_manager.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/startup.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace kalvexcore_ai_agent;

constexpr int kRuns = 20;

class OneAgent final : public factory::IAgentCatalog {
 public:
  explicit OneAgent(kalvex::api::AgentMetadata a) : a_(std::move(a)) {}
  asio::awaitable<std::optional<kalvex::api::AgentMetadata>> get(std::string) override { co_return a_; }
  asio::awaitable<std::optional<kalvex::api::AgentMetadata>> find_builtin_by_backend(std::string) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<kalvex::json>> model_selection_contract(std::string) override { co_return std::nullopt; }

 private:
  kalvex::api::AgentMetadata a_;
};

asio::awaitable<double> ours(const fs::path& dir, const fs::path& agent_script) {
  auto db = kalvex::db::init_database_staged_with_options_blocking(dir / "k.db", false).value();
  kalvex::api::AgentMetadata agent;
  agent.id = "bench";
  agent.name = "Bench";
  agent.agent_source = kalvex::api::AgentSource::Custom;
  agent.backend = "bench";
  agent.command = "/usr/bin/node";
  agent.args = {agent_script.string()};
  factory::AgentFactoryDeps deps;
  deps.data_dir = dir;
  auto [sender, rx] = acp_agent::CatalogSender::channel();
  deps.acp_managers = factory::make_acp_manager_backend(
      AcpSkillManager::with_lister(std::make_shared<SkillPaths>(), nullptr), sender,
      acp_agent::AcpSessionSyncService::create(std::make_shared<kalvex::db::SqliteAcpSessionRepository>(db)));
  deps.registry = std::make_shared<OneAgent>(agent);
  auto table = WorkerTaskManagerImpl::new_with_active_leases(factory::build_agent_factory(std::move(deps)),
                                                             std::make_shared<ActiveLeaseRegistry>());
  double total = 0;
  for (int i = 0; i < kRuns; ++i) {
    BuildTaskOptions o;
    auto ctx = std::make_shared<AcpSessionBuildContext>();
    ctx->extra.agent_id = "bench";
    o.session.kind = ctx;
    o.session.conversation.conversation_id = "c" + std::to_string(i);
    o.session.workspace.path = dir.string();
    const auto start = std::chrono::steady_clock::now();
    auto built = co_await table->get_or_build_task("c" + std::to_string(i), std::move(o));
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!built) {
      std::fprintf(stderr, "build failed: %s\n", built.error().to_string().c_str());
      std::exit(1);
    }
    co_await table->clear();
  }
  co_return total / kRuns;
}

}  // namespace

int main() {
  kalvex::log::set_filter([](kalvex::log::Level level, std::string_view) { return level >= kalvex::log::Level::error; });
  const fs::path sdk = KALVEX_SDK_FIXTURE_DIR;
  const std::string install = "sh '" KALVEX_NODE_FIXTURE_INSTALL "' '" KALVEX_SDK_FIXTURE_SRC "' '" + sdk.string() + "' >&2";
  if (std::system(install.c_str()) != 0) return 1;
  const fs::path dir = fs::temp_directory_path() / ("agent-build-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path agent = sdk / "manager-agent.mjs";

  asio::io_context ctx;
  std::promise<double> ours_ms;
  asio::co_spawn(ctx, ours(dir, agent), [&](std::exception_ptr e, double v) {
    if (e) std::rethrow_exception(e);
    ours_ms.set_value(v);
  });
  std::thread second([&] { ctx.run(); });
  ctx.run();
  second.join();
  const double mine = ours_ms.get_future().get();

  const std::string cmd = "node '" KALVEX_SDK_CLIENT "' '" + sdk.string() + "' '" + agent.string() + "' '" +
                          dir.string() + "' " + std::to_string(kRuns);
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {};
  const bool read = p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr;
  if (p != nullptr) ::pclose(p);
  if (!read) return 1;
  const double theirs = std::atof(buf);
  std::printf("build to warm session: ours %.2f ms, SDK client %.2f ms, ratio %.2f (goal <= 1.25)\n", mine, theirs,
              mine / theirs);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
