// 10,000 "content" events of one exchange through the agent's event
// broadcast (256 slots) and the stream relay (write policy on, a text flush
// to a real SQLite file every 20 chunks) to the event bus, against the same
// events published raw (serialized and broadcast as "message.stream") in the
// same run (pool connections with synchronous=NORMAL, as bench/conversation).
// A reader drains the bus on the other thread as the /ws forwarder
// does, counting the events each message carries (the relay merges the
// deltas it finds queued together). The agent side sends in bursts of 200 events and waits for each to
// reach the bus, as an agent's connection feeds the broadcast; any lag on
// either side is counted and reported (the goal is none). Sides alternate
// for five rounds; the best round of each is reported, and the ratio
// relay/raw of their rates.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <atomic>
#include <future>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-conversation/relay.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace {

namespace asio = boost::asio;
namespace protocol = kalvexcore_ai_agent::protocol;
using kalvexcore_conversation::ConversationRuntimeStateService;
using kalvexcore_conversation::StreamRelay;
using Clock = std::chrono::steady_clock;
using K = protocol::AgentStreamEventKind;

constexpr int kEvents = 10'000;
constexpr int kBurst = 200;
constexpr int kRounds = 5;

std::atomic<std::uint64_t> g_bus_seen{0};
std::atomic<std::uint64_t> g_bus_lagged{0};
std::atomic<std::uint64_t> g_relay_lags{0};

// The events a message carries: the relay merges the "content" deltas it
// finds queued together, so one of its written messages may carry many
// "token " chunks; every other message (the raw side's) carries one.
std::uint64_t events_in(const kalvex::realtime::WebSocketMessage& m) {
  if (!m.written()) return 1;
  const std::string_view text = m.data_text;
  std::uint64_t n = 0;
  for (auto at = text.find("token "); at != std::string_view::npos; at = text.find("token ", at + 6)) ++n;
  return n == 0 ? 1 : n;
}

asio::awaitable<void> drain_bus(kalvex::realtime::BusReceiver rx) {
  while (true) {
    auto r = co_await rx.async_recv();
    if (r) {
      if (r->name == "stop") co_return;
      g_bus_seen.fetch_add(events_in(*r), std::memory_order_relaxed);
    } else if (r.error().code == kalvex::ChannelErrc::lagged) {
      g_bus_lagged.fetch_add(r.error().skipped, std::memory_order_relaxed);
    } else {
      co_return;
    }
  }
}

// Waits on the producer's own thread until the bus reader has seen `target`
// messages; the io_contexts' schedulers are left alone.
// A lost message is counted by the reader; the wait then ends at a deadline.
void until_seen(std::uint64_t target) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (g_bus_seen.load(std::memory_order_acquire) + g_bus_lagged.load(std::memory_order_acquire) < target &&
         Clock::now() < deadline) {
    std::this_thread::yield();
  }
}

protocol::AgentStreamEvent chunk() { return protocol::AgentStreamEvent::make<K::Content>(protocol::TextEventData{"token "}); }

// The relay runs on two threads of its own context; the agent side is this
// thread, sending in bursts.
double relay_round(std::shared_ptr<kalvex::db::IConversationRepository> repo,
                   std::shared_ptr<kalvex::realtime::BroadcastEventBus> bus,
                   std::shared_ptr<ConversationRuntimeStateService> state, int round) {
  asio::io_context work;
  kalvexcore_ai_agent::EventSender agent(kalvexcore_ai_agent::kAcpEventCapacity);
  auto events = agent.subscribe();
  auto [send_done, send_error] = kalvex::OneShot<protocol::AgentSendError>::make();
  const std::string msg_id = "r" + std::to_string(round);
  auto relay = StreamRelay("c1", msg_id, "turn_" + msg_id, repo, bus).with_runtime_state(state).with_persistence(state);
  std::promise<void> finished;
  asio::co_spawn(work, StreamRelay::consume_with_send_error(std::move(relay), std::move(events), std::move(send_error)),
                 [&finished](std::exception_ptr e, kalvexcore_conversation::RelayOutcome) {
                   if (e) std::rethrow_exception(e);
                   finished.set_value();
                 });
  std::thread a([&] { work.run(); });
  std::thread b([&] { work.run(); });
  const std::uint64_t base = g_bus_seen.load();
  const auto start = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    agent.send(chunk());
    if ((i + 1) % kBurst == 0) until_seen(base + static_cast<std::uint64_t>(i) + 1);
  }
  { auto sent = std::move(send_done); }
  agent.send(protocol::AgentStreamEvent::make<K::Finish>(protocol::FinishEventData{}));
  finished.get_future().wait();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  a.join();
  b.join();
  return elapsed;
}

double raw_round(std::shared_ptr<kalvex::realtime::BroadcastEventBus> bus) {
  const std::uint64_t base = g_bus_seen.load();
  const auto start = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    bus->broadcast(kalvex::realtime::WebSocketMessage::create("message.stream", chunk().to_json()));
    if ((i + 1) % kBurst == 0) until_seen(base + static_cast<std::uint64_t>(i) + 1);
  }
  until_seen(base + kEvents);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    error = e;
    out = std::move(v);
  });
  io.run();
  io.restart();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace

int main() {
  kalvex::log::set_filter([](kalvex::log::Level level, std::string_view) { return level >= kalvex::log::Level::warn; });
  kalvex::log::set_sink([](const kalvex::log::Record& r) {
    if (r.message == "Stream relay lagged, some events dropped") g_relay_lags.fetch_add(1);
  });
  const auto dir = std::filesystem::temp_directory_path() / ("kalvex-relay-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto db = kalvex::db::init_database_staged_with_options_blocking(dir / "kalvex-backend.db", false);
  if (!db) throw std::runtime_error(db.error().message());
  {
    // Every pool connection at once, so each gets the setting: synchronous
    // NORMAL, so that no fsync per flush hides the cost of the relay.
    std::vector<kalvex::db::PooledConnection> held;
    for (int i = 0; i < 5; ++i) {
      auto c = db->acquire_blocking();
      if (!c) throw std::runtime_error(c.error().message());
      if (auto r = (*c)->execute_batch("PRAGMA synchronous = NORMAL"); !r) throw std::runtime_error(r.error().message());
      held.push_back(std::move(*c));
    }
  }
  auto repo = std::make_shared<kalvex::db::SqliteConversationRepository>(*db);
  asio::io_context io;
  {
    kalvex::db::ConversationRow c;
    c.id = "c1";
    c.user_id = "system_default_user";
    c.name = "bench";
    c.type = "acp";
    c.extra = "{}";
    c.status = "pending";
    c.created_at = c.updated_at = 1;
    auto created = run_on(io, repo->create(c));
    if (!created) throw std::runtime_error(created.error().message());
  }
  auto bus = std::make_shared<kalvex::realtime::BroadcastEventBus>(256);
  auto state = std::make_shared<ConversationRuntimeStateService>();
  auto reader = bus->subscribe();
  asio::co_spawn(io, drain_bus(std::move(reader)), asio::detached);
  std::thread runner([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });

  // The same relay with every write refused by the write policy (a runtime
  // shutting down): what the relay costs without the database.
  auto refusing = std::make_shared<ConversationRuntimeStateService>();
  refusing->mark_shutting_down();
  double best_relay = 1e9;
  double best_raw = 1e9;
  double best_unwritten = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    best_raw = std::min(best_raw, raw_round(bus));
    // The last round's stragglers reach the reader before the next count starts.
    best_relay = std::min(best_relay, relay_round(repo, bus, state, round));
    best_unwritten = std::min(best_unwritten, relay_round(repo, bus, refusing, round + kRounds));
    until_seen(static_cast<std::uint64_t>(round + 1) * 3 * kEvents + 2 * static_cast<std::uint64_t>(round) + 2);
  }
  bus->broadcast(kalvex::realtime::WebSocketMessage::create("stop", nullptr));
  io.stop();
  runner.join();

  const double relay_rate = kEvents / best_relay;
  const double raw_rate = kEvents / best_raw;
  std::printf("relay: %.0f events/s (best of %d, %.1f ms)\n", relay_rate, kRounds, best_relay * 1e3);
  std::printf("raw:   %.0f events/s (best of %d, %.1f ms)\n", raw_rate, kRounds, best_raw * 1e3);
  std::printf("ratio relay/raw: %.2f (goal >= 0.25)\n", relay_rate / raw_rate);
  std::printf("relay with writes refused: %.0f events/s (%.1f ms), ratio to raw %.2f\n", kEvents / best_unwritten,
              best_unwritten * 1e3, (kEvents / best_unwritten) / raw_rate);
  std::printf("relay lags: %llu, bus messages lost: %llu (goal 0)\n",
              static_cast<unsigned long long>(g_relay_lags.load()),
              static_cast<unsigned long long>(g_bus_lagged.load()));
  std::filesystem::remove_all(dir);
  return 0;
}
