#pragma once
// Shared fixtures of the configuration tests: a scratch directory, scoped
// environment variables and a capture of log events.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvex_config::testing {

// A fresh directory under the system temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `text` to path()/rel (parents created) and returns the full path.
  std::filesystem::path write(const std::filesystem::path& rel, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) variables; the old values return at the end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& set(const std::string& name, std::optional<std::string> value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

struct CapturedEvent {
  kalvex::log::Level level;
  std::string target;
  std::string message;
  kalvex::json fields;
};

// Collects every log event while it lives; all levels pass.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<CapturedEvent> events() const;
  std::vector<CapturedEvent> at_least(kalvex::log::Level level) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kalvex_config::testing
