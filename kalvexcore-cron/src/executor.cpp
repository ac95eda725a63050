#include "kalvexcore-cron/executor.hpp"

#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-conversation/service.hpp"

namespace kalvexcore_cron {

namespace asio = boost::asio;

namespace job_rows {

asio::awaitable<CronResult<void>> insert_tips_message(kalvex::db::IConversationRepository& repo,
                                                      std::string conversation_id, std::string text,
                                                      std::string tip_type) {
  // {"content", "type"} in that order.
  std::string content = "{\"content\":";
  kalvex::record::write_string(text, content);
  content += ",\"type\":";
  kalvex::record::write_string(tip_type, content);
  content += '}';
  kalvex::db::MessageRow row;
  row.id = kalvexcore_conversation::ConversationService::mint_msg_id();
  row.conversation_id = std::move(conversation_id);
  row.type = "tips";
  row.content = std::move(content);
  row.position = "center";
  row.status = "finish";
  row.hidden = false;
  row.created_at = kalvex::timestamp::now_ms();
  auto inserted = co_await repo.insert_message(std::move(row));
  if (!inserted) co_return std::unexpected(CronError::db(std::move(inserted.error())));
  co_return CronResult<void>();
}

}  // namespace job_rows

}  // namespace kalvexcore_cron
