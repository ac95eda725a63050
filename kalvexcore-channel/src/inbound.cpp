#include "kalvexcore-channel/inbound.hpp"

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/timestamp.hpp"

namespace kalvex::channel {

// The stored form of a kept message (the receipt is not part of it).
KALVEX_ENUM(PluginType, "telegram", "lark", "dingtalk", "weixin", "slack", "discord");
KALVEX_ENUM(MessageContentType, "text", "image", "file", "voice", "audio", "video", "sticker", "callback", "command");
KALVEX_ENUM(ActionCategory, "platform", "system", "chat");
KALVEX_RECORD(UnifiedUser);
KALVEX_RECORD(UnifiedAttachment);
KALVEX_RECORD(UnifiedMessageContent);
KALVEX_RECORD(ActionContext);
KALVEX_RECORD(UnifiedAction);
KALVEX_RECORD(UnifiedIncomingMessage);

KALVEX_RECORD_FIELDS(UnifiedUser) {
  f.field(&R::id, "id");
  f.field(&R::display_name, "display_name");
  f.field(&R::username, "username");
}
KALVEX_RECORD_FIELDS(UnifiedAttachment) {
  f.field(&R::file_id, "file_id");
  f.field(&R::file_name, "file_name");
  f.field(&R::mime_type, "mime_type");
  f.field(&R::file_size, "file_size");
}
KALVEX_RECORD_FIELDS(UnifiedMessageContent) {
  f.field(&R::text, "text");
  f.field(&R::attachments, "attachments");
  f.field(&R::content_type, "content_type");
}
KALVEX_RECORD_FIELDS(ActionContext) {
  f.field(&R::user_id, "user_id");
  f.field(&R::chat_id, "chat_id");
  f.field(&R::message_id, "message_id");
  f.field(&R::platform, "platform");
}
KALVEX_RECORD_FIELDS(UnifiedAction) {
  f.field(&R::name, "name");
  f.field(&R::category, "category");
  f.field(&R::context, "context");
  f.field(&R::params, "params");
}
KALVEX_RECORD_FIELDS(UnifiedIncomingMessage) {
  f.field(&R::id, "id");
  f.field(&R::chat_id, "chat_id");
  f.field(&R::user, "user");
  f.field(&R::content, "content");
  f.field(&R::reply_to_id, "reply_to_id");
  f.field(&R::action, "action");
  f.field(&R::timestamp, "timestamp");
  f.field(&R::platform, "platform");
}

namespace {
constexpr std::string_view kInboundTarget = "kalvexcore_channel::inbound";
constexpr std::int64_t kForgetAfterMs = 2 * 24 * 3600 * 1000LL;
}  // namespace

boost::asio::awaitable<ChannelResult<bool>> InboundJournal::keep(UnifiedIncomingMessage& message, std::string key) {
  const std::string platform(to_string(message.platform));
  db::InboundUpdateRow row{platform, key, to_json_text(message), timestamp::now_ms(), std::nullopt};
  auto stored = co_await repository_->record_inbound_update(std::move(row));
  if (!stored) co_return std::unexpected(ChannelError(std::move(stored.error())));
  if (!*stored) {
    log::debug(kInboundTarget, "update seen before, skipping", {{"platform", platform}, {"key", key}});
    co_return false;
  }
  message.receipt = std::make_shared<const InboundReceipt>(InboundReceipt{shared_from_this(), platform, std::move(key)});
  if (++kept_ % 1000 == 0) {
    if (auto forgotten = co_await forget_old(); !forgotten)
      log::warn(kInboundTarget, "failed to forget old inbound updates", {{"error", forgotten.error().to_string()}});
  }
  co_return true;
}

boost::asio::awaitable<ChannelResult<>> InboundJournal::forget_old() {
  auto pruned = co_await repository_->prune_inbound_updates(timestamp::now_ms() - kForgetAfterMs);
  if (!pruned) co_return std::unexpected(ChannelError(std::move(pruned.error())));
  co_return ChannelResult<>{};
}

boost::asio::awaitable<void> InboundJournal::handled(const InboundReceipt& receipt) {
  auto done = co_await repository_->mark_inbound_update_handled(receipt.platform, receipt.key, timestamp::now_ms());
  // The update would be handed on once more at the next start.
  if (!done)
    log::warn(kInboundTarget, "failed to mark an inbound update handled",
              {{"platform", receipt.platform}, {"key", receipt.key}, {"error", done.error().message()}});
}

boost::asio::awaitable<ChannelResult<std::vector<UnifiedIncomingMessage>>> InboundJournal::unhandled() {
  if (auto forgotten = co_await forget_old(); !forgotten) co_return std::unexpected(std::move(forgotten.error()));
  auto rows = co_await repository_->get_unhandled_inbound_updates();
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  std::vector<UnifiedIncomingMessage> out;
  for (auto& row : *rows) {
    auto message = from_json_text<UnifiedIncomingMessage>(row.message);
    if (!message) {
      // Nothing can hand it on: it counts as handled, with a trace.
      log::warn(kInboundTarget, "unreadable kept update dropped",
                {{"platform", row.platform}, {"key", row.update_key}, {"error", message.error().to_string()}});
      co_await handled(InboundReceipt{shared_from_this(), row.platform, row.update_key});
      continue;
    }
    message->receipt =
        std::make_shared<const InboundReceipt>(InboundReceipt{shared_from_this(), row.platform, std::move(row.update_key)});
    out.push_back(std::move(*message));
  }
  co_return out;
}

}  // namespace kalvex::channel
