#include "kalvexcore-team/mailbox.hpp"

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/timestamp.hpp"

namespace kalvexcore_team {

namespace {
constexpr std::string_view kMailboxTarget = "kalvexcore_team::mailbox";
}

boost::asio::awaitable<TeamResult<MailboxMessage>> Mailbox::write_with_files(
    std::string team_id, std::string to, std::string from, MailboxMessageType type, std::string content,
    std::optional<std::string> summary, std::optional<std::vector<std::string>> files) {
  kalvex::db::MailboxMessageRow row;
  if (files && !files->empty()) row.files = json_string_array(*files);
  row.id = kalvex::id::generate_id();
  row.team_id = std::move(team_id);
  row.to_agent_id = std::move(to);
  row.from_agent_id = std::move(from);
  row.type = std::string(mailbox_type_name(type));
  row.content = std::move(content);
  row.summary = std::move(summary);
  row.read = false;
  row.created_at = kalvex::timestamp::now_ms();
  auto written = co_await repo_->write_message(row);
  if (!written) co_return std::unexpected(TeamError::database(std::move(written.error())));
  if (kalvex::log::enabled(kalvex::log::Level::debug, kMailboxTarget)) {
    kalvex::log::debug(kMailboxTarget, "mailbox message written",
                       {{"team_id", row.team_id}, {"to", row.to_agent_id}, {"from", row.from_agent_id},
                        {"msg_type", row.type}});
  }
  auto message = MailboxMessage::from_row(row);
  if (!message) co_return std::unexpected(TeamError::invalid_request("mailbox type not readable: " + row.type));
  co_return std::move(*message);
}

boost::asio::awaitable<TeamResult<MailboxMessage>> Mailbox::write(std::string team_id, std::string to,
                                                                  std::string from, MailboxMessageType type,
                                                                  std::string content,
                                                                  std::optional<std::string> summary) {
  co_return co_await write_with_files(std::move(team_id), std::move(to), std::move(from), type, std::move(content),
                                      std::move(summary), std::nullopt);
}

boost::asio::awaitable<TeamResult<std::vector<MailboxMessage>>> Mailbox::peek_unread(std::string team_id,
                                                                                    std::string agent_id) {
  auto rows = co_await repo_->peek_unread(team_id, agent_id);
  if (!rows) co_return std::unexpected(TeamError::database(std::move(rows.error())));
  if (kalvex::log::enabled(kalvex::log::Level::debug, kMailboxTarget)) {
    kalvex::log::debug(kMailboxTarget, "mailbox peek_unread",
                       {{"team_id", team_id}, {"agent_id", agent_id}, {"count", rows->size()}});
  }
  std::vector<MailboxMessage> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    if (auto m = MailboxMessage::from_row(row)) out.push_back(std::move(*m));
  }
  co_return out;
}

boost::asio::awaitable<TeamResult<void>> Mailbox::mark_read_batch(std::vector<std::string> message_ids) {
  auto done = co_await repo_->mark_read_batch(std::move(message_ids));
  if (!done) co_return std::unexpected(TeamError::database(std::move(done.error())));
  co_return TeamResult<void>{};
}

}  // namespace kalvexcore_team
