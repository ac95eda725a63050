#pragma once
// The agent black-box tests' fixture: a data directory whose database a first
// run of the built server made, fake programs on the server's PATH, the
// sqlite3 CLI for reading and writing rows, and process table helpers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "http_request.hpp"
#include "kalvexcore-common/text.hpp"
#include "program_support.hpp"

namespace kalvex::app {
namespace {

using namespace std::chrono_literals;
using testing::request;
using testing::start_server;
using testing::stop_server;
using testing::TempDir;
namespace fs = std::filesystem;

const fs::path kSdkAgent = fs::path(KALVEX_BINARY_DIR) / "kalvexcore-ai-agent" / "sdk-agent" / "agent.mjs";
// The scripted agent on the official SDK that records every request it gets.
const fs::path kManagerAgent = fs::path(KALVEX_BINARY_DIR) / "kalvexcore-ai-agent" / "sdk-agent" / "manager-agent.mjs";

inline json data_of(const testing::Reply& r) { return json::parse(r.body).value("data", json()); }

// What a shell command line printed.
inline std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The statement goes through a file, so it may hold any quotes.
inline std::string sqlite(const fs::path& db, const std::string& sql) {
  const fs::path script = db.parent_path() / "statement.sql";
  std::ofstream(script) << sql << ";\n";
  return command_output("sqlite3 -cmd '.timeout 5000' -json '" + db.string() + "' < '" + script.string() + "' 2>&1");
}

inline json db_row(const fs::path& db, const std::string& id) {
  // sqlite3 -json prints nothing at all for no rows.
  const auto out = sqlite(db, "SELECT * FROM agent_metadata WHERE id='" + id + "'");
  if (text::is_blank(out)) return json();
  auto rows = json::parse(out);
  return rows.empty() ? json() : rows[0];
}

inline json row_of(const json& rows, const std::string& id) {
  for (const auto& r : rows)
    if (r["id"] == id) return r;
  return json();
}

inline bool alive(pid_t pid) {
  const auto stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Processes whose command line mentions `needle`.
inline std::vector<pid_t> processes_with(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto cmdline = testing::read_file(e.path() / "cmdline");
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (cmdline.find(needle) != std::string::npos && pid != ::getpid() && alive(pid)) out.push_back(pid);
  }
  return out;
}

// The next /ws event that `wanted` accepts, others passed over (a minute at
// most; then the test fails and gets an empty object).
inline json next_ws_event(testing::Client& ws, const std::function<bool(const json&)>& wanted,
                          const std::string& what = "such event") {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto frame = ws.read_text_frame();
    if (!frame) continue;
    auto event = json::parse(*frame, nullptr, false);
    if (event.is_object() && wanted(event)) return event;
  }
  ADD_FAILURE() << "no " << what << " on /ws";
  return json::object();
}

// A data directory with its database made by a first run of the server,
// fake programs on the server's PATH, and a server run on demand.
class AgentServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    auto s = start_server({"--data-dir", data.string(), "--local"}, env());
    ASSERT_TRUE(s->wait_for_port());
    ASSERT_EQ(stop_server(*s).status, 0);
  }
  std::map<std::string, std::optional<std::string>> env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }
  fs::path add_program(const std::string& name, const std::string& body) {
    const auto p = bin / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  void exec(const std::string& sql) {
    const auto out = sqlite(db, sql);
    ASSERT_EQ(out, "") << sql;
  }
  void insert(const std::string& id, const std::string& columns, const std::string& values) {
    exec("INSERT INTO agent_metadata (id, name, created_at, updated_at, " + columns + ") VALUES ('" + id + "', '" + id +
         "', 1, 1, " + values + ")");
  }
  std::uint16_t start() {
    server = start_server({"--data-dir", data.string(), "--local"}, env());
    const auto port = server->wait_for_port();
    EXPECT_TRUE(port) << server->out();
    return port.value_or(0);
  }
  void stop() {
    const auto stopped = stop_server(*server);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
  }
  // An argument the SDK agent ignores: it tells this test's agents from
  // those of tests running beside it.
  std::string marker() const { return "--test-dir=" + dir.path().string(); }
  bool agents_left() const { return !processes_with(marker()).empty(); }
  fs::path add_sdk_wrapper() { return add_program("sdk-wrapper", "exec node " + kSdkAgent.string() + " " + marker() + " \"$@\""); }
  json management(std::uint16_t port) { return data_of(request(port, "GET", "/api/agents/management")); }
  // The first column of the first row the query gives ("" for none).
  std::string one(const std::string& sql) {
    auto out = sqlite(db, sql);
    if (text::is_blank(out)) return "";
    auto rows = json::parse(out);
    if (rows.empty()) return "";
    const auto& first = *rows[0].begin();
    return first.is_string() ? first.get<std::string>() : first.dump();
  }
  // Polls until `pred` holds or the limit has passed; its last answer.
  template <class Pred>
  static bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pred();
  }
  // Polls the query until it gives `expected` (about 30 s at most).
  bool eventually_gives(const std::string& sql, const std::string& expected) {
    for (int i = 0; i < 600; ++i) {
      if (one(sql) == expected) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << sql << " gave " << one(sql) << ", expected " << expected;
    return false;
  }
  // A custom agent row "sdk" running the SDK agent, and a user assistant
  // `assistant_id` on it (a copy of a seeded definition, in no catalogue row).
  void add_sdk_assistant(const std::string& assistant_id) {
    const auto wrapper = add_sdk_wrapper();
    insert("sdk", "agent_type, agent_source, command, env",
           "'acp', 'custom', '" + wrapper.string() + "', '[{\"name\":\"SDK_FIXTURE_MODE\",\"value\":\"ok\"}]'");
    exec("CREATE TEMP TABLE a AS SELECT * FROM assistant_definitions LIMIT 1;"
         "UPDATE a SET id = 'def-" + assistant_id + "', assistant_id = '" + assistant_id +
         "', source = 'user', owner_type = 'user', source_ref = NULL, agent_id = 'sdk', deleted_at = NULL;"
         "INSERT INTO assistant_definitions SELECT * FROM a");
  }

  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path db = data / "kalvex-backend.db";
  fs::path bin = dir.path() / "bin";
  std::unique_ptr<testing::ServerProcess> server;
};

}  // namespace
}  // namespace kalvex::app
