// Many scheduled jobs: GET /api/cron/jobs (every job with its agent type
// resolved) and the start step "startup: cron state initialized" (recovery and
// timers of every enabled job), with none, 200 and 1,000 jobs, beside the goals
// for 1,000 jobs: the list in at most 50 ms, the step in at most 20 ms. Each
// figure is the median over several starts of the built program (local mode)
// on one data directory; a start's list time is the median of three requests on
// fresh connections once it serves.
//
//   KALVEX_BENCH_STARTS   starts per job count (default 5)
//   KALVEX_BENCH_SERVER   the program to measure (default: the one built with
//                         this benchmark), e.g. an earlier build beside it
#include <algorithm>
#include <cstdio>
#include <optional>

#include "../support/bench_server.hpp"
#include "cron_seed.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kalvex::bench;

constexpr std::string_view kStep = "startup: cron state initialized";

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The server's output once it accepts requests (30 s at most).
std::string output_once_serving(const fs::path& out) {
  for (int i = 0; i < 1500; ++i) {
    std::string text = read_file(out);
    if (text.find("startup: accepting requests") != std::string::npos) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the server did not start serving");
}

// A field of the step's line: phase_ms, or assistant_ms (the assistant
// storage bootstrap within the step; builds before it was logged have none).
std::optional<double> step_field(const std::string& output, std::string_view name) {
  const auto line = output.find(kStep);
  if (line == std::string::npos) throw std::runtime_error("no line \"" + std::string(kStep) + "\"");
  const auto end = output.find('\n', line);
  const auto field = output.find(name, line);
  if (field == std::string::npos || field > end) return std::nullopt;
  // The console's colours may sit between the name and "=".
  const auto equals = output.find('=', field);
  if (equals == std::string::npos || equals > end) return std::nullopt;
  return std::stod(output.substr(equals + 1));
}

double step_ms(const std::string& output) {
  const auto phase = step_field(output, "phase_ms");
  if (!phase) throw std::runtime_error("the step's line has no phase_ms value");
  return *phase;
}

struct Figures {
  double list_ms = 0;
  double step_ms = 0;
  double jobs_ms = -1;  // the step less the assistant bootstrap; -1 when not logged
  std::size_t list_bytes = 0;
};

Figures measure(const std::string& binary, int jobs, int starts) {
  const fs::path dir = fresh_bench_dir("cron-jobs");
  const fs::path data = dir / "data";
  fs::create_directories(data);
  create_database(binary, data, "/api/cron/jobs");
  if (jobs > 0 && !seed_cron_jobs(data / "kalvex-backend.db", jobs)) throw std::runtime_error("seeding failed");
  std::vector<double> lists;
  std::vector<double> steps;
  std::vector<double> jobs_parts;
  std::size_t bytes = 0;
  for (int i = 0; i < starts; ++i) {
    Server server(binary, data);
    const std::string output = output_once_serving(dir / "server.out");
    steps.push_back(step_ms(output));
    if (const auto assistant = step_field(output, "assistant_ms")) jobs_parts.push_back(steps.back() - *assistant);
    std::vector<double> calls;
    for (int k = 0; k < 3; ++k) {
      const Answer list = call(server.port(), "GET", "/api/cron/jobs");
      if (list.status != 200) throw std::runtime_error("GET /api/cron/jobs answered " + std::to_string(list.status));
      std::size_t listed = 0;
      for (auto at = list.body.find("\"bench-job-"); at != std::string::npos; at = list.body.find("\"bench-job-", at + 1)) {
        ++listed;
      }
      if (listed != static_cast<std::size_t>(jobs)) {
        throw std::runtime_error("GET /api/cron/jobs listed " + std::to_string(listed) + " of the seeded jobs");
      }
      calls.push_back(list.seconds * 1000);
      bytes = list.body.size();
    }
    lists.push_back(median(calls));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return Figures{median(lists), median(steps), median(jobs_parts), bytes};
}

}  // namespace

int main() {
  const int starts = std::max(1, env_int("KALVEX_BENCH_STARTS", 5));
  const char* chosen = std::getenv("KALVEX_BENCH_SERVER");
  const std::string binary = chosen && *chosen ? chosen : KALVEX_SERVER_BINARY;
  std::printf("scheduled jobs of %s, medians of %d starts\n", binary.c_str(), starts);
  std::printf("%8s %22s %12s %30s %28s\n", "jobs", "GET /api/cron/jobs ms", "answer KB", "cron state initialized ms",
              "of it after the assistants");
  Figures last;
  // No jobs: what the step costs besides the jobs (it also spans the
  // assistant storage bootstrap before it).
  for (int jobs : {0, 200, 1000}) {
    last = measure(binary, jobs, starts);
    std::printf("%8d %22.1f %12.0f %30.2f %28.2f\n", jobs, last.list_ms, last.list_bytes / 1024.0, last.step_ms,
                last.jobs_ms);
  }
  std::printf("goals at 1000 jobs: list <= 50 ms (%s), step <= 20 ms (%s)\n", last.list_ms <= 50 ? "met" : "missed",
              last.step_ms <= 20 ? "met" : "missed");
  return 0;
}
