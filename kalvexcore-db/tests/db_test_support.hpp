#pragma once
// Shared pieces of the database tests: temporary directories, a log
// capture, the coroutine runner, and raw access to files.
#include <gtest/gtest.h>
#include <unistd.h>


#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-db/startup.hpp"

namespace kalvex::db::testing {

using TempDir = kalvex::testkit::TempDir;
using LogLine = kalvex::testkit::LogEvent;
using LogCapture = kalvex::testkit::LogCapture;

// Coroutines run through the shared runner, with its time limit.
using kalvex::testkit::run_coroutine;

// A fully started database (migrated and seeded) in `dir`.
inline Database open_fresh(const std::filesystem::path& path) {
  auto db = init_database_staged_with_options_blocking(path, false);
  if (!db) throw std::runtime_error(db.error().message());
  return std::move(*db);
}

// A raw connection with neither pool nor settings, for inspecting files.
inline std::unique_ptr<Connection> raw_connection(const std::filesystem::path& path) {
  ConnectionOptions o;
  o.wal = false;
  o.foreign_keys = false;
  auto c = Connection::open(path, o);
  if (!c) throw std::runtime_error(c.error().message());
  return std::move(*c);
}

inline void exec(Connection& c, std::string_view sql) {
  auto r = c.execute_batch(sql);
  if (!r) throw std::runtime_error(r.error().message() + " in: " + std::string(sql));
}

inline std::int64_t scalar(Connection& c, std::string_view sql) {
  auto r = c.query_i64(sql);
  if (!r) throw std::runtime_error(r.error().message() + " in: " + std::string(sql));
  return r->value_or(-1);
}

// Text of the first column of every row.
inline std::vector<std::string> column_texts(Connection& c, std::string_view sql) {
  std::vector<std::string> out;
  auto st = c.prepare(sql);
  if (!st) throw std::runtime_error(st.error().message());
  auto r = st->for_each([&](const Row& row) -> std::expected<void, DbError> {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row.raw(), 0));
    out.push_back(p ? p : "<null>");
    return {};
  });
  if (!r) throw std::runtime_error(r.error().message());
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Output of a shell command (stdout), for peers such as the sqlite3 tool.
inline std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

}  // namespace kalvex::db::testing
