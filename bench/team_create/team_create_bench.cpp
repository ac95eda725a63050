// Creating a team of five members through the team service as the program
// composes it (the assistants' team catalogue, five member conversations
// through the conversation adapters, the lead's workspace, one team row, the
// events and the response) beside five plain creations of conversations from
// the same assistant (the engine's generated one) through the program's
// conversation service, in the same run on one data directory. Sides
// alternate for five rounds of 200; the best round of each is reported, and
// the ratio team/plain of their times per team (goal: at most 1.5).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore/app/module_states.hpp"
#include "kalvexcore/app/services.hpp"
#include "../support/timed_run.hpp"

namespace {

namespace asio = boost::asio;

constexpr int kTeams = 200;
constexpr int kMembers = 5;
constexpr int kRounds = 5;
// The engine's generated assistant on a fresh data directory.
constexpr const char* kAssistant = "bare:632f31d2";
constexpr const char* kUser = "system_default_user";

using kalvex_bench::timed;

asio::awaitable<void> team_side(std::shared_ptr<kalvexcore_team::TeamSessionService> service) {
  for (int i = 0; i < kTeams; ++i) {
    kalvex::api::CreateTeamRequest request;
    request.name = "Team " + std::to_string(i);
    for (int m = 0; m < kMembers; ++m) {
      kalvex::api::TeamAgentInput member;
      member.name = "Member " + std::to_string(m);
      member.role = m == 0 ? "lead" : "teammate";
      member.assistant_id = kAssistant;
      request.agents.push_back(std::move(member));
    }
    auto made = co_await service->create_team(kUser, std::move(request));
    if (!made) throw std::runtime_error(made.error().message());
  }
}

asio::awaitable<void> plain_side(std::shared_ptr<kalvexcore_conversation::ConversationService> service) {
  for (int i = 0; i < kTeams * kMembers; ++i) {
    kalvex::api::CreateConversationRequest request;
    request.name = "Member " + std::to_string(i % kMembers);
    request.assistant = kalvex::api::AssistantConversationRequest{kAssistant, std::nullopt, std::nullopt};
    request.extra = kalvex::json{{"backend", "kalvexng"}, {"session_mode", "yolo"}};
    auto created = co_await service->create(kUser, std::move(request));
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
    auto opened = kalvex::db::init_database_staged_with_options_blocking(dir / "kalvex-backend.db", false);
    if (!opened) throw std::runtime_error(opened.error().message());
    kalvex::db::Database db = std::move(*opened);
    kalvex::app::AppConfig config;
    config.host = "127.0.0.1";
    config.data_dir = dir;
    config.work_dir = dir / "work";
    config.app_version = "bench";
    config.local = true;
    asio::io_context ioc;
    auto composing = asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<std::pair<kalvex::app::AppServices, kalvex::app::ModuleStates>> {
          auto services = co_await kalvex::app::AppServices::from_config(config, db);
          if (!services) throw std::runtime_error(services.error().text);
          auto states = co_await kalvex::app::build_module_states(*services);
          if (!states) throw std::runtime_error(states.error().to_string());
          co_return std::pair{std::move(*services), std::move(*states)};
        },
        asio::use_future);
    ioc.run();
    ioc.restart();
    auto [services, states] = composing.get();
    if (!states.team) throw std::runtime_error("no team state");
    auto teams = states.team->service;
    auto conversations = services.conversation_service;
    auto listener = services.event_bus->subscribe();
    double best[2] = {1e9, 1e9};
    for (int round = 0; round < kRounds; ++round) {
      best[0] = std::min(best[0], timed(ioc, [&] { return team_side(teams); }));
      best[1] = std::min(best[1], timed(ioc, [&] { return plain_side(conversations); }));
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
