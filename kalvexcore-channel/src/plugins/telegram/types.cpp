#include "kalvexcore-channel/plugins/telegram/types.hpp"

#include "../../utf8_prefix.hpp"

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

KALVEX_RECORD_FIELDS(TgResponseParameters) { f.field(&R::retry_after, "retry_after"); }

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

namespace {
bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }
// A member sits two levels deep in its reply (the envelope, the list), and
// keeps the levels it had there.
constexpr TextReadOptions kTelegramMemberRead{
    .max_depth = kTelegramRead.max_depth - 2, .limit_skipped = false, .position_in_message = true};
}  // namespace

void UpdatesReader::feed(std::string_view bytes) {
  for (char c : bytes) step(c);
}

void UpdatesReader::emit(char c) {
  if (in_member_) {
    if (member_.oversize || deferred_) return;
    if (held_ + member_.text.size() >= limit_) {
      // Those before it are handled now; this one and the rest come again.
      if (held_ > 0) {
        deferred_ = true;
        member_.text = std::string();
        return;
      }
      member_.oversize = true;
      member_.text = std::string();
      return;
    }
    member_.text.push_back(c);
    return;
  }
  if (result_open_ && depth_ >= 2) return;  // between the members
  if (envelope_.size() >= limit_) {
    envelope_full_ = true;
    return;
  }
  envelope_.push_back(c);
}

void UpdatesReader::begin_member(char first) {
  in_member_ = true;
  member_object_ = first == '{';
  member_scalar_ = first != '{' && first != '[';
  member_ = Member{};
}

void UpdatesReader::finish_id() {
  in_id_ = false;
  std::int64_t id = 0;
  const char* end = id_text_.data() + id_text_.size();
  auto [at, ec] = std::from_chars(id_text_.data(), end, id);
  if (ec == std::errc() && at == end && !member_.id) member_.id = id;
}

void UpdatesReader::end_member() {
  if (in_id_) finish_id();
  in_member_ = false;
  id_next_ = false;
  if (!deferred_) {
    held_ += member_.text.size();
    members_.push_back(std::move(member_));
  }
  member_ = Member{};
}

void UpdatesReader::step(char c) {
  if (in_string_) {
    emit(c);
    if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = true;
    } else if (c == '"') {
      in_string_ = false;
      in_key_ = false;
      if (in_member_ && member_scalar_ && depth_ == 2) end_member();
      return;
    }
    if (in_key_ && key_.size() < 16) key_.push_back(c);
    return;
  }
  if (in_id_ && !number_char(c)) finish_id();
  if (result_open_ && depth_ == 2 && !in_member_ && !json_blank(c) && c != ',' && c != ']') begin_member(c);
  if (in_member_ && member_scalar_ && depth_ == 2 && (json_blank(c) || c == ',' || c == ']')) end_member();
  switch (c) {
    case '"':
      emit(c);
      in_string_ = true;
      if (expect_key_ && at_key_level()) {
        in_key_ = true;
        expect_key_ = false;
        key_.clear();
      } else {
        result_next_ = false;
        id_next_ = false;
      }
      return;
    case '{':
    case '[': {
      const bool opens_result = result_next_ && depth_ == 1 && c == '[';
      result_next_ = false;
      id_next_ = false;
      emit(c);
      ++depth_;
      if (opens_result) {
        result_open_ = true;
        return;
      }
      if (c == '{' && at_key_level()) expect_key_ = true;
      return;
    }
    case '}':
    case ']':
      if (depth_ > 0) --depth_;
      if (result_open_ && depth_ == 1) result_open_ = false;
      emit(c);
      if (in_member_ && !member_scalar_ && depth_ == 2) end_member();
      return;
    case ':':
      emit(c);
      if (depth_ == 1) {
        result_next_ = key_ == "result";
      } else if (result_open_ && member_object_ && depth_ == 3) {
        id_next_ = key_ == "update_id";
      }
      key_.clear();
      return;
    case ',':
      emit(c);
      if (at_key_level()) expect_key_ = true;
      return;
    default:
      emit(c);
      if (json_blank(c)) return;
      result_next_ = false;
      if (id_next_) {
        id_next_ = false;
        in_id_ = true;
        id_text_.clear();
      }
      if (in_id_ && id_text_.size() < 32) id_text_.push_back(c);
      return;
  }
}

std::expected<UpdatesReader::Reply, std::string> UpdatesReader::finish() {
  if (in_member_) end_member();
  if (envelope_full_) return std::unexpected("reply larger than " + std::to_string(limit_) + " bytes besides its updates");
  auto envelope = read_reply<TgResponse<std::vector<TgUpdate>>>(envelope_);
  if (!envelope) return std::unexpected(envelope.error().to_string());
  Reply out;
  out.ok = envelope->ok;
  out.description = std::move(envelope->description);
  // A "result" that was not a list is refused by the envelope's reader; a
  // list is always split off, so nothing of it is left there.
  for (auto& m : members_) {
    if (m.oversize) {
      out.updates.push_back({m.id, std::unexpected("update larger than " + std::to_string(limit_) + " bytes")});
      continue;
    }
    auto update = from_json_text<TgUpdate>(m.text, kTelegramMemberRead);
    if (!update) {
      out.updates.push_back({m.id, std::unexpected(update.error().to_string())});
      continue;
    }
    const std::int64_t id = update->update_id;
    out.updates.push_back({id, std::move(*update)});
  }
  members_.clear();
  return out;
}

std::expected<UpdatesReader::Reply, std::string> read_updates(std::string_view body, std::size_t limit) {
  UpdatesReader reader(limit);
  reader.feed(body);
  return reader.finish();
}

std::string truncate_message(std::string_view text) {
  constexpr std::size_t kLimit = 4096;
  if (text.size() <= kLimit) return std::string(text);
  return utf8_prefix(text, kLimit - 3) + "...";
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
