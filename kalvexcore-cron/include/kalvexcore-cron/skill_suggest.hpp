#pragma once
// Picks up the SKILL_SUGGEST.md an agent leaves in its working directory
// after a job run and offers it as a "skill_suggest" artifact, once per job,
// conversation and content. The check runs detached (three attempts, by
// default about 1, 3 and 6 s after the run) and ends on the shutdown signal.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-cron/types.hpp"
#include "kalvexcore-db/repos/conversations.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvexcore_cron {

using SuggestDelays = std::array<std::int64_t, 3>;
inline constexpr SuggestDelays kSuggestRetryDelaysMs{1000, 2000, 3000};

class SkillSuggestDetector {
 public:
  SkillSuggestDetector(std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster,
                       std::shared_ptr<kalvex::db::IConversationRepository> conversation_repo,
                       std::filesystem::path data_dir, SuggestDelays delays = kSuggestRetryDelaysMs,
                       kalvex::ShutdownSignal& shutdown = kalvex::process_shutdown());

  // Starts the detached check on `executor` and returns at once.
  void schedule_check(boost::asio::any_io_executor executor, std::string conversation_id, std::string job_id,
                      std::string workspace) const;
  std::optional<std::string> last_hash(std::string_view conversation_id, std::string_view job_id) const;
  void set_last_hash(std::string_view conversation_id, std::string_view job_id, std::string hash) const;
  void clear_last_hash(std::string_view job_id) const;

  // One attempt: true when done (a saved skill exists, the same text was
  // offered already, or a new one was handed on).
  boost::asio::awaitable<CronResult<bool>> check_and_emit(std::string conversation_id, std::string job_id,
                                                         std::string workspace) const;

 private:
  struct Hashes {
    std::mutex mu;
    std::unordered_map<std::string, std::string> by_key;  // "{job}:{conversation}"
  };
  boost::asio::awaitable<void> check_with_retry(std::string conversation_id, std::string job_id,
                                                std::string workspace) const;
  boost::asio::awaitable<void> persist_and_broadcast(std::string conversation_id, std::string job_id, std::string name,
                                                     std::string description, std::string content) const;

  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster_;
  std::shared_ptr<kalvex::db::IConversationRepository> conversation_repo_;
  std::filesystem::path data_dir_;
  SuggestDelays delays_;
  kalvex::ShutdownSignal* shutdown_;
  std::shared_ptr<Hashes> hashes_ = std::make_shared<Hashes>();
};

}  // namespace kalvexcore_cron
