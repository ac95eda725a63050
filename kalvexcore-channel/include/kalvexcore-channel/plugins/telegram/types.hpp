#pragma once
// The Telegram Bot API records the plugin reads (updates, messages, users,
// media) and writes (sends, edits, callback answers), the reply envelope, and
// the callback text of inline buttons.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-channel/types.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::channel::telegram {

struct TgUser {
  std::int64_t id = 0;
  bool is_bot = false;
  std::string first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> username;
};
KALVEX_RECORD(TgUser);

struct TgChat {
  std::int64_t id = 0;
  std::string type;
  std::optional<std::string> title;
};
KALVEX_RECORD(TgChat);

struct TgPhotoSize {
  std::string file_id;
  std::string file_unique_id;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::optional<std::uint64_t> file_size;
};
KALVEX_RECORD(TgPhotoSize);

struct TgDocument {
  std::string file_id;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> file_size;
};
KALVEX_RECORD(TgDocument);

struct TgAudio {
  std::string file_id;
  std::int32_t duration = 0;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> file_size;
};
KALVEX_RECORD(TgAudio);

struct TgVideo : TgAudio {};
KALVEX_RECORD(TgVideo);

struct TgVoice {
  std::string file_id;
  std::int32_t duration = 0;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> file_size;
};
KALVEX_RECORD(TgVoice);

struct TgSticker {
  std::string file_id;
  std::optional<std::string> emoji;
};
KALVEX_RECORD(TgSticker);

struct TgMessage;
// The message a message answers, held apart (a message contains its own kind).
struct TgReplyTo {
  std::shared_ptr<TgMessage> message;
};

struct TgMessage {
  std::int64_t message_id = 0;
  std::optional<TgUser> from;
  TgChat chat;
  std::int64_t date = 0;
  std::optional<std::string> text;
  std::optional<std::string> caption;
  std::optional<std::vector<TgPhotoSize>> photo;
  std::optional<TgDocument> document;
  std::optional<TgVoice> voice;
  std::optional<TgAudio> audio;
  std::optional<TgVideo> video;
  std::optional<TgSticker> sticker;
  TgReplyTo reply_to_message;
};
KALVEX_RECORD(TgMessage);

struct TgCallbackQuery {
  std::string id;
  TgUser from;
  std::optional<TgMessage> message;
  std::optional<std::string> data;
};
KALVEX_RECORD(TgCallbackQuery);

struct TgUpdate {
  std::int64_t update_id = 0;
  std::optional<TgMessage> message;
  std::optional<TgCallbackQuery> callback_query;
};
KALVEX_RECORD(TgUpdate);

// What a refusal may add: the seconds a flood-controlled bot must wait.
struct TgResponseParameters {
  std::optional<std::int64_t> retry_after;
};
KALVEX_RECORD(TgResponseParameters);

// The envelope of every reply.
template <class T>
struct TgResponse {
  bool ok = false;
  std::optional<T> result;
  std::optional<std::string> description;
  std::optional<TgResponseParameters> parameters;
};
template <class T>
const record::RecordInfo& kalvex_record_info(record::Tag<TgResponse<T>>) {
  return record::describe_once<TgResponse<T>>("TgResponse", [](record::Builder<TgResponse<T>>& f) {
    f.field(&TgResponse<T>::ok, "ok");
    f.field(&TgResponse<T>::result, "result");
    f.field(&TgResponse<T>::description, "description");
    f.field(&TgResponse<T>::parameters, "parameters");
  });
}

// ---- requests

struct InlineKeyboardButton {
  std::string text;
  std::optional<std::string> callback_data;
  std::optional<std::string> url;
};
KALVEX_RECORD(InlineKeyboardButton);

struct KeyboardButton {
  std::string text;
};
KALVEX_RECORD(KeyboardButton);

// Either form, told apart by its keys.
struct ReplyMarkup {
  std::optional<std::vector<std::vector<InlineKeyboardButton>>> inline_keyboard;
  std::optional<std::vector<std::vector<KeyboardButton>>> keyboard;
  std::optional<bool> resize_keyboard;
  std::optional<bool> one_time_keyboard;
};
KALVEX_RECORD(ReplyMarkup);

struct SendMessageRequest {
  std::int64_t chat_id = 0;
  std::string text;
  std::optional<std::string> parse_mode;
  std::optional<std::int64_t> reply_to_message_id;
  std::optional<ReplyMarkup> reply_markup;
  std::optional<bool> disable_notification;
};
KALVEX_RECORD(SendMessageRequest);

struct EditMessageTextRequest {
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;
  std::string text;
  std::optional<std::string> parse_mode;
  std::optional<ReplyMarkup> reply_markup;
};
KALVEX_RECORD(EditMessageTextRequest);

struct AnswerCallbackQueryRequest {
  std::string callback_query_id;
  std::optional<std::string> text;
  std::optional<bool> show_alert;
};
KALVEX_RECORD(AnswerCallbackQueryRequest);

// ---- reading replies

// Replies are read in one pass over their bytes: undeclared keys skipped at
// any depth, 127 levels for what is read, and the place where reading stopped
// at the end of a failure's text.
inline constexpr TextReadOptions kTelegramRead{.max_depth = 127, .limit_skipped = false, .position_in_message = true};

// One reply body: one JSON value and white space; a declared key given twice
// fails the whole reply, an undeclared one never does.
template <class T>
std::expected<T, JsonReadError> read_reply(std::string_view body) {
  return from_json_text<T>(body, kTelegramRead);
}

// ---- getUpdates, update by update

// One member of a getUpdates result: the update, or why it cannot be read
// (with its "update_id" when even that much was readable), so that one bad
// update is skipped instead of failing the reply that holds it.
struct PolledUpdate {
  std::optional<std::int64_t> update_id;
  std::expected<TgUpdate, std::string> update;
};

// Reads a getUpdates reply as it arrives: the envelope by the rules of
// `read_reply` and each member of "result" on its own, with the depth it has
// inside the reply. At most `limit` bytes are held: a member larger than that
// is reported unreadable (its id is still found), and members that would
// pass the limit together with those before them are left for the next
// poll, which asks for them again as no later offset confirmed them.
class UpdatesReader {
 public:
  explicit UpdatesReader(std::size_t limit) : limit_(limit) {}
  void feed(std::string_view bytes);
  // The envelope's failure text (what `read_reply` gives), or "ok" false
  // with its description, or the updates.
  struct Reply {
    bool ok = false;
    std::optional<std::string> description;
    std::vector<PolledUpdate> updates;
  };
  std::expected<Reply, std::string> finish();

 private:
  struct Member {
    std::string text;
    std::optional<std::int64_t> id;
    bool oversize = false;
  };
  void step(char c);
  void emit(char c);
  void begin_member(char first);
  void end_member();
  void finish_id();
  bool at_key_level() const { return depth_ == 1 || (result_open_ && member_object_ && depth_ == 3); }

  std::size_t limit_;
  std::string envelope_;
  bool envelope_full_ = false;
  std::vector<Member> members_;
  std::size_t held_ = 0;
  bool deferred_ = false;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool expect_key_ = false;
  bool in_key_ = false;
  std::string key_;
  bool result_next_ = false;  // the value of a top-level "result" comes next
  bool result_open_ = false;
  bool in_member_ = false;
  bool member_object_ = false;
  bool member_scalar_ = false;
  Member member_;
  bool id_next_ = false;  // the value of the member's "update_id" comes next
  bool in_id_ = false;
  std::string id_text_;
};
// A whole reply through the reader above.
std::expected<UpdatesReader::Reply, std::string> read_updates(std::string_view body, std::size_t limit);

// ---- values

struct ParsedCallback {
  std::string action;
  std::optional<ParamMap> params;
  ActionCategory category = ActionCategory::System;
  friend bool operator==(const ParsedCallback&, const ParsedCallback&) = default;
};
std::string format_callback_data(const ActionButton& button);
std::optional<ParsedCallback> parse_callback_data(std::string_view data);
// A signed 64-bit decimal: one optional sign, digits, no overflow.
std::optional<std::int64_t> parse_decimal_id(std::string_view text);
// At most 4096 UTF-8 bytes: a longer text is cut at a character boundary to
// at most 4093 and followed by "...".
std::string truncate_message(std::string_view text);
UnifiedMessageContent extract_content(const TgMessage& message);

}  // namespace kalvex::channel::telegram

namespace kalvex::record {
template <>
struct Codec<channel::telegram::TgReplyTo> {
  static constexpr ReadMode default_mode = ReadMode::Optional;
  static bool read(const json& v, channel::telegram::TgReplyTo& out, ReadCtx& c);
  static bool absent(const channel::telegram::TgReplyTo& v) { return !v.message; }
};
// Read as the text goes, like an optional message.
template <>
struct StreamOf<channel::telegram::TgReplyTo> {
  static void reset(void* p) { static_cast<channel::telegram::TgReplyTo*>(p)->message.reset(); }
  static void* emplace(void* p) {
    auto& slot = static_cast<channel::telegram::TgReplyTo*>(p)->message;
    slot = std::make_shared<channel::telegram::TgMessage>();
    return slot.get();
  }
  static constexpr StreamOps shape{StreamOps::Shape::Nullable, nullptr, &OpsFor<channel::telegram::TgMessage>::ops,
                                   &reset, &emplace};
  static constexpr const StreamOps* ops = &shape;
};
}  // namespace kalvex::record
