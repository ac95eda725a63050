// Black-box tests of the server's life: binding and the announcement,
// start-up order, the data directory, shutdown on signals and on the
// parent's exit, and what a running server holds open.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "program_support.hpp"

namespace kalvex::app {
namespace {

using testing::Client;
using testing::free_port;
using testing::index_of;
using testing::log_messages;
using testing::log_records;
using testing::read_file;
using testing::run_program;
using testing::ServerProcess;
using testing::start_server;
using testing::stop_server;
using testing::TempDir;
using testing::todays_file;

namespace fs = std::filesystem;

std::string logged_text(const fs::path& data) { return read_file(todays_file(data / "logs", "kalvexcore.log")); }

// The last message of a run, leaving out the outcome of the background
// runtime preparation: its download attempt is not interrupted, so when the
// run ends early its outcome, and the progress events that no client
// receives, may be logged after the shutdown.
std::string last_run_message(std::vector<std::string> messages) {
  std::erase_if(messages, [](const std::string& m) {
    return m.starts_with("startup: managed runtime background preparation") ||
           m == "broadcast failed: no active receivers";
  });
  return messages.empty() ? std::string() : messages.back();
}

// Waits (up to 30 s) until the server's log file holds `text`.
bool wait_until_logged(const fs::path& data, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (logged_text(data).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(ServerLifecycle, AnnouncementCarriesTheBoundAddressBeforeTheDataLayer) {
  TempDir dir;
  // System-chosen port.
  auto dynamic = start_server({"--data-dir", (dir.path() / "a").string()});
  const auto line = dynamic->wait_for_line("KALVEXCORE_LISTENING");
  ASSERT_TRUE(line);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(KALVEXCORE_LISTENING \{"host":"127\.0\.0\.1","port":(\d+)\})")))
      << *line;
  const auto port = static_cast<std::uint16_t>(std::stoul(m[1]));
  EXPECT_NE(port, 0);
  ASSERT_TRUE(testing::wait_handlers_installed(dynamic->pid()));
  {
    // The announced port serves HTTP.
    Client c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET /no-such-route HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.read_until("\r\n").rfind("HTTP/1.1 404", 0), 0u);
  }
  const auto stopped = stop_server(*dynamic);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // Exactly one announcement, after the bind and before anything slow.
  const auto& out = stopped.out;
  const auto at = out.find("KALVEXCORE_LISTENING");
  EXPECT_EQ(out.find("KALVEXCORE_LISTENING", at + 1), std::string::npos);
  EXPECT_LT(out.find("startup: socket bind completed address=127.0.0.1:" + std::to_string(port)), at);
  EXPECT_GT(out.find("startup: builtin skills materialized"), at);
  EXPECT_GT(out.find("Initializing database at"), at);

  // A configured port.
  const auto fixed = free_port();
  auto configured = start_server({"--port", std::to_string(fixed), "--data-dir", (dir.path() / "b").string()});
  EXPECT_EQ(configured->wait_for_line("KALVEXCORE_LISTENING"),
            "KALVEXCORE_LISTENING {\"host\":\"127.0.0.1\",\"port\":" + std::to_string(fixed) + "}");
  EXPECT_EQ(stop_server(*configured).status, 0);
}

TEST(ServerLifecycle, PortInUseFailsWithBindFailed) {
  TempDir dir;
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  const auto r = run_program({"--port", port, "--data-dir", dir.path().string()}, testing::quiet_server_env());
  ::close(holder);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "BOOTSTRAP_BIND_FAILED stage=bind.listener address=127.0.0.1_" + port + ": failed to bind HTTP listener\n");
  EXPECT_EQ(r.out.find("KALVEXCORE_LISTENING"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "kalvex-backend.db"));

  // A host that does not resolve fails the same way.
  const auto unknown = run_program({"--host", "no-such-host.invalid", "--port", "0", "--data-dir", dir.path().string()},
                                   testing::quiet_server_env());
  EXPECT_EQ(unknown.status, 3);
  EXPECT_EQ(unknown.err,
            "BOOTSTRAP_BIND_FAILED stage=bind.listener address=no-such-host.invalid_0: failed to bind "
            "HTTP listener\n");
}

TEST(ServerLifecycle, SignalsRunTheShutdownStepsInOrder) {
  for (const auto& [sig, received] : {std::pair{SIGTERM, "Received SIGTERM, shutting down..."},
                                      std::pair{SIGINT, "Received SIGINT, shutting down..."}}) {
    TempDir dir;
    auto server = start_server({"--data-dir", dir.path().string()});
    ASSERT_TRUE(server->wait_for_port());
    const auto stopped = stop_server(*server, sig);
    EXPECT_EQ(stopped.status, 0) << received << stopped.err;
    EXPECT_EQ(stopped.err, "");

    const auto messages = log_messages(todays_file(dir.path() / "logs", "kalvexcore.log"));
    // Start-up, in its order.
    long at = 0;
    for (const char* step : {"startup: database initialized", "startup: router assembly started",
                             "startup: module states built", "startup: route tree build started",
                             "startup: router assembly completed", "startup: router ready for bound socket"}) {
      const long found = index_of(messages, step, at);
      ASSERT_GE(found, 0) << step;
      at = found;
    }
    bool listening = false;
    for (long i = at; i < static_cast<long>(messages.size()) && !listening; ++i) {
      listening = messages[static_cast<std::size_t>(i)].rfind("Server listening on 127.0.0.1:", 0) == 0;
    }
    EXPECT_TRUE(listening);
    EXPECT_GT(index_of(messages, "startup: managed runtime background preparation started"), at);
    // Shutdown, in its order, ending with the last line.
    at = 0;
    for (const char* step : {received, "conversation runtime shutdown prepared",
                             "worker task manager shutdown completed",
                             "System keep-awake disabled during graceful shutdown", "Server shut down gracefully"}) {
      const long found = index_of(messages, step, at);
      ASSERT_GE(found, 0) << step;
      at = found;
    }
    EXPECT_EQ(last_run_message(messages), "Server shut down gracefully");
    for (const auto& r : log_records(todays_file(dir.path() / "logs", "kalvexcore.log"))) {
      if (r["fields"]["message"] == "conversation runtime shutdown prepared") {
        EXPECT_EQ(r["fields"]["reason"], "graceful_shutdown");
        EXPECT_EQ(r["fields"]["active_turn_count"], 0);
      }
    }
  }
}

// The idle scanner starts with the server; an unusable timeout falls back to
// its default with a warning, and the scanner ends with the server.
TEST(ServerLifecycle, EachStartUpStepLogsWhatItTookAndWhenItEnded) {
  TempDir dir;
  // A new data directory, then the same one again.
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing data directory" : "new data directory");
    auto server = start_server({"--data-dir", dir.path().string()});
    ASSERT_TRUE(server->wait_for_port());
    ASSERT_TRUE(wait_until_logged(dir.path(), "startup: accepting requests"));
    const auto stopped = stop_server(*server, SIGTERM);
    EXPECT_EQ(stopped.status, 0) << stopped.err;

    // The steps of the start path, in the order they end, each on the one
    // clock of the program's start; a step never took longer than the
    // program had run. Lines of the composition's stages carry them too.
    std::vector<json> run;
    for (auto& r : log_records(todays_file(dir.path() / "logs", "kalvexcore.log"))) {
      if (r["fields"]["message"] == "startup: PATH ready") run.clear();  // this run's lines only
      run.push_back(std::move(r));
    }
    double last = 0;
    long at = 0;
    for (const char* step : {"startup: PATH ready", "startup: socket bind completed", "startup: earlier run swept",
                             "startup: builtin skills materialized", "startup: database initialized",
                             "startup: services built", "startup: extension registry initialized",
                             "startup: cron state initialized", "startup: module state build completed",
                             "startup: router assembly completed", "startup: router ready for bound socket",
                             "startup: accepting requests"}) {
      SCOPED_TRACE(step);
      auto it = std::find_if(run.begin() + at, run.end(), [&](const json& r) { return r["fields"]["message"] == step; });
      ASSERT_NE(it, run.end());
      at = it - run.begin();
      const json& fields = (*it)["fields"];
      ASSERT_TRUE(fields["phase_ms"].is_number()) << fields;
      ASSERT_TRUE(fields["startup_ms"].is_number()) << fields;
      const double took = fields["phase_ms"].get<double>();
      const double ended = fields["startup_ms"].get<double>();
      EXPECT_GE(took, 0);
      EXPECT_LE(took, ended);
      EXPECT_GE(ended, last);
      last = ended;
      if (std::string_view(step) == "startup: cron state initialized") {
        // The assistant bootstrap's part of the step.
        ASSERT_TRUE(fields["assistant_ms"].is_number()) << fields;
        EXPECT_GE(fields["assistant_ms"].get<double>(), 0);
        EXPECT_LE(fields["assistant_ms"].get<double>(), took);
      }
    }
  }
}

TEST(ServerLifecycle, TheServerAllocatesFromTwoArenasWhateverItsThreads) {
  // glibc maps each arena beyond the first as a heap of its own starting on a
  // 64 MiB boundary; left alone it makes one for nearly every thread that
  // allocates (dozens here), each keeping memory once used.
  TempDir dir;
  auto server = start_server({"--data-dir", dir.path().string()});
  ASSERT_TRUE(server->wait_for_port());
  ASSERT_TRUE(wait_until_logged(dir.path(), "startup: accepting requests"));
  int heaps = 0;
  for (const auto& line : testing::lines_of(read_file("/proc/" + std::to_string(server->pid()) + "/maps"))) {
    std::istringstream in(line);
    std::string range, perms, offset, device, inode, name;
    in >> range >> perms >> offset >> device >> inode >> name;
    if (!name.empty()) continue;
    if (std::stoull(range.substr(0, range.find('-')), nullptr, 16) % (64ull << 20) == 0) ++heaps;
  }
  // One arena heap, and room for one mapping that lands on a boundary by chance.
  EXPECT_LE(heaps, 2);
  EXPECT_EQ(stop_server(*server, SIGTERM).status, 0);
}

TEST(ServerLifecycle, IdleScannerStartsWithDefaultsForInvalidSettings) {
  TempDir dir;
  auto server = start_server({"--data-dir", dir.path().string()}, {{"KALVEX_IDLE_TIMEOUT_SECS", "abc"}});
  ASSERT_TRUE(server->wait_for_port());
  ASSERT_TRUE(wait_until_logged(dir.path(), "Starting idle agent scanner"));
  EXPECT_EQ(stop_server(*server).status, 0);
  bool warned = false, started = false;
  for (const auto& r : log_records(todays_file(dir.path() / "logs", "kalvexcore.log"))) {
    const auto& f = r["fields"];
    if (f["message"] == "invalid idle-cleanup env value; using default") {
      warned = true;
      EXPECT_EQ(r["level"], "WARN");
      EXPECT_EQ(f["env_var"], "KALVEX_IDLE_TIMEOUT_SECS");
      EXPECT_EQ(f["value"], "abc");
      EXPECT_EQ(f["default"], 600);
    }
    if (f["message"] == "Starting idle agent scanner") {
      started = true;
      EXPECT_EQ(f["solo_timeout_secs"], 600);
      EXPECT_EQ(f["team_timeout_secs"], 1800);
      EXPECT_EQ(f["scan_interval_secs"], 60);
    }
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(started);
  const auto messages = log_messages(todays_file(dir.path() / "logs", "kalvexcore.log"));
  EXPECT_LT(index_of(messages, "Idle scanner stopped"), index_of(messages, "Server shut down gracefully"));
  EXPECT_GE(index_of(messages, "Idle scanner stopped"), 0);
}

// The background preparation of the managed runtime fails here (its only
// download source refuses): the server logs it as degraded and serves on.
TEST(ServerLifecycle, FailedRuntimePreparationOnlyDegradesStartUp) {
  TempDir dir;
  auto server = start_server({"--data-dir", dir.path().string()});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  EXPECT_TRUE(wait_until_logged(dir.path(), "background preparation failed"));
  Client c(*port);
  EXPECT_TRUE(c.connected());
  EXPECT_EQ(stop_server(*server).status, 0);
  for (const auto& r : log_records(todays_file(dir.path() / "logs", "kalvexcore.log"))) {
    if (r["fields"]["message"] != "startup: managed runtime background preparation failed") continue;
    EXPECT_EQ(r["level"], "WARN");
    EXPECT_EQ(r["fields"]["code"], "BOOTSTRAP_DEGRADED_MANAGED_RUNTIME_PREPARE");
    EXPECT_EQ(r["fields"]["stage"], "runtime.prepare");
    EXPECT_EQ(r["fields"]["step"], "node") << "the step that failed is the Node.js download";
    EXPECT_TRUE(r["fields"]["prepare_elapsed_ms"].is_number_unsigned());
    EXPECT_NE(r["fields"]["error"].get<std::string>().find("http://127.0.0.1:9"), std::string::npos);
    return;
  }
  ADD_FAILURE() << "no degraded preparation line";
}

// The desktop application passes its pid; when it dies the server is handed
// to another parent and shuts down on the next check.
TEST(ServerLifecycle, ParentExitEndsTheServerThroughTheParentWatch) {
  TempDir dir;
  // Become the subreaper so that the orphaned server is handed to this
  // process and its exit status can be read.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unset {
    ~Unset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unset;
  ServerProcess shell({"/bin/sh", "-c", "\"$@\" --parent-pid $$ & wait", "sh", testing::program_path().string(),
                       "--port", "0", "--data-dir", dir.path().string()},
                      testing::quiet_server_env());
  ASSERT_TRUE(shell.wait_for_port());
  std::ifstream children("/proc/" + std::to_string(shell.pid()) + "/task/" + std::to_string(shell.pid()) + "/children");
  pid_t server_pid = 0;
  children >> server_pid;
  ASSERT_GT(server_pid, 0);
  ASSERT_TRUE(testing::wait_handlers_installed(server_pid));

  shell.signal(SIGKILL);
  EXPECT_EQ(shell.wait_exit(), 128 + SIGKILL);
  int ws = 0;
  ASSERT_EQ(::waitpid(server_pid, &ws, 0), server_pid);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  const auto messages = log_messages(todays_file(dir.path() / "logs", "kalvexcore.log"));
  const long reason = index_of(messages, "Detected desktop parent exit, shutting down...");
  EXPECT_GE(reason, 0);
  EXPECT_GT(index_of(messages, "Server shut down gracefully"), reason);
}

// A test that dies (aborted, or killed at its time-out) takes the servers
// its fixture started with it, since they watch the test's process. This
// test runs itself once more as that test, which holds a server and is
// killed.
TEST(ServerLifecycle, AServerStartedByAKilledTestEndsWithIt) {
  if (const char* data = std::getenv("KALVEX_TEST_HOLD_SERVER_IN")) {
    auto held = start_server({"--data-dir", data});
    if (!held->wait_for_port()) return;
    std::printf("HOLDING %d\n", static_cast<int>(held->pid()));
    std::fflush(stdout);
    for (;;) ::pause();
  }
  TempDir dir;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphaned server comes here
  struct Unset {
    ~Unset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unset;
  ServerProcess test({fs::read_symlink("/proc/self/exe").string(),
                      "--gtest_filter=ServerLifecycle.AServerStartedByAKilledTestEndsWithIt"},
                     testing::quiet_server_env({{"KALVEX_TEST_HOLD_SERVER_IN", dir.path().string()}}));
  const auto line = test.wait_for_line("HOLDING ", std::chrono::seconds(60));
  ASSERT_TRUE(line) << test.out();
  const pid_t server_pid = static_cast<pid_t>(std::stol(line->substr(8)));
  ASSERT_TRUE(testing::wait_handlers_installed(server_pid));
  test.signal(SIGKILL);
  EXPECT_EQ(test.wait_exit(), 128 + SIGKILL);
  int ws = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 3000 && reaped == 0; ++i) {
    reaped = ::waitpid(server_pid, &ws, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reaped == 0) ::kill(server_pid, SIGKILL), ::waitpid(server_pid, &ws, 0);
  ASSERT_EQ(reaped, server_pid) << "the server outlived the test that started it";
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  EXPECT_GE(index_of(log_messages(todays_file(dir.path() / "logs", "kalvexcore.log")),
                     "Detected desktop parent exit, shutting down..."),
            0);
}

TEST(ServerLifecycle, AParentPidThatIsNotTheParentStopsTheServerOnceServing) {
  TempDir dir;
  const auto r =
      run_program({"--port", "0", "--data-dir", dir.path().string(), "--parent-pid", "1"}, testing::quiet_server_env());
  EXPECT_EQ(r.status, 0) << r.err;
  const auto messages = log_messages(todays_file(dir.path() / "logs", "kalvexcore.log"));
  EXPECT_GT(index_of(messages, "Detected desktop parent exit, shutting down..."),
            index_of(messages, "startup: router ready for bound socket"));
  EXPECT_EQ(last_run_message(messages), "Server shut down gracefully");
}

TEST(ServerLifecycle, ADatabaseThatCannotBeOpenedFailsAfterTheAnnouncement) {
  TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data / "kalvex-backend.db");  // a directory where the file should be
  const auto r = run_program({"--port", "0", "--data-dir", data.string(), "--log-dir", (dir.path() / "logs").string()},
                             testing::quiet_server_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("KALVEXCORE_LISTENING {\"host\":\"127.0.0.1\",\"port\":"), std::string::npos);
  EXPECT_EQ(r.err, "BOOTSTRAP_DATA_INIT_FAILED stage=database.open databasePath=" +
                       escape_report_value((data / "kalvex-backend.db").string()) +
                       ": failed to initialize application data\n");
  // The failure's cause is logged before the line is written.
  EXPECT_NE(read_file(todays_file(dir.path() / "logs", "kalvexcore.log")).find("bootstrap boundary failure"),
            std::string::npos);
}

// A data directory that cannot be made or locked ends start-up before the
// port is bound: nothing is announced and nothing is logged into it.
TEST(ServerLifecycle, ADataDirectoryThatCannotBeLockedFailsBeforeTheAnnouncement) {
  TempDir dir;
  const auto data = dir.path() / "not-a-directory";
  std::ofstream(data) << "a file where the data directory should be";
  const auto r = run_program({"--port", "0", "--data-dir", data.string(), "--log-dir", (dir.path() / "logs").string()},
                             testing::quiet_server_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("KALVEXCORE_LISTENING"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("BOOTSTRAP_DATA_INIT_FAILED stage=data.lock: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(data.string()), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
}

// A connected /ws client, an idle keep-alive connection, a half-sent
// request and a silent connection are all told or closed when shutdown
// starts: none of them waits for the drain limit, and the server exits 0.
TEST(ServerLifecycle, OpenConnectionsDoNotHoldUpShutdown) {
  TempDir dir;
  auto server = start_server({"--data-dir", dir.path().string(), "--local"});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  ASSERT_TRUE(testing::wait_handlers_installed(server->pid()));
  Client ws(*port), keep_alive(*port), half_sent(*port), silent(*port);
  ASSERT_TRUE(ws.websocket_upgrade(*port, "/ws"));
  ASSERT_TRUE(keep_alive.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_NE(keep_alive.read_until("\r\n\r\n").find("200 OK"), std::string::npos);
  ASSERT_TRUE(half_sent.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));

  server->signal(SIGTERM);
  EXPECT_EQ(ws.read_close_code(), 1001);  // going away
  EXPECT_TRUE(ws.send_close(1001));
  EXPECT_TRUE(ws.closed_by_peer());
  ws.close();
  EXPECT_TRUE(keep_alive.closed_by_peer());
  EXPECT_TRUE(half_sent.closed_by_peer());
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_EQ(server->wait_exit(), 0);
  const auto text = logged_text(dir.path());
  EXPECT_EQ(text.find("closing connections still open after the drain time"), std::string::npos);
  EXPECT_NE(text.find("Server shut down gracefully"), std::string::npos);
}

// Every request writes an access line to standard output. A reader that stops
// draining it fills the pipe within a few hundred requests; from then on the
// server must drop console lines, not stop answering.
TEST(ServerLifecycle, AnUndrainedStandardOutputDoesNotStallRequests) {
  TempDir dir;
  auto server = start_server({"--data-dir", dir.path().string(), "--local", "--log-level", "info"});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  ASSERT_TRUE(testing::wait_handlers_installed(server->pid()));
  server->pause_stdout(true);
  // 4000 lines of well over 64 bytes each: more than any pipe buffer holds.
  for (int i = 0; i < 4000; ++i) {
    Client c(*port);
    ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) << i;
    const auto answer = c.read_until("\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << "request " << i << " got: " << answer;
  }
  server->pause_stdout(false);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
  EXPECT_NE(logged_text(dir.path()).find("Server shut down gracefully"), std::string::npos);
}

// A /ws client that never answers the close cannot keep the process alive:
// after the drain limit the connection is cut and the shutdown ends as
// usual, with status 0.
TEST(ServerLifecycle, AStuckWebSocketClientIsCutAfterTheDrainLimit) {
  TempDir dir;
  auto server = start_server({"--data-dir", dir.path().string(), "--local"});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  ASSERT_TRUE(testing::wait_handlers_installed(server->pid()));
  Client stuck(*port);
  ASSERT_TRUE(stuck.websocket_upgrade(*port, "/ws"));

  server->signal(SIGTERM);
  EXPECT_EQ(stuck.read_close_code(), 1001);  // and never answered
  EXPECT_EQ(server->wait_exit(std::chrono::seconds(30)), 0);
  const auto messages = testing::log_messages(todays_file(dir.path() / "logs", "kalvexcore.log"));
  EXPECT_GE(index_of(messages, "closing connections still open after the drain time"), 0);
  EXPECT_EQ(last_run_message(messages), "Server shut down gracefully");
}

// Agent processes must not inherit the port or any file of the server, and a
// vanished reader must not kill it.
TEST(ServerLifecycle, DescriptorsAreCloseOnExecAndSigpipeIsIgnored) {
  TempDir dir;
  auto server = start_server({"--data-dir", dir.path().string()});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  ASSERT_TRUE(testing::wait_handlers_installed(server->pid()));
  // The download attempt of the background preparation holds sockets of the
  // HTTP client library while it runs (children never see them: they start
  // with every descriptor above 2 closed); look once it has given up.
  ASSERT_TRUE(wait_until_logged(dir.path(), "background preparation failed"));
  Client c(*port);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_FALSE(c.read_until("\r\n\r\n").empty());  // the connection is accepted and served

  const std::string proc = "/proc/" + std::to_string(server->pid());
  int sockets = 0, files = 0;
  for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec) continue;
    // Only what the server opened itself; the test harness may pass others.
    const bool own = target.rfind("socket:", 0) == 0 || target.rfind("anon_inode:", 0) == 0 ||
                     target.rfind(dir.path().string(), 0) == 0;
    if (!own) continue;
    sockets += target.rfind("socket:", 0) == 0;
    files += target.rfind(dir.path().string(), 0) == 0;
    std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
    unsigned long flags = 0;
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) == 0) flags = std::stoul(line.substr(6), nullptr, 8);
    }
    EXPECT_NE(flags & O_CLOEXEC, 0u) << "descriptor " << fd << " (" << target << ") is inherited by children";
  }
  EXPECT_GE(sockets, 2);  // the listener and the accepted connection
  EXPECT_GE(files, 2);    // the log file and the database

  std::ifstream status(proc + "/status");
  bool sigpipe_ignored = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0)
      sigpipe_ignored = (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1;
  }
  EXPECT_TRUE(sigpipe_ignored);
  EXPECT_EQ(stop_server(*server).status, 0);
}

// Entries of earlier layouts are removed at start-up; a symbolic link among
// them is removed as a link, and what it points to outside the data
// directory is left alone.
TEST(ServerLifecycle, StaleDataDirEntriesAreRemovedWithoutFollowingLinks) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto outside = dir.path() / "outside";
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep" / "precious.txt") << "not the server's";
  fs::create_directories(data / "builtin-skills-view" / "nested" / "deeper");
  std::ofstream(data / "builtin-skills-view" / "nested" / "deeper" / "old.md") << "old";
  fs::create_directory_symlink(outside, data / "tmp");
  fs::create_directories(data / "agent-skills");
  fs::create_directory_symlink(outside / "keep", data / "agent-skills" / "linked");
  std::ofstream(data / "unrelated.txt") << "stays";

  for (const bool skip : {true, false}) {
    std::map<std::string, std::optional<std::string>> env;
    // A set builtin-skills path leaves the data directory alone.
    env["KALVEX_BUILTIN_SKILLS_PATH"] = skip ? std::optional<std::string>(outside.string()) : std::nullopt;
    auto server = start_server({"--data-dir", data.string()}, env);
    ASSERT_TRUE(server->wait_for_port());
    ASSERT_EQ(stop_server(*server).status, 0);
    EXPECT_NE(logged_text(data).find("startup: builtin skills materialized"), std::string::npos);
    for (const char* name : {"builtin-skills-view", "tmp", "agent-skills"}) {
      EXPECT_EQ(fs::exists(fs::symlink_status(data / name)), skip) << name;
    }
  }
  EXPECT_EQ(read_file(outside / "keep" / "precious.txt"), "not the server's");
  EXPECT_EQ(read_file(data / "unrelated.txt"), "stays");
}

}  // namespace
}  // namespace kalvex::app
