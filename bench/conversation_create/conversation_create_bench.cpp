// Conversation creation through the service (built-in engine type, empty
// extra: auto workspace, skill and MCP snapshot keys, one row, the response
// and the list-changed event) beside the least the same work needs: a
// "mkdir -p" of a dated workspace directory plus one insert of the same row
// through the same pool, in the same run. Sides alternate for five rounds
// of 2,000 creations; the best round of each is reported, and the ratio
// service/raw of their rates (goal: at least 0.25).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "kalvexcore-db/startup.hpp"
#include "../support/timed_run.hpp"

namespace {

namespace asio = boost::asio;
using namespace kalvex::db;

constexpr int kCreations = 2'000;
constexpr int kRounds = 5;

using kalvex_bench::timed;

asio::awaitable<void> service_side(const kalvexcore_conversation::ConversationService& service) {
  for (int i = 0; i < kCreations; ++i) {
    kalvex::api::CreateConversationRequest request;
    request.type = kalvex::AgentType::Kalvexng;
    request.extra = kalvex::json::object();
    auto created = co_await service.create("system_default_user", std::move(request));
    if (!created) throw std::runtime_error(created.error().message());
  }
}

asio::awaitable<void> raw_side(std::shared_ptr<IConversationRepository> repo, std::filesystem::path parent, int round) {
  for (int i = 0; i < kCreations; ++i) {
    const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
    auto dir = parent / ("kalvexng-temp-" + id);
    auto make = [dir] {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      return ec;
    };
    if (auto ec = co_await kalvex::blocking(std::move(make))) throw std::runtime_error(ec.message());
    ConversationRow row;
    row.id = id;
    row.user_id = "system_default_user";
    row.type = "kalvexng";
    row.extra = R"({"mcp_server_ids":[],"mcp_servers":[],"mcp_statuses":[],"skills":[],"workspace":")" +
                dir.string() + "\"}";
    row.status = "pending";
    row.source = "kalvexcore";
    auto inserted = co_await repo->create(std::move(row));
    if (!inserted) throw std::runtime_error(inserted.error().message());
  }
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("kalvex-create-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  kalvex::log::set_filter([](kalvex::log::Level, std::string_view) { return false; });
  int status = 0;
  try {
    auto opened = init_database_staged_with_options_blocking(dir / "kalvex-backend.db", false);
    if (!opened) throw std::runtime_error(opened.error().message());
    Database db = std::move(*opened);
    auto conversations = std::make_shared<SqliteConversationRepository>(db);
    auto bus = std::make_shared<kalvex::realtime::BroadcastEventBus>();
    auto listener = bus->subscribe();  // an event with nobody listening is logged
    const kalvexcore_conversation::ConversationService service(
        dir / "work", bus, nullptr, nullptr, conversations, std::make_shared<SqliteAgentMetadataRepository>(db),
        std::make_shared<SqliteAcpSessionRepository>(db));
    const auto raw_parent = dir / "raw" / "conversations" / "2026" / "01" / "01";
    asio::io_context ioc;
    double best[2] = {1e9, 1e9};
    for (int round = 0; round < kRounds; ++round) {
      best[0] = std::min(best[0], timed(ioc, [&] { return service_side(service); }));
      best[1] = std::min(best[1], timed(ioc, [&] { return raw_side(conversations, raw_parent, round); }));
      while (listener.try_recv()) {
      }
    }
    const double service_rate = kCreations / best[0];
    const double raw_rate = kCreations / best[1];
    std::printf("conversation create  service %8.0f/s   mkdir+insert %8.0f/s   ratio %.2f (goal >= 0.25)\n",
                service_rate, raw_rate, service_rate / raw_rate);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "conversation_create_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
