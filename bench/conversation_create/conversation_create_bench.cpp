// Conversation creation through the service (built-in engine type, empty
// extra: auto workspace, skill and MCP snapshot keys, one row, the response
// and the list-changed event) beside the least the same work needs: a
// "mkdir -p" of a dated workspace directory plus one insert of the same row
// through the same pool, in the same run. Sides alternate for five rounds
// of 2,000 creations; the best round of each is reported, and the ratio
// service/raw of their rates (goal: at least 0.25).
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/record.hpp"
#include "../support/conversation_world.hpp"

namespace {

namespace asio = boost::asio;
using namespace kalvex::db;

constexpr int kCreations = 2'000;
constexpr int kRounds = 5;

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
  return kalvex_bench::run_quietly("conversation_create_bench", [] {
    kalvex_bench::ConversationWorld world;
    const auto raw_parent = world.dir / "raw" / "conversations" / "2026" / "01" / "01";
    asio::io_context ioc;
    const auto [service_best, raw_best] = kalvex_bench::best_of_alternating(
        ioc, kRounds, [&](int) { return service_side(*world.service); },
        [&](int round) { return raw_side(world.conversations, raw_parent, round); }, [&] { world.drain_events(); });
    const double service_rate = kCreations / service_best;
    const double raw_rate = kCreations / raw_best;
    std::printf("conversation create  service %8.0f/s   mkdir+insert %8.0f/s   ratio %.2f (goal >= 0.25)\n",
                service_rate, raw_rate, service_rate / raw_rate);
  });
}
