#include "kalvexcore-channel/plugins/telegram/types.hpp"

#include <charconv>

#include "kalvexcore-channel/plugins/lark/types.hpp"

namespace kalvex::record {
bool Codec<channel::telegram::TgReplyTo>::read(const json& v, channel::telegram::TgReplyTo& out, ReadCtx& c) {
  if (v.is_null()) {
    out.message.reset();
    return true;
  }
  auto message = std::make_shared<channel::telegram::TgMessage>();
  if (!Codec<channel::telegram::TgMessage>::read(v, *message, c)) return false;
  out.message = std::move(message);
  return true;
}
}  // namespace kalvex::record

namespace kalvex::channel::telegram {

KALVEX_RECORD_FIELDS(TgUser) {
  f.field(&R::id, "id");
  f.field(&R::is_bot, "is_bot").defaulted();
  f.field(&R::first_name, "first_name");
  f.field(&R::last_name, "last_name");
  f.field(&R::username, "username");
}
KALVEX_RECORD_FIELDS(TgChat) {
  f.field(&R::id, "id");
  f.field(&R::type, "type");
  f.field(&R::title, "title");
}
KALVEX_RECORD_FIELDS(TgPhotoSize) {
  f.field(&R::file_id, "file_id");
  f.field(&R::file_unique_id, "file_unique_id");
  f.field(&R::width, "width");
  f.field(&R::height, "height");
  f.field(&R::file_size, "file_size");
}
KALVEX_RECORD_FIELDS(TgDocument) {
  f.field(&R::file_id, "file_id");
  f.field(&R::file_name, "file_name");
  f.field(&R::mime_type, "mime_type");
  f.field(&R::file_size, "file_size");
}
KALVEX_RECORD_FIELDS(TgAudio) {
  f.field(&R::file_id, "file_id");
  f.field(&R::duration, "duration");
  f.field(&R::file_name, "file_name");
  f.field(&R::mime_type, "mime_type");
  f.field(&R::file_size, "file_size");
}
KALVEX_RECORD_FIELDS(TgVideo) {
  f.field(&R::file_id, "file_id");
  f.field(&R::duration, "duration");
  f.field(&R::file_name, "file_name");
  f.field(&R::mime_type, "mime_type");
  f.field(&R::file_size, "file_size");
}
KALVEX_RECORD_FIELDS(TgVoice) {
  f.field(&R::file_id, "file_id");
  f.field(&R::duration, "duration");
  f.field(&R::mime_type, "mime_type");
  f.field(&R::file_size, "file_size");
}
KALVEX_RECORD_FIELDS(TgSticker) {
  f.field(&R::file_id, "file_id");
  f.field(&R::emoji, "emoji");
}
KALVEX_RECORD_FIELDS(TgMessage) {
  f.field(&R::message_id, "message_id");
  f.field(&R::from, "from");
  f.field(&R::chat, "chat");
  f.field(&R::date, "date");
  f.field(&R::text, "text");
  f.field(&R::caption, "caption");
  f.field(&R::photo, "photo");
  f.field(&R::document, "document");
  f.field(&R::voice, "voice");
  f.field(&R::audio, "audio");
  f.field(&R::video, "video");
  f.field(&R::sticker, "sticker");
  f.field(&R::reply_to_message, "reply_to_message");
}
KALVEX_RECORD_FIELDS(TgCallbackQuery) {
  f.field(&R::id, "id");
  f.field(&R::from, "from");
  f.field(&R::message, "message");
  f.field(&R::data, "data");
}
KALVEX_RECORD_FIELDS(TgUpdate) {
  f.field(&R::update_id, "update_id");
  f.field(&R::message, "message");
  f.field(&R::callback_query, "callback_query");
}
KALVEX_RECORD_FIELDS(InlineKeyboardButton) {
  f.field(&R::text, "text");
  f.field(&R::callback_data, "callback_data");
  f.field(&R::url, "url");
}
KALVEX_RECORD_FIELDS(KeyboardButton) { f.field(&R::text, "text"); }
KALVEX_RECORD_FIELDS(ReplyMarkup) {
  f.field(&R::inline_keyboard, "inline_keyboard");
  f.field(&R::keyboard, "keyboard");
  f.field(&R::resize_keyboard, "resize_keyboard");
  f.field(&R::one_time_keyboard, "one_time_keyboard");
}
KALVEX_RECORD_FIELDS(SendMessageRequest) {
  f.field(&R::chat_id, "chat_id");
  f.field(&R::text, "text");
  f.field(&R::parse_mode, "parse_mode");
  f.field(&R::reply_to_message_id, "reply_to_message_id");
  f.field(&R::reply_markup, "reply_markup");
  f.field(&R::disable_notification, "disable_notification");
}
KALVEX_RECORD_FIELDS(EditMessageTextRequest) {
  f.field(&R::chat_id, "chat_id");
  f.field(&R::message_id, "message_id");
  f.field(&R::text, "text");
  f.field(&R::parse_mode, "parse_mode");
  f.field(&R::reply_markup, "reply_markup");
}
KALVEX_RECORD_FIELDS(AnswerCallbackQueryRequest) {
  f.field(&R::callback_query_id, "callback_query_id");
  f.field(&R::text, "text");
  f.field(&R::show_alert, "show_alert");
}

// The callback text is the one the Lark and DingTalk cards carry.
std::string format_callback_data(const ActionButton& button) { return lark::button_callback_data(button); }

std::optional<ParsedCallback> parse_callback_data(std::string_view data) {
  auto parsed = lark::parse_lark_callback(data);
  if (!parsed) return std::nullopt;
  return ParsedCallback{std::move(parsed->action), std::move(parsed->params),
                        action_category_from_text(parsed->category)};
}

std::optional<std::int64_t> parse_decimal_id(std::string_view text) {
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string truncate_message(std::string_view text) {
  constexpr std::size_t kLimit = 4096;
  constexpr std::size_t kCut = kLimit - 3;
  if (text.size() <= kLimit) return std::string(text);
  std::size_t end = kCut;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

UnifiedMessageContent extract_content(const TgMessage& m) {
  UnifiedMessageContent out;
  const std::string caption = m.caption.value_or("");
  auto one = [&](MessageContentType kind, UnifiedAttachment a) {
    out.content_type = kind;
    out.text = caption;
    out.attachments = std::vector<UnifiedAttachment>{std::move(a)};
    return out;
  };
  if (m.photo) {
    if (m.photo->empty()) {
      out.content_type = MessageContentType::Image;
      out.text = caption;
      return out;
    }
    const TgPhotoSize* best = &m.photo->front();
    for (const auto& p : *m.photo) {
      if (static_cast<std::int64_t>(p.width) * p.height >= static_cast<std::int64_t>(best->width) * best->height)
        best = &p;
    }
    return one(MessageContentType::Image, UnifiedAttachment{best->file_id, std::nullopt, "image/jpeg", best->file_size});
  }
  if (m.document)
    return one(MessageContentType::File,
               UnifiedAttachment{m.document->file_id, m.document->file_name, m.document->mime_type, m.document->file_size});
  if (m.voice)
    return one(MessageContentType::Voice,
               UnifiedAttachment{m.voice->file_id, std::nullopt, m.voice->mime_type, m.voice->file_size});
  if (m.audio)
    return one(MessageContentType::Audio,
               UnifiedAttachment{m.audio->file_id, m.audio->file_name, m.audio->mime_type, m.audio->file_size});
  if (m.video)
    return one(MessageContentType::Video,
               UnifiedAttachment{m.video->file_id, m.video->file_name, m.video->mime_type, m.video->file_size});
  if (m.sticker) {
    out.content_type = MessageContentType::Sticker;
    out.text = m.sticker->emoji.value_or("");
    out.attachments = std::vector<UnifiedAttachment>{UnifiedAttachment{m.sticker->file_id, std::nullopt, std::nullopt, std::nullopt}};
    return out;
  }
  out.text = m.text.value_or("");
  out.content_type = !out.text.empty() && out.text.front() == '/' ? MessageContentType::Command : MessageContentType::Text;
  return out;
}

}  // namespace kalvex::channel::telegram
