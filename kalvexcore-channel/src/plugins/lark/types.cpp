#include "kalvexcore-channel/plugins/lark/types.hpp"

#include "kalvexcore-common/text.hpp"

namespace kalvex::channel::lark {

KALVEX_RECORD_FIELDS(TenantAccessTokenRequest) {
  f.field(&R::app_id, "app_id");
  f.field(&R::app_secret, "app_secret");
}
KALVEX_RECORD_FIELDS(WsEndpointRequest) {
  f.field(&R::app_id, "AppID");
  f.field(&R::app_secret, "AppSecret");
}
KALVEX_RECORD_FIELDS(SendCardRequest) {
  f.field(&R::receive_id, "receive_id");
  f.field(&R::msg_type, "msg_type");
  f.field(&R::content, "content");
}
KALVEX_RECORD_FIELDS(UpdateCardRequest) { f.field(&R::content, "content"); }

KALVEX_RECORD_FIELDS(GenericResponse) {
  f.field(&R::code, "code");
  f.field(&R::msg, "msg");
}
KALVEX_RECORD_FIELDS(TenantAccessTokenResponse) {
  f.field(&R::code, "code");
  f.field(&R::msg, "msg");
  f.field(&R::tenant_access_token, "tenant_access_token");
  f.field(&R::expire, "expire");
}
KALVEX_RECORD_FIELDS(BotInfoData) {
  f.field(&R::app_name, "app_name");
  f.field(&R::open_id, "open_id").defaulted();
}
KALVEX_RECORD_FIELDS(BotInfoResponse) {
  f.field(&R::code, "code");
  f.field(&R::msg, "msg");
  f.field(&R::bot, "bot");
}
KALVEX_RECORD_FIELDS(SendMessageData) { f.field(&R::message_id, "message_id"); }
KALVEX_RECORD_FIELDS(SendMessageResponse) {
  f.field(&R::code, "code");
  f.field(&R::msg, "msg");
  f.field(&R::data, "data");
}
KALVEX_RECORD_FIELDS(WsClientConfig) {
  f.field(&R::reconnect_count, "ReconnectCount");
  f.field(&R::reconnect_interval, "ReconnectInterval");
  f.field(&R::reconnect_nonce, "ReconnectNonce");
  f.field(&R::ping_interval, "PingInterval");
}
KALVEX_RECORD_FIELDS(WsEndpointData) {
  f.field(&R::url, "URL");
  f.field(&R::client_config, "ClientConfig");
}
KALVEX_RECORD_FIELDS(WsEndpointResponse) {
  f.field(&R::code, "code");
  f.field(&R::msg, "msg");
  f.field(&R::data, "data");
}
KALVEX_RECORD_FIELDS(PongPayload) {
  f.field(&R::ping_interval, "PingInterval");
  f.field(&R::reconnect_count, "ReconnectCount");
  f.field(&R::reconnect_interval, "ReconnectInterval");
  f.field(&R::reconnect_nonce, "ReconnectNonce");
}

KALVEX_RECORD_FIELDS(SenderIdContainer) {
  f.field(&R::open_id, "open_id").optional();
  f.field(&R::user_id, "user_id").optional();
  f.field(&R::union_id, "union_id").optional();
}
KALVEX_RECORD_FIELDS(MessageSender) {
  f.field(&R::sender_id, "sender_id");
  f.field(&R::sender_type, "sender_type").defaulted();
  f.field(&R::tenant_key, "tenant_key").defaulted();
}
KALVEX_RECORD_FIELDS(MentionId) {
  f.field(&R::open_id, "open_id").defaulted();
  f.field(&R::user_id, "user_id").defaulted();
  f.field(&R::union_id, "union_id").defaulted();
}
KALVEX_RECORD_FIELDS(Mention) {
  f.field(&R::key, "key");
  f.field(&R::id, "id");
  f.field(&R::name, "name");
}
KALVEX_RECORD_FIELDS(MessageBody) {
  f.field(&R::message_id, "message_id").optional();
  f.field(&R::chat_id, "chat_id").optional();
  f.field(&R::chat_type, "chat_type").optional();
  f.field(&R::message_type, "message_type").optional();
  f.field(&R::content, "content").optional();
  f.field(&R::parent_id, "parent_id");
  f.field(&R::root_id, "root_id");
  f.field(&R::create_time, "create_time");
  f.field(&R::mentions, "mentions");
}
KALVEX_RECORD_FIELDS(MessageEvent) {
  f.field(&R::sender, "sender");
  f.field(&R::message, "message");
}
KALVEX_RECORD_FIELDS(BotMenuOperator) { f.field(&R::operator_id, "operator_id"); }
KALVEX_RECORD_FIELDS(BotMenuEvent) {
  f.field(&R::operator_, "operator");
  f.field(&R::event_key, "event_key");
  f.field(&R::timestamp, "timestamp");
}
KALVEX_RECORD_FIELDS(CardOperator) {
  f.field(&R::open_id, "open_id");
  f.field(&R::user_id, "user_id");
}
KALVEX_RECORD_FIELDS(CardAction) {
  f.field(&R::tag, "tag");
  f.field(&R::value, "value");
}
KALVEX_RECORD_FIELDS(CardActionEvent) {
  f.field(&R::operator_, "operator");
  f.field(&R::action, "action");
  f.field(&R::token, "token");
  f.field(&R::open_message_id, "open_message_id");
  f.field(&R::open_chat_id, "open_chat_id");
}

KALVEX_RECORD_FIELDS(TextContent) { f.field(&R::text, "text"); }
KALVEX_RECORD_FIELDS(ImageContent) { f.field(&R::image_key, "image_key"); }
KALVEX_RECORD_FIELDS(AudioContent) { f.field(&R::file_key, "file_key"); }
KALVEX_RECORD_FIELDS(FileContent) {
  f.field(&R::file_key, "file_key");
  f.field(&R::file_name, "file_name");
}

std::optional<LarkCallback> parse_lark_callback(std::string_view data) {
  const auto first = data.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  LarkCallback out;
  out.category = std::string(data.substr(0, first));
  if (out.category != "chat" && out.category != "system" && out.category != "platform") return std::nullopt;
  std::string_view rest = data.substr(first + 1);
  const auto second = rest.find(':');
  out.action = std::string(rest.substr(0, second));
  if (second == std::string_view::npos) return out;
  std::string_view params = rest.substr(second + 1);
  ParamMap map;
  while (!params.empty()) {
    const auto comma = params.find(',');
    const std::string_view piece = params.substr(0, comma);
    if (const auto eq = piece.find('='); eq != std::string_view::npos)
      map.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    if (comma == std::string_view::npos) break;
    params.remove_prefix(comma + 1);
  }
  if (!map.empty()) out.params = std::move(map);
  return out;
}

std::string button_callback_data(const ActionButton& button) {
  std::string category;
  if (button.action == "system.confirm") {
    category = "chat";
  } else {
    const std::string_view prefix = std::string_view(button.action).substr(0, button.action.find('.'));
    category = prefix == "chat" || prefix == "action" ? "chat" : prefix == "pairing" ? "platform" : "system";
  }
  std::string out = category + ":" + button.action;
  if (button.params && !button.params->empty()) {
    out += ':';
    bool first = true;
    for (const auto& [key, value] : *button.params) {
      if (!first) out += ',';
      first = false;
      out += key;
      out += '=';
      out += value;
    }
  }
  return out;
}

std::string build_interactive_card(std::string_view text, const std::optional<ButtonRows>& buttons) {
  json elements = json::array();
  elements.push_back(json{{"content", std::string(text)}, {"tag", "markdown"}});
  json actions = json::array();
  if (buttons) {
    for (const auto& row : *buttons) {
      for (const auto& button : row) {
        actions.push_back(json{{"tag", "button"},
                               {"text", json{{"content", button.label}, {"tag", "plain_text"}}},
                               {"type", "primary"},
                               {"value", json{{"action", button_callback_data(button)}}}});
      }
    }
  }
  if (!actions.empty()) elements.push_back(json{{"actions", std::move(actions)}, {"tag", "action"}});
  return dump_json(json{{"elements", std::move(elements)}});
}

namespace {
template <class T>
std::optional<T> read_content(std::string_view content) {
  auto r = read_lark<T>(content);
  if (!r) return std::nullopt;
  return std::move(*r);
}

void remove_all(std::string& text, const std::string& key) {
  if (key.empty()) return;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) text.erase(at, key.size());
}
}  // namespace

UnifiedMessageContent extract_message_content(std::string_view message_type, std::string_view content,
                                              const std::optional<std::vector<Mention>>& mentions) {
  UnifiedMessageContent out;
  if (message_type == "text") {
    auto text_content = read_content<TextContent>(content);
    std::string text = text_content ? std::move(text_content->text) : std::string();
    if (mentions) {
      for (const auto& mention : *mentions) {
        remove_all(text, mention.key);
        text = std::string(text::trim(text));
      }
    }
    out.content_type = !text.empty() && text.front() == '/' ? MessageContentType::Command : MessageContentType::Text;
    out.text = std::move(text);
    return out;
  }
  UnifiedAttachment attachment;
  if (message_type == "image") {
    auto image = read_content<ImageContent>(content);
    attachment.file_id = image ? image->image_key : std::string();
    attachment.mime_type = "image/jpeg";
    out.content_type = MessageContentType::Image;
  } else if (message_type == "audio") {
    auto audio = read_content<AudioContent>(content);
    attachment.file_id = audio ? audio->file_key : std::string();
    attachment.mime_type = "audio/opus";
    out.content_type = MessageContentType::Audio;
  } else if (message_type == "file") {
    auto file = read_content<FileContent>(content);
    attachment.file_id = file ? file->file_key : std::string();
    if (file) attachment.file_name = file->file_name;
    out.content_type = MessageContentType::File;
  } else {
    out.text = "[Unsupported message type: " + std::string(message_type) + "]";
    return out;
  }
  out.attachments = std::vector<UnifiedAttachment>{std::move(attachment)};
  return out;
}

}  // namespace kalvex::channel::lark
