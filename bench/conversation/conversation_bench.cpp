// The streaming write path of a turn through the stream persistence adapter,
// write policy on, beside the same statements awaited one by one through
// Database::run on the same pool, in the same run:
//   - 10,000 flushes of one growing text segment (one insert, then updates);
//   - 1,000 tool call reports, ten per call id, merged by upsert.
// The raw side binds contents made before its clock starts, so everything
// the adapter adds (policy check, contents, rows, coroutine frames) counts
// against it. All pool connections run with synchronous=NORMAL, so that no
// fsync hides the cost of the layer. Sides alternate for five rounds; the
// best round of each is reported, and the ratio adapter/raw of their rates.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-conversation/stream_persistence.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "kalvexcore-db/startup.hpp"
#include "../support/timed_run.hpp"
#include "repos/messages_sql.hpp"

namespace {

namespace asio = boost::asio;
namespace protocol = kalvexcore_ai_agent::protocol;
using namespace kalvex::db;
using kalvexcore_conversation::ConversationRuntimeStateService;
using kalvexcore_conversation::RuntimePersistenceCoordinator;
using kalvexcore_conversation::StreamPersistenceAdapter;
using kalvexcore_conversation::TextSegmentState;
using Clock = std::chrono::steady_clock;

constexpr int kFlushes = 10'000;
constexpr int kToolReports = 1'000;
constexpr int kReportsPerCall = 10;
constexpr int kRounds = 5;

const std::string kChunk = "token ";

template <class T>
T must(std::expected<T, DbError> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}
void must(std::expected<void, DbError> r) {
  if (!r) throw std::runtime_error(r.error().message());
}

using kalvex_bench::timed;

// Each side and round reports calls of its own, as agents of different
// conversations mostly do.
protocol::ToolCallEventData tool_report(const std::string& conversation, int i) {
  const int call = i / kReportsPerCall;
  protocol::ToolCallEventData e;
  e.call_id = conversation + "-call-" + std::to_string(call);
  e.name = "read_file";
  e.args = kalvex::json{{"path", "src/module_" + std::to_string(call) + ".cpp"}};
  e.status = i % kReportsPerCall == kReportsPerCall - 1 ? kalvex::api::ToolCallStatus::Completed
                                                        : kalvex::api::ToolCallStatus::Running;
  if (e.status == kalvex::api::ToolCallStatus::Completed) e.output = "1200 lines";
  return e;
}

asio::awaitable<void> adapter_flushes(const StreamPersistenceAdapter& a) {
  TextSegmentState seg{"seg-" + a.conversation_id(), "", 1, 0, false};
  for (int i = 0; i < kFlushes; ++i) {
    seg.content += kChunk;
    co_await a.flush_text_segment(seg);
    // Each one written before the next: a flush asked while another is
    // being written would replace it and skip a statement the raw side runs.
    co_await a.settle();
  }
}

asio::awaitable<void> adapter_tool_calls(const StreamPersistenceAdapter& a) {
  for (int i = 0; i < kToolReports; ++i) co_await a.persist_tool_call(tool_report(a.conversation_id(), i));
}

// The statements the adapter ends up running, with their contents ready.
struct RawWork {
  std::string conversation;
  std::vector<std::string> flush_contents;
  std::vector<std::pair<std::string, std::string>> tool_rows;  // id, content
  std::vector<const char*> tool_status;
};

RawWork raw_work(std::string conversation) {
  RawWork w;
  w.conversation = std::move(conversation);
  std::string text;
  for (int i = 0; i < kFlushes; ++i) {
    text += kChunk;
    w.flush_contents.push_back(R"({"content":")" + text + R"("})");
  }
  for (int i = 0; i < kToolReports; ++i) {
    auto e = tool_report(w.conversation, i);
    w.tool_rows.emplace_back(e.call_id, kalvex::to_json_text(e));
    w.tool_status.push_back(e.status == kalvex::api::ToolCallStatus::Completed ? "finish" : "work");
  }
  return w;
}

asio::awaitable<void> raw_flushes(Database& db, const RawWork& w) {
  const std::string id = "seg-" + w.conversation;
  co_await db.run([&](Connection& c) {
    return c.execute(messages_sql::kInsertMessage, id, w.conversation, id, "text", w.flush_contents[0], "left",
                     "work", false, std::int64_t{1});
  });
  for (int i = 1; i < kFlushes; ++i) {
    auto r = co_await db.run([&](Connection& c) {
      return c.execute("UPDATE messages SET content = ?, status = ? WHERE id = ? AND conversation_id = ?",
                       w.flush_contents[static_cast<std::size_t>(i)], "work", id, w.conversation);
    });
    must(std::move(r));
  }
}

asio::awaitable<void> raw_tool_calls(Database& db, const RawWork& w) {
  static const std::string sql =
      std::string(messages_sql::kUpsertMessage) + std::string(messages_sql::kUpsertMessageSameConversation);
  for (int i = 0; i < kToolReports; ++i) {
    const auto& [id, content] = w.tool_rows[static_cast<std::size_t>(i)];
    auto r = co_await db.run([&](Connection& c) {
      return c.execute(sql, id, w.conversation, id, "tool_call", content, "left",
                       w.tool_status[static_cast<std::size_t>(i)], false, std::int64_t{1});
    });
    must(std::move(r));
  }
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("kalvex-conversation-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int status = 0;
  try {
    auto opened = init_database_staged_with_options_blocking(dir / "kalvex-backend.db", false);
    if (!opened) throw std::runtime_error(opened.error().message());
    Database db = std::move(*opened);
    {
      std::vector<PooledConnection> held;  // every connection at once, so each gets the setting
      for (int i = 0; i < 5; ++i) {
        auto c = must(db.acquire_blocking());
        must(c->execute_batch("PRAGMA synchronous = NORMAL"));
        held.push_back(std::move(c));
      }
    }
    auto repo = std::make_shared<SqliteConversationRepository>(db);
    auto state = std::make_shared<ConversationRuntimeStateService>();
    asio::io_context ioc;

    double best[2][2] = {{1e9, 1e9}, {1e9, 1e9}};  // [adapter, raw][flush, tool]
    for (int round = 0; round < kRounds; ++round) {
      for (int side = 0; side < 2; ++side) {
        const std::string conversation = (side == 0 ? "adapter-" : "raw-") + std::to_string(round);
        timed(ioc, [&]() -> asio::awaitable<void> {
          ConversationRow row;
          row.id = conversation;
          row.user_id = "system_default_user";
          row.name = conversation;
          row.type = "acp";
          row.extra = "{}";
          row.status = "running";
          must(co_await repo->create(std::move(row)));
        });
        if (side == 0) {
          const StreamPersistenceAdapter adapter(conversation, "reply", repo, RuntimePersistenceCoordinator(state));
          best[0][0] = std::min(best[0][0], timed(ioc, [&] { return adapter_flushes(adapter); }));
          best[0][1] = std::min(best[0][1], timed(ioc, [&] { return adapter_tool_calls(adapter); }));
        } else {
          const RawWork work = raw_work(conversation);
          best[1][0] = std::min(best[1][0], timed(ioc, [&] { return raw_flushes(db, work); }));
          best[1][1] = std::min(best[1][1], timed(ioc, [&] { return raw_tool_calls(db, work); }));
        }
      }
    }
    const char* names[2] = {"text flushes", "tool call upserts"};
    const int counts[2] = {kFlushes, kToolReports};
    for (int k = 0; k < 2; ++k) {
      const double adapter_rate = counts[k] / best[0][k];
      const double raw_rate = counts[k] / best[1][k];
      std::printf("%-18s adapter %9.0f/s   raw %9.0f/s   ratio %.2f (goal >= 0.80)\n", names[k], adapter_rate,
                  raw_rate, adapter_rate / raw_rate);
    }
    db.close_blocking();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "conversation_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
