#pragma once
// SessionConfigScratch: the private directory that a configuration-file
// provider injection wrote for one agent. It owns the directory: dropping
// the scratch removes it with everything in it (errors ignored). Move-only;
// the agent that uses the files keeps it for its whole life.
#include <filesystem>

namespace kalvexcore_ai_agent::factory {

class SessionConfigScratch {
 public:
  explicit SessionConfigScratch(std::filesystem::path dir) : dir_(std::move(dir)) {}
  SessionConfigScratch(SessionConfigScratch&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }
  SessionConfigScratch& operator=(SessionConfigScratch&& o) noexcept;
  SessionConfigScratch(const SessionConfigScratch&) = delete;
  SessionConfigScratch& operator=(const SessionConfigScratch&) = delete;
  ~SessionConfigScratch() { remove(); }

  const std::filesystem::path& path() const { return dir_; }

 private:
  void remove() noexcept;
  std::filesystem::path dir_;
};

}  // namespace kalvexcore_ai_agent::factory
