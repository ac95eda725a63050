#pragma once
// The commits in a database's write-ahead log, read from its -wal file: the
// frames that end a transaction, while the log's salt holds. Each is one
// fdatasync under SQLite's default synchronous mode. Header-only, for the
// tests of other packages too (they count the disk flushes of a turn).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kalvex::db::testing {

// Where the log stands: its salt (a new one after each reset) and its commits.
struct WalPosition {
  std::uint64_t salt = 0;
  int commits = 0;
};

inline WalPosition wal_position(const std::filesystem::path& database) {
  std::ifstream in(database.string() + "-wal", std::ios::binary);
  const auto be32 = [](const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  unsigned char header[32];
  WalPosition at;
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return at;
  at.salt = (std::uint64_t{be32(header + 16)} << 32) | be32(header + 20);
  std::vector<char> page(be32(header + 8));
  for (unsigned char frame[24]; in.read(reinterpret_cast<char*>(frame), sizeof frame);) {
    if (be32(frame + 8) != be32(header + 16) || be32(frame + 12) != be32(header + 20)) break;
    if (be32(frame + 4) != 0) ++at.commits;
    if (!in.read(page.data(), static_cast<std::streamsize>(page.size()))) break;
  }
  return at;
}

inline int wal_commits(const std::filesystem::path& database) { return wal_position(database).commits; }

// Commits since `before`; after a reset of the log (a checkpoint let the
// next writer start over) those since the reset, which are fewer.
inline int wal_commits_since(const std::filesystem::path& database, const WalPosition& before) {
  const WalPosition now = wal_position(database);
  return now.salt == before.salt ? now.commits - before.commits : now.commits;
}

}  // namespace kalvex::db::testing
