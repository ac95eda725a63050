#pragma once
// What the black-box tests of the program share: reading its log files and
// running the server until a signal ends it.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore/logging.hpp"
#include "run_program.hpp"
#include "server_process.hpp"

namespace kalvex::app::testing {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Statements through the sqlite3 program against the database `db` (in a
// data directory, whose parent holds the script); the output comes back
// without its last line feeds. A failing program fails the test.
inline std::string run_sqlite3(const std::filesystem::path& db, const std::string& statements) {
  const auto scratch = db.parent_path().parent_path();
  const auto script = scratch / "statements.sql";
  const auto out = scratch / "statements.out";
  std::ofstream(script) << ".timeout 10000\n" << statements << "\n";
  const std::string cmd = "sqlite3 '" + db.string() + "' < '" + script.string() + "' > '" + out.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::string text = read_file(out);
  EXPECT_EQ(rc, 0) << text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The server's dated file for today; tolerant of a run that crosses midnight.
inline std::filesystem::path todays_file(const std::filesystem::path& root, std::string_view name,
                                         logging::LogDate before = logging::LogDate::today()) {
  const auto after = logging::LogDate::today();
  for (const auto date : {before, after}) {
    auto p = logging::dated_log_dir_for(root, date) / logging::dated_file_name(date, name);
    if (std::filesystem::exists(p)) return p;
  }
  return logging::dated_log_dir_for(root, after) / logging::dated_file_name(after, name);
}

// The JSON records of a log file, in order.
inline std::vector<json> log_records(const std::filesystem::path& file) {
  std::vector<json> out;
  for (const auto& line : lines_of(read_file(file))) out.push_back(json::parse(line));
  return out;
}

inline std::vector<std::string> log_messages(const std::filesystem::path& file) {
  std::vector<std::string> out;
  for (const auto& r : log_records(file)) out.push_back(r["fields"]["message"].get<std::string>());
  return out;
}

// Position of the first message equal to `message` at or after `from`; -1
// when there is none.
inline long index_of(const std::vector<std::string>& messages, std::string_view message, long from = 0) {
  for (long i = from; i < static_cast<long>(messages.size()); ++i) {
    if (messages[static_cast<std::size_t>(i)] == message) return i;
  }
  return -1;
}

// The server on a system-chosen port (unless args name one) with the quiet
// test environment.
inline std::unique_ptr<ServerProcess> start_server(std::vector<std::string> args,
                                                   std::map<std::string, std::optional<std::string>> env = {},
                                                   bool read_stdout = true) {
  std::vector<std::string> argv{program_path().string()};
  bool has_port = false;
  for (const auto& a : args) has_port = has_port || a == "--port";
  if (!has_port) argv.insert(argv.end(), {"--port", "0"});
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ServerProcess>(argv, quiet_server_env(std::move(env)), read_stdout);
}

struct StoppedServer {
  int status = -1;
  std::string out;
  std::string err;
};

// True once the process catches both SIGINT and SIGTERM (its shutdown
// handlers are installed when serving begins; before that either signal ends
// it at once).
inline bool wait_handlers_installed(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & want) == want) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Signals the server once it is serving and waits for it to end.
inline StoppedServer stop_server(ServerProcess& server, int sig = SIGTERM) {
  if (!wait_handlers_installed(server.pid())) return {-1, server.out(), server.err()};
  server.signal(sig);
  const auto status = server.wait_exit(std::chrono::seconds(30));
  return {status.value_or(-1), server.out(), server.err()};
}

// Lowers a running server's file-size limit while it lives: its writes past
// `bytes` fail as on a full disk (EFBIG, where a full disk gives ENOSPC). The
// server must have been started with SIGXFSZ ignored (it inherits that), so it
// gets the error instead of the signal.
class FileSizeLimit {
 public:
  FileSizeLimit(pid_t pid, rlim_t bytes) : pid_(pid) {
    EXPECT_EQ(::prlimit(pid_, RLIMIT_FSIZE, nullptr, &saved_), 0) << std::strerror(errno);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(::prlimit(pid_, RLIMIT_FSIZE, &lowered, nullptr), 0) << std::strerror(errno);
  }
  ~FileSizeLimit() { ::prlimit(pid_, RLIMIT_FSIZE, &saved_, nullptr); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  pid_t pid_;
  rlimit saved_{};
};

}  // namespace kalvex::app::testing
