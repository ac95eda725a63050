#pragma once
// The team's mailbox: forms and stores rows, reads them back as messages.
// No state and no lock; who may write to whom is the callers' business.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-db/repos/teams.hpp"
#include "kalvexcore-team/model.hpp"

namespace kalvexcore_team {

class Mailbox {
 public:
  explicit Mailbox(std::shared_ptr<kalvex::db::ITeamRepository> repo) : repo_(std::move(repo)) {}

  boost::asio::awaitable<TeamResult<MailboxMessage>> write_with_files(std::string team_id, std::string to,
                                                                      std::string from, MailboxMessageType type,
                                                                      std::string content,
                                                                      std::optional<std::string> summary,
                                                                      std::optional<std::vector<std::string>> files);
  boost::asio::awaitable<TeamResult<MailboxMessage>> write(std::string team_id, std::string to, std::string from,
                                                           MailboxMessageType type, std::string content,
                                                           std::optional<std::string> summary);
  // Oldest first; nothing is marked read.
  boost::asio::awaitable<TeamResult<std::vector<MailboxMessage>>> peek_unread(std::string team_id,
                                                                             std::string agent_id);
  boost::asio::awaitable<TeamResult<void>> mark_read_batch(std::vector<std::string> message_ids);

  const std::shared_ptr<kalvex::db::ITeamRepository>& repository() const { return repo_; }

 private:
  std::shared_ptr<kalvex::db::ITeamRepository> repo_;
};

}  // namespace kalvexcore_team
