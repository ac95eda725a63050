// The inbound journal's actors moving the same rows, in seeded random
// interleavings over the real journal, repository and SQLite file: live
// updates and their roads, retrier rounds running beside them, outages of the
// platform, normal stops (some of whose marks are lost) and kills (the
// process's state dropped, a new process started on the same file). The roads
// here take the steps the orchestrator and the relay take, in their order,
// each step one call of the journal; what lies outside the process (the chat,
// the agent, the sessions) is kept by the test and survives a kill. The
// conversation is real: its row and its messages are stored in the same file
// (the user message under the hand-over's id, the agent's text after it), the
// row is edited now and then (renamed, pinned, marked finished, another turn
// answered through the web), and a resumed road asks the conversation
// service's own `send_message_named` what came of its message (with no turn
// allowed to start: a turn it would start is refused at its claim). After
// each interleaving, once everything has drained: every
// accepted update reached its chat exactly once (a repeat only where a kill or
// stop cut a road after its send and before its mark, and never as a second
// copy where the message shown could be completed), or was told interrupted
// once, never sent as a whole answer, and a whole answer is its own turn's;
// nothing was given up that fewer than the limit of kills cut; no text sits in
// two conversations or reached its agent twice.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <map>
#include <random>
#include <set>

#include "kalvexcore-channel/inbound.hpp"
#include "kalvexcore-channel/road.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-conversation/runtime_state.hpp"
#include "kalvexcore-conversation/send.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_channels.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "store_fixture.hpp"

namespace kalvex::channel {
namespace {

namespace net = boost::asio;
using db::testing::StoreTest;
using kalvex::testkit::ScopedEnv;
using kalvex::testkit::TempDir;

// What lies outside the process, per update.
struct World {
  bool stranger = false;
  bool accepted = false;
  int replies = 0;          // a stranger's replies that reached the chat
  int finals_new = 0;       // final answers sent as new messages
  int finals_edited = 0;    // final answers written over the message shown
  int notices = 0;          // interrupted notices among those
  int repeats_allowed = 0;  // roads cut after their send, before their mark
  int kills_cut = 0;        // roads a kill cut
  int prompted = 0;         // turns the agent saw
  std::set<int> stored_in;  // conversations its text was stored in
  bool answer_stored = false;
  bool turn_ended = false;  // the relay saw its turn's end
  int whole_when_cut = 0;   // whole answers sent for a turn that never ended
  int wrong_answers = 0;    // whole answers that were not its turn's text
  int next_shown = 0;       // the platform's ids of the messages shown
};

// One road of one process: where it stands.
struct Road {
  std::string key;
  std::shared_ptr<const InboundReceipt> receipt;
  int step = 0;
  bool interrupted = false;
  bool sent = false;  // what the chat is owed reached it
  std::optional<std::string> shown;
  std::string answer;  // what the conversation holds of its answer
};

Road road_of(std::string key, std::shared_ptr<const InboundReceipt> receipt) {
  Road road;
  road.key = std::move(key);
  road.receipt = std::move(receipt);
  return road;
}

class JournalInterleaving : public StoreTest {};

// What one lane's interleavings run over: a database file of its own with
// the journal's and the conversations' repositories, and a stops file.
struct Lane {
  db::Database db;
  std::shared_ptr<db::SqliteChannelRepository> repo;
  std::shared_ptr<db::SqliteConversationRepository> conversations;
  std::filesystem::path stops;
  std::filesystem::path work;
};

constexpr std::string_view kOwner = "system_default_user";

class Interleaving {
 public:
  Interleaving(Lane& lane, std::uint64_t seed)
      : lane_(lane), repo_(lane.repo), stops_(lane.stops), random_(seed), wake_(Mpsc<bool>::make(1024)) {}

  net::awaitable<void> play(int actions) {
    start_process();
    for (int i = 0; i < actions; ++i) {
      const auto pick = random_() % 100;
      if (pick < 22) {
        co_await live_update();
      } else if (pick < 66) {
        co_await step_some_road();
      } else if (pick < 76) {
        start_round();
      } else if (pick < 83) {
        outage_ = !outage_;
      } else if (pick < 89) {
        co_await edit_conversation();
      } else if (pick < 94) {
        co_await kill();
      } else {
        co_await stop();
      }
    }
    // Everything drains: the platform back, no more kills or stops, rounds
    // until no row waits.
    outage_ = false;
    for (int guard = 0; guard < 400; ++guard) {
      co_await settle();
      if (co_await unhandled() == 0) break;
      start_round();
    }
    co_await settle();
  }

  std::map<std::string, World> world;

  net::awaitable<std::int64_t> unhandled() {
    auto rows = co_await repo_->get_unhandled_inbound_updates("telegram", 0, 100000);
    co_return rows ? static_cast<std::int64_t>(rows->size()) : -1;
  }

 private:
  void start_process() {
    journal_ = std::make_shared<InboundJournal>(repo_);
    journal_->keep_stops_in(stops_);
    // The process's runtime state goes with it. Shutting down from the start:
    // a turn the judgement would start is refused at its claim, after the
    // judgement, and the road here takes that turn's steps itself.
    auto state = std::make_shared<kalvexcore_conversation::ConversationRuntimeStateService>();
    state->mark_shutting_down();
    service_ = std::make_shared<kalvexcore_conversation::ConversationService>(
        kalvexcore_conversation::ConversationService(
            lane_.work, bus_, nullptr, nullptr, lane_.conversations,
            std::make_shared<db::SqliteAgentMetadataRepository>(lane_.db),
            std::make_shared<db::SqliteAcpSessionRepository>(lane_.db))
            .with_runtime_state(std::move(state)));
    ++generation_;
  }

  std::int64_t tick() { return ++clock_; }
  static std::string message_id_of(const std::string& key) { return handover_message_id("telegram:" + key); }
  static std::string conversation_name(int n) { return "conv-" + std::to_string(n); }

  net::awaitable<void> write(std::string sql) {
    auto statement = [sql = std::move(sql)](db::Connection& c) { return c.execute_batch(sql); };
    auto done = co_await lane_.db.run(std::move(statement));
    EXPECT_TRUE(done) << done.error().message();
  }

  net::awaitable<void> insert(db::MessageRow row) {
    auto done = co_await lane_.conversations->insert_message(std::move(row));
    EXPECT_TRUE(done) << done.error().message();
  }

  // What the web and the user do to a conversation meanwhile: a rename, a
  // pin, its row marked finished, or another turn (a user message and its
  // answer) where no road of this process is in the middle of its own turn.
  // No web turn comes between a stored message and the start of its turn:
  // the answer of a turn started after it is stored after the web turn, and
  // the conversation reads a message's answer only up to the next user
  // message, so a kill after that turn ended would find no answer to send
  // (a fault of the conversation's reading, not of the journal).
  net::awaitable<void> edit_conversation() {
    if (conversation_of_.empty()) co_return;
    auto it = conversation_of_.begin();
    std::advance(it, static_cast<long>(random_() % conversation_of_.size()));
    const std::string id = conversation_name(it->second);
    const std::string at = std::to_string(tick());
    const auto what = random_() % 4;
    bool turn_under_way = false;
    for (const auto& road : roads_) turn_under_way |= road.key == it->first && road.step >= 3 && road.step <= 7;
    const auto& w = world[it->first];
    turn_under_way |= !w.stored_in.empty() && w.prompted == 0;
    if (what == 0 || (what == 3 && turn_under_way)) {
      co_await write("UPDATE conversations SET name = 'renamed " + at + "', updated_at = " + at + " WHERE id = '" + id + "'");
    } else if (what == 1) {
      co_await write("UPDATE conversations SET pinned = 1, pinned_at = " + at + ", updated_at = " + at + " WHERE id = '" + id + "'");
    } else if (what == 2) {
      co_await write("UPDATE conversations SET status = 'finished', updated_at = " + at + " WHERE id = '" + id + "'");
    } else {
      const std::string web = "web-" + at;
      co_await insert(kalvexcore_conversation::user_message_row(id, web, "from the web", false, tick()));
      co_await insert(agent_text(id, web + "-answer", "the web turn's answer"));
      co_await write("UPDATE conversations SET status = 'finished', updated_at = " + at + " WHERE id = '" + id + "'");
    }
  }

  db::MessageRow agent_text(const std::string& conversation, const std::string& id, const std::string& text) {
    json body = json::object();
    body["content"] = text;
    db::MessageRow row;
    row.id = id;
    row.conversation_id = conversation;
    row.msg_id = id;
    row.type = "text";
    row.content = body.dump();
    row.position = "left";
    row.status = "finish";
    row.created_at = tick();
    return row;
  }

  net::awaitable<void> live_update() {
    const std::string key = std::to_string(++keys_);
    auto& w = world[key];
    w.stranger = random_() % 2 == 0;
    UnifiedIncomingMessage m;
    m.chat_id = "chat-" + key;
    m.user = UnifiedUser{"user-" + key, "U", std::nullopt};
    m.content.text = "text " + key;
    m.platform = PluginType::Telegram;
    auto kept = co_await journal_->keep(m, key);
    if (!kept || !*kept) co_return;
    w.accepted = true;
    roads_.push_back(road_of(key, m.receipt));
  }

  net::awaitable<void> step_some_road() {
    if (roads_.empty()) co_return;
    auto it = roads_.begin();
    std::advance(it, static_cast<long>(random_() % roads_.size()));
    co_await step(*it);
  }

  void finish(const Road& road) {
    for (auto it = roads_.begin(); it != roads_.end(); ++it) {
      if (&*it == &road) {
        roads_.erase(it);
        return;
      }
    }
  }

  // One step of a road, as the orchestrator and the relay take them.
  net::awaitable<void> step(Road& road) {
    auto& w = world[road.key];
    const auto& r = *road.receipt;
    auto end = [&](RoadEnd how) -> net::awaitable<void> {
      co_await journal_->ended(r, how);
      finish(road);
    };
    switch (road.step) {
      case 0:
        if (!co_await journal_->began(r)) {
          finish(road);
          co_return;
        }
        road.step = w.stranger ? 10 : 1;
        co_return;
      case 10:  // a stranger's reply
        if (outage_) co_return co_await end(RoadEnd::later);
        ++w.replies;
        road.sent = true;
        road.step = 99;
        co_return;
      case 1: {  // the hand-over: resumed where its row stood, or a first one
        if (r.resumed() && conversation_of_.contains(road.key)) {
          // What the conversation says came of the message, as the road asks.
          api::SendMessageRequest request;
          request.content = "text " + road.key;
          auto said = co_await service_->send_message_named(
              std::string(kOwner), conversation_name(conversation_of_[road.key]), std::move(request), nullptr,
              message_id_of(road.key), true, r.state != "received");
          using Stored = kalvexcore_conversation::ConversationService::StoredSend;
          if (said && std::holds_alternative<Stored>(*said)) {
            const auto& stored = std::get<Stored>(*said);
            // Another turn of the conversation runs: tried again later.
            if (stored.kind == Stored::Kind::Running) co_return co_await end(RoadEnd::later);
            // Whether it was answered is what its own turn recorded.
            road.interrupted = r.state != "answered";
            road.answer = stored.answer;
            road.shown = r.shown_id;
            road.step = 20;
            co_return;
          }
          // The turn would start (refused here at its claim): from the stored
          // message, or a first send.
          EXPECT_TRUE(!said && said.error().kind() == kalvexcore_conversation::ConversationError::Kind::Busy)
              << (said ? std::string("a turn started") : said.error().to_string());
          road.step = w.stored_in.empty() ? 2 : 3;
          co_return;
        }
        // A new conversation is bound to its session before the text goes in.
        if (!conversation_of_.contains(road.key)) {
          conversation_of_[road.key] = ++conversations_;
          co_await write("INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES ('" +
                         conversation_name(conversations_) + "', '" + std::string(kOwner) + "', 'tg', 'kalvexng', 1, 1)");
        }
        road.step = 2;
        co_return;
      }
      case 2:
        co_await insert(kalvexcore_conversation::user_message_row(conversation_name(conversation_of_[road.key]),
                                                                  message_id_of(road.key), "text " + road.key, false,
                                                                  tick()));
        w.stored_in.insert(conversation_of_[road.key]);
        road.step = 3;
        co_return;
      case 3:
        // Handed, then the prompt leaves.
        EXPECT_TRUE(co_await journal_->handed(r, message_id_of(road.key), conversation_name(conversation_of_[road.key])));
        ++w.prompted;
        road.step = 4;
        co_return;
      case 4: {  // the placeholder the relay shows
        if (outage_) co_return co_await end(RoadEnd::later);
        road.shown = "shown-" + road.key + "-" + std::to_string(++w.next_shown);
        co_await journal_->shown(r, *road.shown);
        road.step = 5;
        co_return;
      }
      case 5:  // the agent's text, stored as it streams
        co_await insert(agent_text(conversation_name(conversation_of_[road.key]), "answer-" + road.key + "-" +
                                   std::to_string(tick()), "answer " + road.key));
        w.answer_stored = true;
        road.step = 7;
        co_return;
      case 7:  // the relay sees the turn end
        w.turn_ended = true;
        co_await journal_->answered(r);
        road.step = 6;
        co_return;
      case 6:  // the final edit of what is shown
        if (outage_) co_return co_await end(RoadEnd::later);
        ++w.finals_edited;
        road.sent = true;
        road.step = 99;
        co_return;
      case 20:  // what a resumed road sends of the stored answer
        if (outage_) co_return co_await end(RoadEnd::later);
        // An answered turn whose stored answer is blank sends nothing.
        if (!road.interrupted && text::is_blank(road.answer)) {
          road.sent = true;
          road.step = 99;
          co_return;
        }
        if (road.shown) {
          ++w.finals_edited;
        } else {
          ++w.finals_new;
        }
        if (road.interrupted) {
          ++w.notices;
        } else {
          if (!w.turn_ended) ++w.whole_when_cut;
          if (road.answer.find("answer " + road.key) == std::string::npos || road.answer.find("web") != std::string::npos)
            ++w.wrong_answers;
        }
        road.sent = true;
        road.step = 99;
        co_return;
      case 99: co_return co_await end(RoadEnd::done);
    }
  }

  void start_round() {
    if (round_running_) return;
    round_running_ = true;
    net::co_spawn(executor_, round(journal_, generation_), net::detached);
  }

  net::awaitable<void> round(std::shared_ptr<InboundJournal> journal, int generation) {
    InboundJournal::Deliver deliver = [this, generation](UnifiedIncomingMessage m) -> net::awaitable<bool> {
      if (generation != generation_) co_return false;
      roads_.push_back(road_of(m.receipt->key, m.receipt));
      (void)wake_.first.try_send(true);
      co_return true;
    };
    std::function<bool()> running = [this, generation] { return generation == generation_; };
    (void)co_await journal->hand_on_kept("telegram", deliver, running, 4);
    round_running_ = false;
    (void)wake_.first.try_send(true);
  }

  // Until the round delivers a road or ends (a wake-up that finds neither
  // only costs a look).
  net::awaitable<void> round_moves() { (void)co_await wake_.second.async_recv(); }

  // Every road to its end, the round beside them to its own.
  net::awaitable<void> settle() {
    while (round_running_ || !roads_.empty()) {
      if (roads_.empty()) {
        co_await round_moves();
      } else {
        co_await step(roads_.front());
      }
    }
  }

  net::awaitable<void> round_done() {
    while (round_running_) co_await round_moves();
  }

  // The process dies: its roads vanish with it, the rows stay.
  net::awaitable<void> kill() {
    ++generation_;
    for (auto& road : roads_) {
      if (road.step == 0) continue;  // never began: nothing of it reached the row
      auto& w = world[road.key];
      ++w.kills_cut;
      if (road.sent) ++w.repeats_allowed;
    }
    roads_.clear();
    co_await round_done();
    start_process();
  }

  // A normal stop: the roads under way end stopped, though some of their
  // marks are lost (the database held by another); the stop is written down.
  net::awaitable<void> stop() {
    ++generation_;
    for (auto& road : roads_) {
      if (road.step == 0) continue;
      if (road.sent) ++world[road.key].repeats_allowed;
      if (random_() % 2 == 0) co_await journal_->ended(*road.receipt, RoadEnd::stopped);
    }
    roads_.clear();
    co_await round_done();
    journal_->record_stop();
    start_process();
  }

 public:
  net::any_io_executor executor_;

 private:
  Lane& lane_;
  std::shared_ptr<db::IChannelRepository> repo_;
  std::filesystem::path stops_;
  std::mt19937_64 random_;
  std::shared_ptr<InboundJournal> journal_;
  std::shared_ptr<kalvexcore_conversation::ConversationService> service_;
  std::shared_ptr<realtime::BroadcastEventBus> bus_ = std::make_shared<realtime::BroadcastEventBus>();
  std::int64_t clock_ = 1000;
  std::list<Road> roads_;
  std::map<std::string, int> conversation_of_;
  int conversations_ = 0;
  int keys_ = 0;
  int generation_ = 0;
  bool outage_ = false;
  bool round_running_ = false;
  std::pair<MpscSender<bool>, MpscReceiver<bool>> wake_;
};

// What one interleaving left; an empty text when it holds.
std::string check(const Interleaving& run, const std::map<std::string, bool>& handled_given_up) {
  for (const auto& [key, w] : run.world) {
    if (!w.accepted) continue;
    const bool given_up = handled_given_up.contains(key) && handled_given_up.at(key);
    const std::string at = "update " + key + ": ";
    if (given_up) {
      if (w.kills_cut < InboundJournal::kMaxOpenRoads)
        return at + "given up after " + std::to_string(w.kills_cut) + " kills";
      continue;
    }
    if (w.stranger) {
      if (w.replies < 1) return at + "the stranger heard nothing";
      if (w.replies > 1 + w.repeats_allowed) return at + std::to_string(w.replies) + " replies";
      continue;
    }
    if (w.stored_in.size() > 1) return at + "stored in " + std::to_string(w.stored_in.size()) + " conversations";
    if (w.prompted > 1) return at + "prompted " + std::to_string(w.prompted) + " times";
    const int finals = w.finals_new + w.finals_edited;
    if (finals < 1) return at + "no answer and no notice";
    if (w.finals_new > 1 + w.repeats_allowed) return at + std::to_string(w.finals_new) + " copies sent";
    if (finals > 1 + w.repeats_allowed) return at + std::to_string(finals) + " answers";
    if (w.notices > 0 && w.prompted == 0) return at + "told interrupted, never prompted";
    if (w.notices > 1 + w.repeats_allowed) return at + std::to_string(w.notices) + " notices";
    if (w.whole_when_cut > 0) return at + "a turn cut short sent as a whole answer";
    if (w.wrong_answers > 0) return at + "a whole answer that is not its turn's";
  }
  return {};
}

// Interleavings run side by side in lanes, each over a database file and a
// stops file of its own, one interleaving after another: a road's steps wait
// on the database most of the time, so the lanes keep the machine busy.
TEST_F(JournalInterleaving, EveryUpdateIsAnsweredOnceAcrossRoadsRoundsOutagesStopsAndKills) {
  int interleavings = 300;
  if (const char* n = std::getenv("KALVEX_INTERLEAVINGS")) interleavings = std::max(1, std::atoi(n));
  std::uint64_t first_seed = std::random_device{}();
  if (const char* s = std::getenv("KALVEX_INTERLEAVING_SEED")) first_seed = std::strtoull(s, nullptr, 10);
  std::printf("interleaving seeds %llu..%llu\n", static_cast<unsigned long long>(first_seed),
              static_cast<unsigned long long>(first_seed + static_cast<std::uint64_t>(interleavings) - 1));
  // Thousands of roads: only what goes wrong is written.
  log::set_filter([](log::Level level, std::string_view) { return level >= log::Level::error; });
  // The files live in memory where the system has a memory file system: the
  // order of the writes is tested here, not their durability, and the stops
  // file is synced at every normal stop.
  std::optional<TempDir> files;
  {
    const bool shm = std::filesystem::is_directory("/dev/shm");
    ScopedEnv in_memory("TMPDIR", shm ? std::optional<std::string>("/dev/shm") : std::nullopt);
    files.emplace();
  }
  constexpr int kLanes = 8;
  std::vector<Lane> lanes;
  for (int i = 0; i < std::min(kLanes, interleavings); ++i) {
    const auto path = *files / ("lane-" + std::to_string(i) + ".db");
    std::filesystem::copy_file(db::testing::migrated_template(), path);
    db::PoolOptions options;
    options.max_connections = 1;
    auto opened = db::Database::open(path, options);
    ASSERT_TRUE(opened) << opened.error().message();
    auto off = opened->run_blocking([](db::Connection& c) { return c.execute_batch("PRAGMA synchronous = OFF"); });
    ASSERT_TRUE(off);
    auto work = *files / ("work-" + std::to_string(i));
    std::filesystem::create_directories(work);
    lanes.push_back(Lane{*opened, std::make_shared<db::SqliteChannelRepository>(*opened),
                         std::make_shared<db::SqliteConversationRepository>(*opened),
                         *files / ("stops-" + std::to_string(i)), std::move(work)});
  }
  int next = 0;
  std::string failure;
  auto lane_runs = [&](Lane& lane) -> net::awaitable<void> {
    const auto executor = co_await net::this_coro::executor;
    while (failure.empty() && next < interleavings) {
      const std::uint64_t seed = first_seed + static_cast<std::uint64_t>(next++);
      auto cleared = co_await lane.db.run([](db::Connection& c) {
        return c.execute_batch("DELETE FROM channel_inbound_updates; DELETE FROM messages; DELETE FROM conversations");
      });
      EXPECT_TRUE(cleared);
      std::filesystem::remove(lane.stops);
      Interleaving run(lane, seed);
      run.executor_ = executor;
      co_await run.play(60);
      auto left = co_await lane.db.run([](db::Connection& c) {
        return c.fetch_all<db::KeptInboundUpdate>(
            "SELECT rowid AS seq, * FROM channel_inbound_updates WHERE handled_at IS NULL OR state <> 'sent'");
      });
      if (!left) {
        failure = "seed " + std::to_string(seed) + ": " + left.error().message();
        co_return;
      }
      std::map<std::string, bool> dropped;
      std::string text;
      for (const auto& row : *left) {
        if (!row.update.handled_at) {
          text = "update " + row.update.update_key + " never handled";
          break;
        }
        dropped[row.update.update_key] = true;
      }
      if (text.empty()) text = check(run, dropped);
      if (!text.empty() && failure.empty())
        failure = "seed " + std::to_string(seed) + ": " + text + " (KALVEX_INTERLEAVING_SEED=" + std::to_string(seed) +
                  " KALVEX_INTERLEAVINGS=1 to repeat)";
    }
  };
  // Only a hang should reach the limit: the default count takes 5 s alone on
  // two cores and 15-20 s beside three copies of itself, so three minutes, or
  // 20 ms an interleaving for a count given by hand.
  const auto limit = std::max<std::chrono::milliseconds>(std::chrono::minutes(3),
                                                         std::chrono::milliseconds(20) * interleavings);
  kalvex::testkit::run_coroutine(
      [&]() -> net::awaitable<void> {
        const auto executor = co_await net::this_coro::executor;
        for (auto& lane : lanes) net::co_spawn(executor, lane_runs(lane), net::detached);
        co_return;
      }(),
      {.limit = limit});
  for (auto& lane : lanes) lane.db.close_blocking();
  log::set_filter(nullptr);
  ASSERT_EQ(failure, "");
}

}  // namespace
}  // namespace kalvex::channel
