// The feedback report's global summary on 100 conversations of 40 messages
// each (a quarter of them failures): the median latency of
// GET /api/system/diagnostics/feedback-report through the built server, next
// to the sqlite3 program running the same 210 statements (with the same
// values bound) on the same file, interleaved in the same run. Goal: ratio
// <= 3.
//
//   KALVEX_BENCH_ROUNDS   measured rounds of each side (default 30)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../support/bench_server.hpp"
#include "repos/diagnostics_sql.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = kalvex::db::diagnostics_sql;
using Clock = std::chrono::steady_clock;

constexpr int kConversations = 100;
constexpr int kMessagesEach = 40;
constexpr const char* kUser = "system_default_user";

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

std::string sql_literal(std::string_view v) { return "'" + std::string(v) + "'"; }

// The statement with each "?" replaced by the next value, as SQL literals.
std::string bound(std::string_view statement, const std::vector<std::string>& values) {
  std::string out;
  std::size_t next = 0;
  for (char c : statement) {
    if (c == '?') {
      out += values.at(next++);
    } else {
      out += c;
    }
  }
  if (next != values.size()) throw std::runtime_error("placeholder count");
  return out + ";\n";
}

std::string conversation_id(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "c%03d", i);
  return buf;
}

std::string seed() {
  std::string s = "BEGIN;\n";
  for (int c = 0; c < kConversations; ++c) {
    const std::string id = conversation_id(c);
    s += "INSERT INTO conversations(id, user_id, name, type, extra, model, status, created_at, updated_at) VALUES('" +
         id + "', '" + kUser + "', 'conversation " + id + "', 'acp', '{\"agentId\":\"claude\"}', " +
         "'{\"providerId\":\"p1\",\"modelId\":\"m\"}', 'finished', 1, " + std::to_string(1000 + c) + ");\n";
    for (int m = 0; m < kMessagesEach; ++m) {
      const bool failure = m % 4 == 0;
      const std::string content =
          failure
              ? R"j({"error":{"code":"AGENT_EXITED","retryable":true},"text":"bash: x: command not found (exit code 127)"})j"
              : R"({"text":"a reply of some length that the report only measures","toolCalls":[1,2]})";
      s += "INSERT INTO messages(id, conversation_id, type, content, position, status, created_at) VALUES('" + id +
           "-" + std::to_string(m) + "', '" + id + "', '" + (failure ? "tips" : "text") + "', '" + content +
           "', 'left', '" + (failure ? "error" : "finish") + "', " + std::to_string(m) + ");\n";
    }
  }
  return s + "COMMIT;\n";
}

// The statements the global summary runs, in its order, with its values.
std::string global_summary_script() {
  const std::string user = sql_literal(kUser);
  std::string s;
  s += bound(sql::kVisibleConversationCount, {user});
  s += bound(sql::kVisibleMessageCount, {user});
  s += bound(sql::kProviderCount, {});
  s += bound(sql::kAgentCount, {});
  s += bound(sql::kActiveMcpCount, {});
  s += bound(sql::kStatusCounts, {user});
  s += bound(sql::kGlobalRecentConversations, {user, "100"});
  for (int c = kConversations - 1; c >= 0; --c) {
    const std::vector<std::string> values{sql_literal(conversation_id(c)), "10"};
    s += bound(sql::kErrorSamples, values);
    s += bound(sql::kGlobalMessageSamples, values);
  }
  s += bound(sql::kRecentErrors, {user, "20"});
  s += bound(sql::kAgentHealth, {"20"});
  s += bound(sql::kProviderHealth, {"20"});
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const int rounds = std::getenv("KALVEX_BENCH_ROUNDS") ? std::atoi(std::getenv("KALVEX_BENCH_ROUNDS")) : 30;
  const fs::path dir = fs::temp_directory_path() / ("kalvex-bench-feedback-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  int rc = 0;
  try {
    kalvex::bench::Server server(KALVEX_SERVER_BINARY, dir / "data");
    const std::string path = "/api/system/diagnostics/feedback-report";
    kalvex::bench::wait_serving(server.port(), path);
    const fs::path db = dir / "data" / "kalvex-backend.db";
    {
      std::ofstream(dir / "seed.sql") << ".timeout 10000\n" << seed();
      std::ofstream(dir / "summary.sql") << ".timeout 10000\n" << global_summary_script();
    }
    run("sqlite3 '" + db.string() + "' < '" + (dir / "seed.sql").string() + "' > /dev/null");
    const std::string cli = "sqlite3 '" + db.string() + "' < '" + (dir / "summary.sql").string() + "' > /dev/null";

    for (int i = 0; i < 3; ++i) {  // warm both sides
      if (kalvex::bench::call(server.port(), "GET", path).status != 200) throw std::runtime_error("report failed");
      run(cli);
    }
    std::vector<double> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
      const auto answer = kalvex::bench::call(server.port(), "GET", path);
      if (answer.status != 200) throw std::runtime_error("report failed: " + answer.body);
      ours.push_back(answer.seconds);
      const auto start = Clock::now();
      run(cli);
      theirs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double a = median(ours) * 1000, b = median(theirs) * 1000;
    std::printf(
        "feedback report global summary (%d x %d messages): median %.2f ms vs sqlite3 %.2f ms; ratio %.3f "
        "(goal <= 3)\n",
        kConversations, kMessagesEach, a, b, a / b);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "feedback_bench: %s\n", e.what());
    rc = 1;
  }
  fs::remove_all(dir);
  return rc;
}
