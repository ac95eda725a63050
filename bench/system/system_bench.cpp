// 1. Client preferences through HTTP: one PUT of 200 keys and one GET of all
//    of them, served by the system route group over loopback on a migrated
//    database, next to the same 200 upserts written by plain sqlite3 in one
//    transaction, in the same run.
// 2. A model listing with the base-URL auto-fix where only the 8th suffix
//    answers and every answer of the scripted vendor waits 100 ms, next to a
//    direct listing of the right URL, in the same run.
// Prints the medians and their ratios.
//
//   KALVEX_BENCH_ROUNDS   measured rounds of part 1 (default 200; part 2 runs 20)
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-db/repos/sqlite_client_preferences.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-db/repos/sqlite_settings.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore-http/server.hpp"
#include "kalvexcore-system/diagnostics.hpp"
#include "kalvexcore-system/model_fetcher.hpp"
#include "kalvexcore-system/routes.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path make_temp_dir() {
  auto dir = std::filesystem::temp_directory_path() /
             ("kalvex-bench-system-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  return dir;
}

// One keep-alive connection; answers are read by their Content-Length.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }

  int exchange(const std::string& method, const std::string& path, const std::string& body) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      throw std::runtime_error("send");
    std::string in;
    char buf[65536];
    std::size_t head_end = std::string::npos, length = 0;
    while (true) {
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          auto at = in.find("content-length: ");
          if (at == std::string::npos) at = in.find("Content-Length: ");
          length = std::stoul(in.substr(at + 16));
        }
      }
      if (head_end != std::string::npos && in.size() >= head_end + 4 + length) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("recv");
      in.append(buf, static_cast<std::size_t>(n));
    }
    return std::stoi(in.substr(9, 3));
  }

 private:
  int fd_ = -1;
};

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string put_body(int round) {
  std::string body = "{";
  for (int k = 0; k < 200; ++k) {
    if (k) body += ",";
    body += "\"pref.key." + std::to_string(k) + "\":{\"round\":" + std::to_string(round) + ",\"on\":true}";
  }
  return body + "}";
}

// The auto-fix against tests/fixtures/vendor_fake.py.
int fetch_models_bench() {
  const auto dir = make_temp_dir();
  const auto routes = dir / "routes.json", log = dir / "log.jsonl", port_file = dir / "port";
  std::string r = R"({"/compatibility/v1/models":{"status":200,"body":{"data":[{"id":"m"}]},"delay_ms":100})";
  for (const char* p : {"/models", "/v1/models", "/api/v1/models", "/openai/v1/models", "/compatible-mode/v1/models",
                        "/v2/models", "/api/v3/models", "/api/paas/v4/models"})
    r += std::string(",\"") + p + R"(":{"status":404,"body":"","delay_ms":100})";
  r += "}";
  { FILE* f = std::fopen(routes.c_str(), "w"); std::fputs(r.c_str(), f); std::fclose(f); }
  const std::string cmd = "python3 " + std::string(KALVEX_VENDOR_FAKE) + " " + routes.string() + " " + log.string() +
                          " " + port_file.string() + " & echo $!";
  FILE* p = ::popen(cmd.c_str(), "r");
  int fake_pid = 0;
  if (std::fscanf(p, "%d", &fake_pid) != 1) return 1;
  ::pclose(p);
  for (int i = 0; i < 400 && !std::filesystem::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  int port = 0;
  { FILE* f = std::fopen(port_file.c_str(), "r"); if (!f || std::fscanf(f, "%d", &port) != 1) return 1; std::fclose(f); }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  boost::asio::io_context ioc;
  auto guard = boost::asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  kalvexcore_system::ModelFetchService service(nullptr, kalvexcore_runtime::http_client::AsyncHttpClient(), {});
  auto timed = [&](std::string url, bool try_fix) {
    const auto t0 = Clock::now();
    auto done = boost::asio::co_spawn(ioc, service.fetch_with_config({"openai", std::move(url), "k", {}}, try_fix),
                                      boost::asio::use_future)
                    .get();
    if (!done) throw std::runtime_error(done.error().to_string());
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  std::vector<double> fixed_us, direct_us;
  for (int i = -2; i < 20; ++i) {
    const double f = timed(base, true), d = timed(base + "/compatibility/v1", false);
    if (i >= 0) {
      fixed_us.push_back(f);
      direct_us.push_back(d);
    }
  }
  guard.reset();
  runner.join();
  ::kill(fake_pid, SIGKILL);
  std::filesystem::remove_all(dir);
  const double a = median_us(fixed_us), b = median_us(direct_us);
  std::printf("fetch-models with try_fix, 8th suffix answers, 100 ms per answer: median %.0f us; direct fetch median "
              "%.0f us; ratio %.2fx (goal <= 3x; sequential probes would be about 9x)\n",
              a, b, a / b);
  return 0;
}

}  // namespace

int main() {
  const int rounds = std::getenv("KALVEX_BENCH_ROUNDS") ? std::atoi(std::getenv("KALVEX_BENCH_ROUNDS")) : 200;
  const auto dir = make_temp_dir();
  // As the server does at its default level: INFO records are rendered and
  // handed on (here dropped instead of queued for a writer thread).
  kalvex::log::set_filter([](kalvex::log::Level l, std::string_view) { return l >= kalvex::log::Level::info && !std::getenv("KALVEX_BENCH_NOLOG"); });
  kalvex::log::set_sink([](const kalvex::log::Record& r) {
    std::string line = r.fields.dump();
    (void)line;
  });

  // ---- the system route group
  auto db = kalvex::db::init_database_staged_with_options_blocking(dir / "kalvex-backend.db", false);
  if (!db) return 1;
  boost::asio::io_context ioc;
  auto guard = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  auto state = std::make_shared<kalvexcore_system::SystemRouterState>(kalvexcore_system::SystemRouterState{
      std::make_shared<kalvex::db::SqliteSettingsRepository>(*db),
      kalvexcore_system::ClientPrefService(std::make_shared<kalvex::db::SqliteClientPreferenceRepository>(*db)),
      kalvexcore_system::ProviderService(std::make_shared<kalvex::db::SqliteProviderRepository>(*db), {}),
      kalvexcore_system::ModelFetchService(std::make_shared<kalvex::db::SqliteProviderRepository>(*db),
                                           kalvexcore_runtime::http_client::AsyncHttpClient(), {}),
      nullptr, std::make_shared<kalvexcore_system::EmptyFeedbackDiagnosticsRepository>()});
  auto router = kalvex::http::Router::build(kalvexcore_system::routes::system_routes(state), {});
  if (!router) return 1;
  kalvex::http::Server server(ioc.get_executor(), std::move(*router));
  const auto port = server.listen("127.0.0.1", 0).value().port;
  server.start();

  std::vector<double> http_us;
  {
    Connection c(port);
    for (int r = -10; r < rounds; ++r) {
      const auto body = put_body(r);
      const auto t0 = Clock::now();
      if (c.exchange("PUT", "/api/settings/client", body) != 200) return 1;
      if (c.exchange("GET", "/api/settings/client", "") != 200) return 1;
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (r >= 0) http_us.push_back(us);
    }
  }
  boost::asio::co_spawn(ioc, server.shutdown(), boost::asio::use_future).get();
  guard.reset();
  for (auto& t : threads) t.join();
  db->close_blocking();

  // ---- plain sqlite3: the same table, the same upserts, one transaction
  sqlite3* raw = nullptr;
  sqlite3_open((dir / "plain.db").c_str(), &raw);
  sqlite3_exec(raw, "PRAGMA journal_mode=WAL; CREATE TABLE client_preferences (key TEXT PRIMARY KEY, value TEXT NOT "
                    "NULL, updated_at INTEGER NOT NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO client_preferences (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO "
                     "UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                     -1, &st, nullptr);
  std::vector<double> sqlite_us;
  for (int r = -10; r < rounds; ++r) {
    const auto t0 = Clock::now();
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    for (int k = 0; k < 200; ++k) {
      const std::string key = "pref.key." + std::to_string(k);
      const std::string value = "{\"on\":true,\"round\":" + std::to_string(r) + "}";
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 3, r);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (r >= 0) sqlite_us.push_back(us);
  }
  sqlite3_finalize(st);
  sqlite3_close(raw);
  std::filesystem::remove_all(dir);

  const double a = median_us(http_us), b = median_us(sqlite_us);
  std::printf("client preferences, 200 keys: PUT+GET over HTTP median %.0f us; sqlite3 transaction median %.0f us; "
              "ratio %.2fx (goal <= 3x)\n",
              a, b, a / b);
  return fetch_models_bench();
}
