// Messages through the conversation repository beside raw sqlite3 running the
// same statements on an identical database file, in the same run:
//   - appending messages with upsert_message (the streaming write path);
//   - reading one page of a conversation of 100,000 messages (the newest page,
//     and a window around a message in the middle).
// Both sides use the server's connection settings (WAL, foreign keys, 5 s
// busy timeout, SQLite's default synchronous level, so each append commits
// durably), and also, as a second pair, synchronous=NORMAL, where no fsync
// hides the cost of the layer itself. The raw side decodes every column into
// the same row struct. At the end each pair is printed as a ratio of the
// repository's rate to the raw rate.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "kalvexcore-db/startup.hpp"
#include "repos/messages_sql.hpp"

namespace {

using namespace kalvex::db;
namespace asio = boost::asio;

constexpr int kConversationSize = 100000;
constexpr int kAppendBatch = 64;
constexpr int kPageBatch = 32;
constexpr std::uint32_t kPageLimit = 50;

const std::string kContent =
    R"({"content":"Here is the refactored function. I split the parser into two passes so that the first one only )"
    R"(tokenises and the second builds the tree; this keeps error offsets exact.","message_id":"turn-42"})";

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
}

// A raw connection with the pool's settings.
struct RawDb {
  sqlite3* db = nullptr;
  explicit RawDb(const std::filesystem::path& path, bool normal_sync) {
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db, "open");
    sqlite3_busy_timeout(db, 5000);
    exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON");
    if (normal_sync) exec("PRAGMA synchronous = NORMAL");
  }
  ~RawDb() { sqlite3_close_v2(db); }
  void exec(const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }
  sqlite3_stmt* prepare(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr), db,
          "prepare");
    return st;
  }
};

// The raw side runs the repository's own statements.
using messages_sql::kExistsAfter;
using messages_sql::kExistsBefore;
using messages_sql::kGetMessage;
using messages_sql::kPageAfter;
using messages_sql::kPageBefore;
using messages_sql::kPageLatest;
constexpr std::string_view kUpsert = messages_sql::kUpsertMessage;

MessageRow make_message(std::string conversation_id, std::int64_t created_at) {
  MessageRow m;
  m.id = kalvex::id::generate_id();
  m.conversation_id = std::move(conversation_id);
  m.msg_id = "turn-42";
  m.type = "text";
  m.content = kContent;
  m.position = "left";
  m.status = "finish";
  m.created_at = created_at;
  return m;
}

void bind_text(sqlite3_stmt* st, int i, const std::string& v) {
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}
void bind_opt(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
  if (v) {
    bind_text(st, i, *v);
  } else {
    sqlite3_bind_null(st, i);
  }
}
void bind_message(sqlite3_stmt* st, const MessageRow& m) {
  bind_text(st, 1, m.id);
  bind_text(st, 2, m.conversation_id);
  bind_opt(st, 3, m.msg_id);
  bind_text(st, 4, m.type);
  bind_text(st, 5, m.content);
  bind_opt(st, 6, m.position);
  bind_opt(st, 7, m.status);
  sqlite3_bind_int64(st, 8, m.hidden ? 1 : 0);
  sqlite3_bind_int64(st, 9, m.created_at);
}

std::string column_text(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}
std::optional<std::string> column_opt(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return column_text(st, i);
}

// SELECT * of messages, in table order.
std::vector<MessageRow> raw_rows(sqlite3* db, sqlite3_stmt* st) {
  std::vector<MessageRow> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    MessageRow m;
    m.id = column_text(st, 0);
    m.conversation_id = column_text(st, 1);
    m.msg_id = column_opt(st, 2);
    m.type = column_text(st, 3);
    m.content = column_text(st, 4);
    m.position = column_opt(st, 5);
    m.status = column_opt(st, 6);
    m.hidden = sqlite3_column_int64(st, 7) != 0;
    m.created_at = sqlite3_column_int64(st, 8);
    out.push_back(std::move(m));
  }
  check(rc, db, "step");
  sqlite3_reset(st);
  return out;
}

bool raw_exists(sqlite3* db, sqlite3_stmt* st, const std::string& conv, const MessageRow& at) {
  bind_text(st, 1, conv);
  sqlite3_bind_int64(st, 2, at.created_at);
  bind_text(st, 3, at.id);
  check(sqlite3_step(st), db, "exists");
  const bool v = sqlite3_column_int64(st, 0) != 0;
  sqlite3_reset(st);
  return v;
}

// ---- the two database files ----------------------------------------------------

struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path repo_path, raw_path;
  std::vector<std::string> ids;  // the big conversation's message ids, in order
  std::string middle_id;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("kalvexcore-repos-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    repo_path = dir / "repo.db";
    raw_path = dir / "raw.db";
    // The same rows go into both files: ids and times made once.
    std::vector<MessageRow> rows;
    rows.reserve(kConversationSize);
    for (int i = 0; i < kConversationSize; ++i) rows.push_back(make_message("big", 1700000000000 + i / 3));
    for (const auto& r : rows) ids.push_back(r.id);
    middle_id = ids[kConversationSize / 2];
    for (const auto& path : {repo_path, raw_path}) {
      auto db = init_database_staged_with_options_blocking(path, false);
      if (!db) throw std::runtime_error(db.error().message());
      db->close_blocking();
      RawDb raw(path, false);
      raw.exec(
          "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES "
          "('big', 'system_default_user', 'big', 'acp', 1, 1), "
          "('append', 'system_default_user', 'append', 'acp', 1, 1), "
          "('append-normal', 'system_default_user', 'append', 'acp', 1, 1)");
      raw.exec("BEGIN");
      sqlite3_stmt* st = raw.prepare(kUpsert);
      for (const auto& r : rows) {
        bind_message(st, r);
        check(sqlite3_step(st), raw.db, "insert");
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
      raw.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE); ANALYZE");
    }
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The repository on its own pool, driven from one io_context as a server
// thread would drive it.
struct RepoSide {
  Database db;
  std::shared_ptr<IConversationRepository> repo;
  asio::io_context ioc;

  explicit RepoSide(bool normal_sync) {
    auto opened = Database::open(fixture().repo_path);
    if (!opened) throw std::runtime_error(opened.error().message());
    db = std::move(*opened);
    if (normal_sync) {
      // Every connection the pool can hold, held at once so that each gets it.
      std::vector<PooledConnection> held;
      for (int i = 0; i < 5; ++i) {
        auto c = db.acquire_blocking();
        if (!c) throw std::runtime_error(c.error().message());
        if (auto r = (*c)->execute_batch("PRAGMA synchronous = NORMAL"); !r)
          throw std::runtime_error(r.error().message());
        held.push_back(std::move(*c));
      }
    }
    repo = std::make_shared<SqliteConversationRepository>(db);
  }
  ~RepoSide() { db.close_blocking(); }

  template <class F>
  void drive(F make_task) {
    asio::co_spawn(ioc, make_task(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ioc.run();
    ioc.restart();
  }
};

asio::awaitable<void> append_batch(IConversationRepository& repo, std::string conversation, std::int64_t& clock) {
  for (int i = 0; i < kAppendBatch; ++i) {
    auto m = make_message(conversation, ++clock);
    auto r = co_await repo.upsert_message(std::move(m));
    if (!r) throw std::runtime_error(r.error().message());
  }
}

asio::awaitable<void> page_batch(IConversationRepository& repo, MessagePageRequest req) {
  for (int i = 0; i < kPageBatch; ++i) {
    auto r = co_await repo.list_messages_page("big", req);
    if (!r || r->messages.size() != kPageLimit) throw std::runtime_error("unexpected page");
    benchmark::DoNotOptimize(r);
  }
}

// ---- append --------------------------------------------------------------------

void BM_Append_Repo(benchmark::State& state) {
  const bool normal = state.range(0) != 0;
  RepoSide side(normal);
  std::int64_t clock = 1800000000000;
  for (auto _ : state) {
    side.drive([&] { return append_batch(*side.repo, normal ? "append-normal" : "append", clock); });
  }
  state.SetItemsProcessed(state.iterations() * kAppendBatch);
}

void BM_Append_Raw(benchmark::State& state) {
  const bool normal = state.range(0) != 0;
  RawDb raw(fixture().raw_path, normal);
  sqlite3_stmt* st = raw.prepare(kUpsert);
  std::int64_t clock = 1800000000000;
  const std::string conversation = normal ? "append-normal" : "append";
  for (auto _ : state) {
    for (int i = 0; i < kAppendBatch; ++i) {
      auto m = make_message(conversation, ++clock);
      bind_message(st, m);
      check(sqlite3_step(st), raw.db, "upsert");
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kAppendBatch);
}

// ---- pages ---------------------------------------------------------------------------

MessagePageRequest page_request(int kind) {
  return kind == 0 ? MessagePageRequest{MessagePageDirection::latest(), kPageLimit}
                   : MessagePageRequest{MessagePageDirection::anchor(fixture().middle_id), kPageLimit};
}

void BM_Page_Repo(benchmark::State& state) {
  RepoSide side(false);
  const auto req = page_request(static_cast<int>(state.range(0)));
  for (auto _ : state) side.drive([&] { return page_batch(*side.repo, req); });
  state.SetItemsProcessed(state.iterations() * kPageBatch);
}

// The same statements and the same window arithmetic, without the layer.
void BM_Page_Raw(benchmark::State& state) {
  RawDb raw(fixture().raw_path, false);
  sqlite3_stmt* latest = raw.prepare(kPageLatest);
  sqlite3_stmt* get = raw.prepare(kGetMessage);
  sqlite3_stmt* before = raw.prepare(kPageBefore);
  sqlite3_stmt* after = raw.prepare(kPageAfter);
  sqlite3_stmt* exists_before = raw.prepare(kExistsBefore);
  sqlite3_stmt* exists_after = raw.prepare(kExistsAfter);
  const std::string conv = "big";
  const bool anchor = state.range(0) != 0;
  const std::int64_t limit = kPageLimit;
  auto side = [&](sqlite3_stmt* st, const MessageRow& at, std::int64_t n) {
    bind_text(st, 1, conv);
    sqlite3_bind_int64(st, 2, at.created_at);
    bind_text(st, 3, at.id);
    sqlite3_bind_int64(st, 4, n);
    return raw_rows(raw.db, st);
  };
  for (auto _ : state) {
    for (int i = 0; i < kPageBatch; ++i) {
      std::vector<MessageRow> page;
      if (!anchor) {
        bind_text(latest, 1, conv);
        sqlite3_bind_int64(latest, 2, limit + 1);
        page = raw_rows(raw.db, latest);
        if (static_cast<std::int64_t>(page.size()) > limit) page.resize(limit);
        std::reverse(page.begin(), page.end());
      } else {
        bind_text(get, 1, conv);
        bind_text(get, 2, fixture().middle_id);
        auto a = raw_rows(raw.db, get);
        auto b = side(before, a.at(0), limit);
        auto f = side(after, a.at(0), limit);
        std::reverse(b.begin(), b.end());
        const std::int64_t half = (limit - 1) / 2;
        const std::int64_t tb = std::min<std::int64_t>(half, static_cast<std::int64_t>(b.size()));
        const std::int64_t ta = std::min<std::int64_t>(limit - tb - 1, static_cast<std::int64_t>(f.size()));
        std::move(b.end() - tb, b.end(), std::back_inserter(page));
        page.push_back(std::move(a[0]));
        std::move(f.begin(), f.begin() + ta, std::back_inserter(page));
      }
      std::stable_sort(page.begin(), page.end(), [](const MessageRow& x, const MessageRow& y) {
        return x.created_at != y.created_at ? x.created_at < y.created_at : x.id < y.id;
      });
      const bool more_before = raw_exists(raw.db, exists_before, conv, page.front());
      const bool more_after = raw_exists(raw.db, exists_after, conv, page.back());
      if (page.size() != kPageLimit) throw std::runtime_error("unexpected page");
      benchmark::DoNotOptimize(page);
      benchmark::DoNotOptimize(more_before);
      benchmark::DoNotOptimize(more_after);
    }
  }
  for (auto* st : {latest, get, before, after, exists_before, exists_after}) sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kPageBatch);
}

// Where the difference comes from, in two parts:
//   - the first page read on the calling thread through the connection layer
//     (statement cache, decoding by column name with strict checks) beside
//     the raw decode, with no pool and no thread hop;
//   - one round trip through the pool with an empty body: the hop to the
//     blocking threads and back that every repository call makes.
void BM_PageOnThread_Repo(benchmark::State& state) {
  auto c = Connection::open(fixture().raw_path).value();
  const std::string conv = "big";
  const std::int64_t fetch = kPageLimit + 1;
  for (auto _ : state) {
    for (int i = 0; i < kPageBatch; ++i) {
      auto rows = c->fetch_all<MessageRow>(kPageLatest, conv, fetch);
      if (!rows || rows->size() != fetch) throw std::runtime_error("unexpected page");
      auto before = c->query_i64(kExistsBefore, conv, rows->back().created_at, rows->back().id);
      auto after = c->query_i64(kExistsAfter, conv, rows->front().created_at, rows->front().id);
      benchmark::DoNotOptimize(rows);
      benchmark::DoNotOptimize(before);
      benchmark::DoNotOptimize(after);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPageBatch);
}

void BM_PageOnThread_Raw(benchmark::State& state) {
  RawDb raw(fixture().raw_path, false);
  sqlite3_stmt* latest = raw.prepare(kPageLatest);
  sqlite3_stmt* exists_before = raw.prepare(kExistsBefore);
  sqlite3_stmt* exists_after = raw.prepare(kExistsAfter);
  const std::string conv = "big";
  for (auto _ : state) {
    for (int i = 0; i < kPageBatch; ++i) {
      bind_text(latest, 1, conv);
      sqlite3_bind_int64(latest, 2, kPageLimit + 1);
      auto rows = raw_rows(raw.db, latest);
      if (rows.size() != kPageLimit + 1) throw std::runtime_error("unexpected page");
      const bool before = raw_exists(raw.db, exists_before, conv, rows.back());
      const bool after = raw_exists(raw.db, exists_after, conv, rows.front());
      benchmark::DoNotOptimize(rows);
      benchmark::DoNotOptimize(before);
      benchmark::DoNotOptimize(after);
    }
  }
  for (auto* st : {latest, exists_before, exists_after}) sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kPageBatch);
}

asio::awaitable<void> empty_batch(Database& db) {
  for (int i = 0; i < kPageBatch; ++i) {
    auto r = co_await db.run([](Connection&) { return std::expected<int, DbError>(1); });
    benchmark::DoNotOptimize(r);
  }
}

void BM_PoolRoundTrip(benchmark::State& state) {
  RepoSide side(false);
  for (auto _ : state) side.drive([&] { return empty_batch(side.db); });
  state.SetItemsProcessed(state.iterations() * kPageBatch);
}

// Real time for the rates; the CPU column is the whole process (the pool's
// threads included), so that the pair also compares the work done. The
// machine is shared with other builds: each figure is repeated and the ratio
// uses the best repetition of each side.
constexpr int kRepetitions = 5;
BENCHMARK(BM_Append_Repo)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("normal_sync")
    ->MinTime(1.0)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Repetitions(kRepetitions);
BENCHMARK(BM_Append_Raw)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("normal_sync")
    ->MinTime(1.0)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Repetitions(kRepetitions);
BENCHMARK(BM_Page_Repo)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("anchor")
    ->MinTime(1.0)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Repetitions(kRepetitions);
BENCHMARK(BM_Page_Raw)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("anchor")
    ->MinTime(1.0)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Repetitions(kRepetitions);
BENCHMARK(BM_PageOnThread_Repo)->MinTime(1.0)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(kRepetitions);
BENCHMARK(BM_PageOnThread_Raw)->MinTime(1.0)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(kRepetitions);
BENCHMARK(BM_PoolRoundTrip)->MinTime(1.0)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(kRepetitions);

// Prints the usual table, then each repository figure beside its raw twin:
// the rate (wall clock) and the CPU time per operation, each as a share of raw.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        shown.push_back(r);
        continue;
      }
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end() || it->second.value <= 0) continue;
      const double items = it->second.value * r.GetAdjustedRealTime() * 1e-9 * static_cast<double>(r.iterations);
      const double cpu_us = r.GetAdjustedCPUTime() * 1e-3 * static_cast<double>(r.iterations) / items;
      auto [f, fresh] = figures_.try_emplace(
          r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args), Figures{0, 0});
      f->second.rate = std::max(f->second.rate, it->second.value);
      f->second.cpu_us = fresh ? cpu_us : std::min(f->second.cpu_us, cpu_us);
    }
    ConsoleReporter::ReportRuns(shown);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nrepository vs raw sqlite3 (goal: rate >= 80%% of raw)\n");
    for (const auto& [name, f] : figures_) {
      const auto pos = name.find("_Repo");
      if (pos == std::string::npos) continue;
      std::string raw_name = name;
      raw_name.replace(pos, 5, "_Raw");
      auto raw = figures_.find(raw_name);
      if (raw == figures_.end()) continue;
      const Figures& r = raw->second;
      std::printf("  %-28s rate %7.0f/s vs %7.0f/s = %5.1f%%   cpu %7.1f us vs %7.1f us per op = %5.1f%%\n",
                  short_name(name).c_str(), f.rate, r.rate, 100.0 * f.rate / r.rate, f.cpu_us, r.cpu_us,
                  100.0 * r.cpu_us / f.cpu_us);
    }
    for (const auto& [name, f] : figures_) {
      if (name.find("RoundTrip") == std::string::npos) continue;
      std::printf("  %-28s %.1f us per call (wall), %.1f us CPU\n", short_name(name).c_str(), 1e6 / f.rate, f.cpu_us);
    }
  }

 private:
  static std::string short_name(const std::string& name) { return name.substr(3); }
  struct Figures {
    double rate;    // operations per second, wall clock
    double cpu_us;  // process CPU time per operation
  };
  std::map<std::string, Figures> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();  // build both files before any timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
