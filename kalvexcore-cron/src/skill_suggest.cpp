#include "kalvexcore-cron/skill_suggest.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <sstream>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-cron/agent_executor.hpp"
#include "kalvexcore-cron/prompt.hpp"
#include "kalvexcore-cron/skill_file.hpp"

namespace kalvexcore_cron {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kSuggestLog = "kalvexcore_cron::skill_suggest";

std::string hash_key(std::string_view conversation_id, std::string_view job_id) {
  return std::string(job_id) + ":" + std::string(conversation_id);
}

// What one attempt finds on disk.
struct Found {
  bool saved_skill = false;
  std::optional<std::string> suggestion;
};
}  // namespace

SkillSuggestDetector::SkillSuggestDetector(std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster,
                                           std::shared_ptr<kalvex::db::IConversationRepository> conversation_repo,
                                           fs::path data_dir, SuggestDelays delays, kalvex::ShutdownSignal& shutdown)
    : broadcaster_(std::move(broadcaster)),
      conversation_repo_(std::move(conversation_repo)),
      data_dir_(std::move(data_dir)),
      delays_(delays),
      shutdown_(&shutdown) {}

std::optional<std::string> SkillSuggestDetector::last_hash(std::string_view conversation_id,
                                                           std::string_view job_id) const {
  std::lock_guard lock(hashes_->mu);
  auto it = hashes_->by_key.find(hash_key(conversation_id, job_id));
  if (it == hashes_->by_key.end()) return std::nullopt;
  return it->second;
}

void SkillSuggestDetector::set_last_hash(std::string_view conversation_id, std::string_view job_id,
                                         std::string hash) const {
  std::lock_guard lock(hashes_->mu);
  hashes_->by_key[hash_key(conversation_id, job_id)] = std::move(hash);
}

void SkillSuggestDetector::clear_last_hash(std::string_view job_id) const {
  const std::string prefix = std::string(job_id) + ":";
  std::lock_guard lock(hashes_->mu);
  std::erase_if(hashes_->by_key, [&](const auto& e) { return e.first.starts_with(prefix); });
}

void SkillSuggestDetector::schedule_check(asio::any_io_executor executor, std::string conversation_id,
                                          std::string job_id, std::string workspace) const {
  auto run = [](SkillSuggestDetector self, std::string conversation_id, std::string job_id,
                std::string workspace) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    kalvex::ShutdownSignal& shutdown = *self.shutdown_;
    co_await kalvex::serialized(
        self.check_with_retry(std::move(conversation_id), std::move(job_id), std::move(workspace)) ||
        shutdown.async_wait());
  };
  asio::co_spawn(executor, run(*this, std::move(conversation_id), std::move(job_id), std::move(workspace)),
                 [](std::exception_ptr e) {
                   if (e) kalvex::log::warn(kSuggestLog, "cron skill suggestion check failed");
                 });
}

asio::awaitable<void> SkillSuggestDetector::check_with_retry(std::string conversation_id, std::string job_id,
                                                             std::string workspace) const {
  for (const std::int64_t delay : delays_) {
    if (delay > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto done = co_await check_and_emit(conversation_id, job_id, workspace);
    if (done && *done) co_return;
    if (!done) {
      kalvex::log::warn(kSuggestLog, "Failed checking SKILL_SUGGEST.md",
                        {{"conversation_id", conversation_id}, {"job_id", job_id}, {"error", done.error().to_string()}});
    }
  }
}

asio::awaitable<CronResult<bool>> SkillSuggestDetector::check_and_emit(std::string conversation_id,
                                                                      std::string job_id,
                                                                      std::string workspace) const {
  if (kalvex::text::is_blank(workspace)) co_return false;
  auto dir = skill_file::cron_skill_dir(data_dir_, job_id);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto look = [saved = *dir / "SKILL.md", file = fs::path(workspace) / kSkillSuggestFile]() -> CronResult<Found> {
    std::error_code ec;
    const auto status = fs::status(saved, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(CronError::invalid_skill_content(ec.message()));
    }
    if (!ec && fs::is_regular_file(status)) return Found{true, std::nullopt};
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      if (!fs::exists(file, ec)) return Found{};
      return std::unexpected(CronError::invalid_skill_content("cannot read " + file.filename().string()));
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string content = std::move(text).str();
    if (!kalvex::text::is_utf8(content)) {
      return std::unexpected(CronError::invalid_skill_content("stream did not contain valid UTF-8"));
    }
    return Found{false, std::move(content)};
  };
  auto found = co_await kalvex::blocking(std::move(look));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->saved_skill) {
    clear_last_hash(job_id);
    co_return true;
  }
  if (!found->suggestion || kalvex::text::is_blank(*found->suggestion)) co_return false;
  auto valid = skill_file::validate_skill_content(*found->suggestion);
  if (!valid) co_return false;
  std::string hash = skill_file::content_hash(*found->suggestion);
  if (last_hash(conversation_id, job_id) == hash) co_return true;
  set_last_hash(conversation_id, job_id, std::move(hash));
  co_await persist_and_broadcast(std::move(conversation_id), std::move(job_id), std::move(valid->name),
                                 std::move(valid->description), std::move(*found->suggestion));
  co_return true;
}

asio::awaitable<void> SkillSuggestDetector::persist_and_broadcast(std::string conversation_id, std::string job_id,
                                                                  std::string name, std::string description,
                                                                  std::string content) const {
  auto row = artifacts::build_skill_suggest_artifact(conversation_id, job_id, name, description, content,
                                                     kalvex::timestamp::now_ms());
  auto stored = co_await conversation_repo_->upsert_artifact(std::move(row));
  if (!stored) {
    kalvex::log::warn(kSuggestLog, "Failed persisting cron skill suggestion artifact",
                      {{"conversation_id", conversation_id}, {"job_id", job_id}, {"error", stored.error().message()}});
    co_return;
  }
  if (!broadcaster_) co_return;
  if (auto sent = artifacts::broadcast_artifact(*broadcaster_, std::move(*stored)); !sent) {
    kalvex::log::warn(kSuggestLog, "Failed broadcasting cron skill suggestion artifact",
                      {{"conversation_id", conversation_id}, {"job_id", job_id}, {"error", sent.error().to_string()}});
  }
}

}  // namespace kalvexcore_cron
