#pragma once
// Small fixtures every test program shares: a scratch directory, scoped
// environment variables and a capture of the log facade's events.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvex::testkit {

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kalvex-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::filesystem::filesystem_error("mkdtemp", std::error_code(errno, std::generic_category()));
    // Canonical, so paths the code under test resolves compare equal.
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Read-only directories (unpacked archives, say) would stop remove_all.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  // Writes `text` to path()/rel (parents created) and returns the full path.
  std::filesystem::path write(const std::filesystem::path& rel, const std::string& text) const {
    const auto full = path_ / rel;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << text;
    return full;
  }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) environment variables; each one's old
// value returns when the object ends.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
    return *this;
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

struct LogEvent {
  log::Level level;
  std::string target;
  std::string message;
  json fields;
};

// Every event written through the log facade at `min_level` or above while
// the object lives (it replaces the program's sink and filter meanwhile).
class LogCapture {
 public:
  using Event = LogEvent;

  explicit LogCapture(log::Level min_level = log::Level::trace) {
    log::set_filter([min_level](log::Level level, std::string_view) { return level >= min_level; });
    log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mu_);
      events_.push_back({r.level, std::string(r.target), std::string(r.message), r.fields});
    });
  }
  ~LogCapture() {
    log::set_sink({});
    log::set_filter({});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<LogEvent> lines() const { return events(); }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  std::vector<LogEvent> with_message(std::string_view message) const {
    return select([&](const LogEvent& e) { return e.message == message; });
  }
  std::vector<LogEvent> at_least(log::Level level) const {
    return select([&](const LogEvent& e) { return e.level >= level; });
  }
  bool contains(std::string_view message) const { return !with_message(message).empty(); }
  std::optional<LogEvent> find(std::string_view message) const {
    auto found = with_message(message);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
  }
  // Messages in order: those that begin with `prefix`, of one level, or of
  // one target.
  std::vector<std::string> messages(std::string_view prefix = {}) const {
    return texts([&](const LogEvent& e) { return e.message.starts_with(prefix); });
  }
  std::vector<std::string> messages(log::Level level) const {
    return texts([&](const LogEvent& e) { return e.level == level; });
  }
  std::vector<std::string> messages_of(std::string_view target) const {
    return texts([&](const LogEvent& e) { return e.target == target; });
  }

 private:
  template <class Pred>
  std::vector<LogEvent> select(Pred pred) const {
    std::vector<LogEvent> out;
    for (auto& e : events())
      if (pred(e)) out.push_back(std::move(e));
    return out;
  }
  template <class Pred>
  std::vector<std::string> texts(Pred pred) const {
    std::vector<std::string> out;
    for (auto& e : events())
      if (pred(e)) out.push_back(std::move(e.message));
    return out;
  }

  mutable std::mutex mu_;
  std::vector<LogEvent> events_;
};

}  // namespace kalvex::testkit
