// Black-box tests of the conversation runtime in the built program: the
// messages an earlier process left streaming are closed at start-up, and a
// shutdown marks the runtime so that no new turn is claimed.
#include <gtest/gtest.h>

#include <cstdio>

#include "program_support.hpp"

namespace kalvex::app {
namespace {

using testing::log_records;
using testing::start_server;
using testing::stop_server;
using testing::TempDir;
using testing::todays_file;

namespace fs = std::filesystem;

// Runs the sqlite3 tool on the database with `sql` on its standard input;
// its standard output.
std::string sqlite3(const fs::path& db, const std::string& sql) {
  const fs::path script = db.parent_path() / "script.sql";
  std::ofstream(script) << sql;
  const std::string cmd = "sqlite3 -cmd '.timeout 5000' -batch -separator '|' '" + db.string() + "' < '" + script.string() + "' 2>&1";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(ConversationRuntime, StaleStreamingRowsAreClosedAtStartAndShutdownMarksTheRuntime) {
  TempDir dir;
  const fs::path db = dir.path() / "kalvex-backend.db";
  {
    // A first run creates and migrates the database.
    auto first = start_server({"--data-dir", dir.path().string()});
    ASSERT_TRUE(first->wait_for_port());
    ASSERT_EQ(stop_server(*first).status, 0);
  }
  // What a process killed in mid-turn leaves behind.
  const std::string seeded = sqlite3(db, R"(
INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at)
  VALUES ('conv-1', 'system_default_user', 'Interrupted', 'acp', '{}', 'running', 1, 1);
INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, hidden, created_at) VALUES
  ('text-1', 'conv-1', 'text-1', 'text', '{"content":"partial answer"}', 'left', 'work', 0, 10),
  ('think-1', 'conv-1', 'think-1', 'thinking', '{"content":"   "}', 'left', 'pending', 0, 11),
  ('text-2', 'conv-1', 'text-2', 'text', 'plain words', 'left', 'work', 0, 12),
  ('text-3', 'conv-1', 'text-3', 'text', '{"other":1}', 'left', 'work', 0, 13),
  ('tool-1', 'conv-1', 'tool-1', 'tool_call', '{"call_id":"tool-1"}', 'left', 'work', 0, 14),
  ('user-1', 'conv-1', NULL, 'text', '{"content":"question"}', 'right', 'work', 0, 9);
)");
  ASSERT_EQ(seeded, "");

  const auto logs_before = logging::LogDate::today();
  auto server = start_server({"--data-dir", dir.path().string()});
  ASSERT_TRUE(server->wait_for_port());
  const auto stopped = stop_server(*server);
  ASSERT_EQ(stopped.status, 0) << stopped.err;

  EXPECT_EQ(sqlite3(db, "SELECT id, status, hidden FROM messages ORDER BY id;"),
            "text-1|finish|0\n"
            "text-2|finish|0\n"
            "text-3|finish|1\n"
            "think-1|finish|1\n"
            "tool-1|error|0\n"
            "user-1|work|0\n");
  // Contents are left as they were.
  EXPECT_EQ(sqlite3(db, "SELECT content FROM messages WHERE id = 'think-1';"), "{\"content\":\"   \"}\n");
  // A tool call interrupted with its process failed, and says so itself.
  EXPECT_EQ(sqlite3(db, "SELECT content FROM messages WHERE id = 'tool-1';"),
            "{\"call_id\":\"tool-1\",\"status\":\"error\"}\n");

  std::vector<std::string> closed;
  bool completed = false;
  bool marked = false;
  long recovered_at = -1;
  long listening_at = -1;
  long index = 0;
  for (const auto& r : log_records(todays_file(dir.path() / "logs", "kalvexcore.log", logs_before))) {
    const auto& f = r["fields"];
    const std::string message = f["message"];
    if (message == "startup recovery closed stale runtime message") {
      closed.push_back(f["msg_id"].get<std::string>() + ":" + f["recovery_action"].get<std::string>());
    } else if (message == "startup recovery completed for stale runtime messages") {
      completed = true;
      recovered_at = index;
      EXPECT_EQ(f["recovered"], 5);
    } else if (message.rfind("Server listening on", 0) == 0) {
      listening_at = index;
    } else if (message == "conversation runtime marked shutting down") {
      marked = true;
      EXPECT_EQ(f["active_turn_count"], 0);
    }
    ++index;
  }
  EXPECT_EQ(closed, (std::vector<std::string>{"text-1:FinishVisibleOutput", "think-1:FinishEmptyPlaceholder",
                                              "text-2:FinishVisibleOutput", "text-3:FinishEmptyPlaceholder",
                                              "tool-1:FailInterruptedTool"}));
  EXPECT_TRUE(completed);
  EXPECT_TRUE(marked);
  // Closed before the server serves.
  EXPECT_LT(recovered_at, listening_at);
}

}  // namespace
}  // namespace kalvex::app
