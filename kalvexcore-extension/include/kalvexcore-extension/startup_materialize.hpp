#pragma once
// The builtin skills compiled into the program and their copy in the data
// directory ("builtin-skills"), kept equal to the corpus of the running
// build: a ".version" marker decides whether anything is written; a rewrite
// builds a staging tree and swaps it in by renames, under an exclusive lock
// on ".builtin-skills.lock" shared by every server on the data directory,
// retrying transient file errors. Runs once, on the start-up task.
//
//   auto done = co_await startup_materialize::materialize_if_needed(data_dir, skill_service::builtin_corpus(),
//                                                                    skill_service::builtin_skills_materialize_marker(
//                                                                        skill_service::builtin_corpus(), kalvex::kVersion));
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kalvexcore-extension/error.hpp"

namespace kalvexcore_extension {

namespace skill_service {

// One file of the embedded corpus, by its "/"-separated path below the root.
struct CorpusFile {
  const char* key;
  const unsigned char* bytes;
  std::size_t size;
  std::string_view path() const { return key; }
  std::string_view data() const { return {reinterpret_cast<const char*>(bytes), size}; }
};

extern const CorpusFile kBuiltinSkillFiles[];
extern const std::size_t kBuiltinSkillFileCount;

inline std::span<const CorpusFile> builtin_corpus() { return {kBuiltinSkillFiles, kBuiltinSkillFileCount}; }

// "<version>+builtin-skills.<sha256 of the files sorted by path>": each file
// feeds its path, 0x00, its length (8 bytes little-endian), 0x00, its bytes
// and 0xFF. Independent of the order the corpus is stored in.
std::string builtin_skills_materialize_marker(std::span<const CorpusFile> corpus, std::string_view version);

}  // namespace skill_service

namespace startup_materialize {

// Permission denied, would block, timed out, interrupted, or raw errno 5,
// 32 or 33.
bool is_retryable_startup_file_error(std::error_code error);

// True only when <folder>/.version holds exactly `marker`.
bool version_file_matches(const std::filesystem::path& folder, std::string_view marker);

// The exclusive advisory lock on <base>/.builtin-skills.lock; released and
// closed when dropped.
class MaterializeLockGuard {
 public:
  // Creates base, opens the lock file and waits for the lock. Blocking.
  static std::expected<MaterializeLockGuard, std::error_code> acquire(const std::filesystem::path& base);
  MaterializeLockGuard() = default;  // holds nothing
  MaterializeLockGuard(MaterializeLockGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  MaterializeLockGuard& operator=(MaterializeLockGuard&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~MaterializeLockGuard() { release(); }

 private:
  void release();
  explicit MaterializeLockGuard(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Makes <base>/builtin-skills equal to the corpus. Succeeds when it was up
// to date, was rewritten, or the rewrite failed with a usable tree in place.
boost::asio::awaitable<std::expected<void, ExtensionError>> materialize_if_needed(
    std::filesystem::path base, std::span<const skill_service::CorpusFile> corpus, std::string marker);

// The rewrite itself; the caller holds the lock.
boost::asio::awaitable<std::expected<void, ExtensionError>> materialize_embedded_builtin_skills_unlocked(
    std::filesystem::path base, std::span<const skill_service::CorpusFile> corpus, std::string marker);

}  // namespace startup_materialize

}  // namespace kalvexcore_extension
