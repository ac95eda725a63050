// Round trips of one framed connection to a team's tool server: after the
// handshake, tools/call team_members again and again (frame read, request
// parsed, role looked up, the tool run on a roster of five through the
// executor, the result written), against a bare framed echo of the same
// request on loopback, in the same run. Goal: at least 0.25x.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "kalvexcore-team/mcp/protocol.hpp"
#include "kalvexcore-team/mcp/server.hpp"
#include "rate_comparison.hpp"
#include "team_world.hpp"
#include "timed_run.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace kalvexcore_team;

const int kCalls = [] {
  const char* v = std::getenv("KALVEX_TEAM_TOOLS_CALLS");
  return v ? std::max(1, std::atoi(v)) : 5000;
}();

const std::string kRequest =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"team_members","arguments":{}}})";

std::shared_ptr<TeammateManager> roster() {
  std::vector<TeamAgent> members;
  for (int i = 0; i < 5; ++i) {
    TeamAgent a;
    a.slot_id = "slot-" + std::to_string(i);
    a.name = "Member " + std::to_string(i);
    a.role = i == 0 ? TeammateRole::Lead : TeammateRole::Teammate;
    a.conversation_id = "conv-" + std::to_string(i);
    a.backend = "kalvexng";
    a.model = "model-x";
    members.push_back(a);
  }
  auto& world = kalvex_bench::team_world();
  return std::make_shared<TeammateManager>("team-bench", members, std::make_shared<Mailbox>(world.teams),
                                           std::make_shared<TaskBoard>(world.teams),
                                           std::make_shared<kalvex_bench::NullTeamBus>());
}

awaitable<void> expect_frame(tcp::socket& s) {
  auto answer = co_await mcp::read_frame(s);
  if (!answer || answer->empty()) throw std::runtime_error("no answer");
}

// `calls` requests on one connection, each answered before the next.
awaitable<void> client_rounds(std::uint16_t port, bool handshake) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  if (handshake) {
    auto hello = co_await mcp::write_frame(
        s, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"auth_token":"bench-token","slot_id":"slot-1"}})");
    if (!hello) throw std::runtime_error("handshake write failed");
    co_await expect_frame(s);
  }
  for (int i = 0; i < kCalls; ++i) {
    auto sent = co_await mcp::write_frame(s, kRequest);
    if (!sent) throw std::runtime_error("write failed");
    co_await expect_frame(s);
  }
}

awaitable<void> tools_round() {
  mcp::TeamMcpServerStart start;
  start.executor = co_await asio::this_coro::executor;
  start.team_id = "team-bench";
  start.token = "bench-token";
  start.roster = roster();
  auto server = mcp::TeamMcpServer::start_with_prompt_dump(std::move(start));
  if (!server) throw std::runtime_error(server.error());
  co_await client_rounds((*server)->tcp_port(), true);
  (*server)->stop();
}

// The bare framed echo: frames read and written back by the same codec.
awaitable<void> echo_connection(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  for (;;) {
    auto frame = co_await mcp::read_frame(s);
    if (!frame) co_return;
    auto written = co_await mcp::write_frame(s, *frame);
    if (!written) co_return;
  }
}

awaitable<void> echo_round() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  auto serve = [&acceptor]() -> awaitable<void> {
    auto s = co_await acceptor.async_accept(asio::use_awaitable);
    co_await echo_connection(std::move(s));
  };
  asio::co_spawn(ex, serve(), asio::detached);
  co_await client_rounds(port, false);
}

void BM_ToolsCallMembers(benchmark::State& state) {
  for (auto _ : state) kalvex_bench::run_on_two_threads(tools_round);
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_ToolsCallMembers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FramedEcho(benchmark::State& state) {
  for (auto _ : state) kalvex_bench::run_on_two_threads(echo_round);
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_FramedEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  kalvex::bench::RateComparison c{"BM_ToolsCallMembers", "BM_FramedEcho", static_cast<double>(kCalls),
                                  "tools/call team_members %.0f round trips/s vs framed echo %.0f/s; ratio %.3f\n"};
  return kalvex::bench::run_rate_comparison(argc, argv, c);
}
