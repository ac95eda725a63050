// Creating a team of five members through the team service (five member
// conversations through the conversation adapters, the lead's workspace,
// one team row, the events and the response) beside five plain creations of
// the same conversations through the conversation service, in the same run
// on one SQLite file. Sides alternate for five rounds of 200; the best round
// of each is reported, and the ratio team/plain of their times per team
// (goal: at most 1.5).
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_assistants.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-db/repos/sqlite_teams.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore-team/service.hpp"
#include "kalvexcore/app/team_adapters.hpp"
#include "../support/timed_run.hpp"

namespace {

namespace asio = boost::asio;
using namespace kalvex::db;

constexpr int kTeams = 200;
constexpr int kMembers = 5;
constexpr int kRounds = 5;

using kalvex_bench::timed;

class OneAssistant final : public kalvexcore_team::TeamAssistantCatalogPort {
 public:
  asio::awaitable<kalvexcore_team::TeamResult<std::vector<kalvexcore_team::TeamAssistantCatalogEntry>>>
  list_team_selectable_assistants() override {
    co_return std::vector<kalvexcore_team::TeamAssistantCatalogEntry>{{"helper", "Helper", "kalvexng", "", {}}};
  }
};

asio::awaitable<void> team_side(std::shared_ptr<kalvexcore_team::TeamSessionService> service) {
  for (int i = 0; i < kTeams; ++i) {
    kalvex::api::CreateTeamRequest request;
    request.name = "Team " + std::to_string(i);
    for (int m = 0; m < kMembers; ++m) {
      request.agents.push_back({"Member " + std::to_string(m), m == 0 ? "lead" : "teammate", "", std::nullopt,
                                "helper", std::nullopt});
    }
    auto made = co_await service->create_team("system_default_user", std::move(request));
    if (!made) throw std::runtime_error(made.error().message());
  }
}

asio::awaitable<void> plain_side(const kalvexcore_conversation::ConversationService& service) {
  for (int i = 0; i < kTeams * kMembers; ++i) {
    kalvex::api::CreateConversationRequest request;
    request.name = "Member " + std::to_string(i % kMembers);
    request.assistant = kalvex::api::AssistantConversationRequest{"helper", std::nullopt, std::nullopt};
    request.extra = kalvex::json{{"backend", "kalvexng"}, {"session_mode", "yolo"}};
    auto created = co_await service.create("system_default_user", std::move(request));
    if (!created) throw std::runtime_error(created.error().message());
  }
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("kalvex-team-create-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  kalvex::log::set_filter([](kalvex::log::Level, std::string_view) { return false; });
  int status = 0;
  try {
    auto opened = init_database_staged_with_options_blocking(dir / "kalvex-backend.db", false);
    if (!opened) throw std::runtime_error(opened.error().message());
    Database db = std::move(*opened);
    auto conversations = std::make_shared<SqliteConversationRepository>(db);
    auto agents = std::make_shared<SqliteAgentMetadataRepository>(db);
    auto bus = std::make_shared<kalvex::realtime::BroadcastEventBus>();
    auto listener = bus->subscribe();
    const kalvexcore_conversation::ConversationService service(dir / "work", bus, nullptr, nullptr, conversations,
                                                               agents, std::make_shared<SqliteAcpSessionRepository>(db));
    auto adapters = std::make_shared<kalvex::app::TeamConversationAdapters>(service, nullptr, conversations);
    kalvexcore_team::TeamSessionServiceDeps deps;
    deps.team_repository = std::make_shared<SqliteTeamRepository>(db);
    deps.agent_metadata_repository = agents;
    deps.assistant_catalog = std::make_shared<OneAssistant>();
    deps.assistant_definition_repository = std::make_shared<SqliteAssistantDefinitionRepository>(db);
    deps.provider_repository = std::make_shared<SqliteProviderRepository>(db);
    deps.conversation_provisioning = adapters;
    deps.projection_store = adapters;
    deps.broadcaster = bus;
    auto teams = kalvexcore_team::TeamSessionService::new_with_prompt_dump(std::move(deps));
    asio::io_context ioc;
    double best[2] = {1e9, 1e9};
    for (int round = 0; round < kRounds; ++round) {
      best[0] = std::min(best[0], timed(ioc, [&] { return team_side(teams); }));
      best[1] = std::min(best[1], timed(ioc, [&] { return plain_side(service); }));
      while (listener.try_recv()) {
      }
    }
    std::printf("team create (%d members)  %8.0f teams/s   %d plain creations %8.0f sets/s   ratio %.2f (goal <= 1.5)\n",
                kMembers, kTeams / best[0], kMembers, kTeams / best[1], best[0] / best[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "team_create_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
