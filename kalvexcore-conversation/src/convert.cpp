#include "kalvexcore-conversation/convert.hpp"

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_conversation::convert {

using kalvex::json;

namespace {

template <class E>
std::expected<E, ConversationError> stored_enum(const std::string& text) {
  if (auto value = kalvex::enum_from_text<E>(text)) return *value;
  // The reader's own message names the text and the accepted ones.
  auto read = kalvex::from_json<E>(json(text));
  const std::string reason = read ? std::string("unknown variant") : read.error().message;
  return std::unexpected(ConversationError::internal("Invalid enum value '" + text + "': " + reason));
}

// Whether `path` lies under `base`, compared component by component.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

const json* member(const json& object, std::string_view snake, std::string_view camel) {
  if (auto it = object.find(snake); it != object.end()) return &*it;
  if (auto it = object.find(camel); it != object.end()) return &*it;
  return nullptr;
}

std::expected<kalvex::ProviderWithModel, ConversationError> stored_model(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(ConversationError::internal(std::string("Invalid model JSON: ") + e.what()));
  }
  kalvex::ProviderWithModel out;
  auto use_model = [&]() -> std::optional<std::string> {
    const json* m = doc.is_object() ? member(doc, "use_model", "useModel") : nullptr;
    if (m != nullptr && m->is_string()) return m->get<std::string>();
    return std::nullopt;
  };
  const json* provider = doc.is_object() ? member(doc, "provider_id", "providerId") : nullptr;
  if (provider != nullptr && provider->is_string()) {
    out.provider_id = provider->get<std::string>();
    auto m = doc.find("model");
    out.model = (m != doc.end() && m->is_string()) ? m->get<std::string>() : std::string();
    out.use_model = use_model();
    return out;
  }
  auto id = doc.is_object() ? doc.find("id") : doc.end();
  if (!doc.is_object() || id == doc.end() || !id->is_string()) {
    return std::unexpected(
        ConversationError::internal("Model JSON missing both 'provider_id'/'providerId' and 'id': " + text));
  }
  out.provider_id = id->get<std::string>();
  out.use_model = use_model();
  out.model = out.use_model.value_or("");
  return out;
}

}  // namespace

std::expected<kalvex::api::ConversationResponse, ConversationError> row_to_response_with_extra(
    const kalvex::db::ConversationRow& row, json extra, const std::filesystem::path& work_dir) {
  if (extra.is_object()) {
    bool temporary = false;
    if (auto ws = extra.find("workspace"); ws != extra.end() && ws->is_string() && !ws->get_ref<const std::string&>().empty()) {
      temporary = lies_under(std::filesystem::path(ws->get<std::string>()), work_dir);
    }
    extra.erase("preset_context");
    extra.erase("preset_rules");
    extra["is_temporary_workspace"] = temporary;
  }
  kalvex::api::ConversationResponse out;
  auto type = stored_enum<kalvex::AgentType>(row.type);
  if (!type) return std::unexpected(std::move(type.error()));
  out.type = *type;
  if (!row.status || row.status->empty()) {
    out.status = kalvex::ConversationStatus::Finished;
  } else {
    auto status = stored_enum<kalvex::ConversationStatus>(*row.status);
    if (!status) return std::unexpected(std::move(status.error()));
    out.status = *status;
  }
  if (row.source) {
    auto source = stored_enum<kalvex::ConversationSource>(*row.source);
    if (!source) return std::unexpected(std::move(source.error()));
    out.source = *source;
  }
  if (row.model) {
    auto model = stored_model(*row.model);
    if (!model) return std::unexpected(std::move(model.error()));
    out.model = std::move(*model);
  }
  out.id = row.id;
  out.name = row.name;
  out.pinned = row.pinned;
  out.pinned_at = row.pinned_at;
  out.channel_chat_id = row.channel_chat_id;
  out.created_at = row.created_at;
  out.modified_at = row.updated_at;
  out.extra = std::move(extra);
  return out;
}

std::expected<kalvex::api::ConversationResponse, ConversationError> row_to_response(
    const kalvex::db::ConversationRow& row, const std::filesystem::path& work_dir) {
  json extra;
  try {
    extra = json::parse(row.extra);
  } catch (const json::exception& e) {
    return std::unexpected(ConversationError::internal(std::string("Invalid extra JSON: ") + e.what()));
  }
  return row_to_response_with_extra(row, std::move(extra), work_dir);
}

namespace {

std::expected<json, ConversationError> parse_stored(const std::string& text, std::string_view what) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(ConversationError::internal(std::string(what) + e.what()));
  }
}

// Byte length of the first `chars` code points of UTF-8 text, or npos when
// the text has no more than that many.
std::size_t utf8_prefix_bytes(const std::string& text, std::size_t chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == chars) return i;
    ++count;
  }
  return std::string::npos;
}

void collect_strings(const json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    std::string t(kalvex::text::trim(value.get_ref<const std::string&>()));
    if (!t.empty()) out.push_back(std::move(t));
  } else if (value.is_array() || value.is_object()) {
    for (const auto& item : value) collect_strings(item, out);
  }
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::expected<kalvex::AgentType, ConversationError> string_to_agent_type(const std::string& text) {
  return stored_enum<kalvex::AgentType>(text);
}

void truncate_large_strings(json& value, bool& truncated) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    const std::size_t cut = utf8_prefix_bytes(text, kCompactPreviewChars);
    if (cut != std::string::npos) {
      text.resize(cut);
      text += "\n...[truncated]";
      truncated = true;
    }
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) truncate_large_strings(item, truncated);
  }
}

std::string extract_preview_text(std::string_view content) {
  try {
    const json doc = json::parse(content);
    std::vector<std::string> parts;
    collect_strings(doc, parts);
    std::string joined;
    for (const auto& part : parts) {
      if (!joined.empty()) joined.push_back(' ');
      joined += part;
    }
    std::string preview = collapse_whitespace(joined);
    if (!preview.empty()) return preview;
  } catch (const json::exception&) {
  }
  return collapse_whitespace(content);
}

namespace {

// Every field of a stored message but its content.
template <class Out>
std::expected<Out, ConversationError> message_without_content(kalvex::db::MessageRow& row) {
  Out out;
  auto type = stored_enum<kalvex::MessageType>(row.type);
  if (!type) return std::unexpected(std::move(type.error()));
  out.type = *type;
  if (row.position) {
    auto position = stored_enum<kalvex::MessagePosition>(*row.position);
    if (!position) return std::unexpected(std::move(position.error()));
    out.position = *position;
  }
  if (row.status) {
    auto status = stored_enum<kalvex::MessageStatus>(*row.status);
    if (!status) return std::unexpected(std::move(status.error()));
    out.status = *status;
  }
  out.id = std::move(row.id);
  out.conversation_id = std::move(row.conversation_id);
  out.msg_id = std::move(row.msg_id);
  out.hidden = row.hidden;
  out.created_at = row.created_at;
  return out;
}

constexpr std::string_view kBadMessageContent = "Invalid message content JSON: ";

// Whether a mapped content carries {"_compact": {"truncated": true}}.
bool marked_compact(const json& content) {
  if (!content.is_object()) return false;
  auto mark = content.find("_compact");
  if (mark == content.end() || !mark->is_object()) return false;
  auto flag = mark->find("truncated");
  return flag != mark->end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

std::expected<kalvex::api::MessageResponse, ConversationError> row_to_message_response(kalvex::db::MessageRow row) {
  auto out = message_without_content<kalvex::api::MessageResponse>(row);
  if (!out) return out;
  auto content = parse_stored(row.content, kBadMessageContent);
  if (!content) return std::unexpected(std::move(content.error()));
  out->content = std::move(*content);
  return out;
}

std::expected<kalvex::api::MessagePageItem, ConversationError> row_to_page_item(kalvex::db::MessageRow&& row,
                                                                              bool compact, bool& marked) {
  marked = false;
  const std::size_t original = row.content.size();
  auto out = message_without_content<kalvex::api::MessagePageItem>(row);
  if (!out) return out;
  const bool tool = out->type == kalvex::MessageType::ToolCall || out->type == kalvex::MessageType::ToolGroup ||
                    out->type == kalvex::MessageType::AcpToolCall;
  const bool cut = compact && tool && original > kCompactContentThreshold;
  if (!cut && kalvex::is_written_json(row.content)) {
    // Parsing and writing it again would give the very same text.
    if (compact && row.content.find("\"_compact\"") != std::string::npos) {
      marked = marked_compact(json::parse(row.content));
    }
    out->content.text = std::move(row.content);
    return out;
  }
  auto content = parse_stored(row.content, kBadMessageContent);
  if (!content) return std::unexpected(std::move(content.error()));
  if (cut) {
    bool truncated = false;
    truncate_large_strings(*content, truncated);
    if (truncated && content->is_object()) {
      json mark = json::object();
      mark["original_size"] = original;
      mark["preview_chars"] = kCompactPreviewChars;
      mark["truncated"] = true;
      (*content)["_compact"] = std::move(mark);
    }
  }
  if (compact) marked = marked_compact(*content);
  out->content = kalvex::JsonText::of(*content);
  return out;
}

std::expected<kalvex::api::ConversationArtifactResponse, ConversationError> row_to_artifact_response(
    kalvex::db::ConversationArtifactRow row) {
  kalvex::api::ConversationArtifactResponse out;
  auto kind = stored_enum<kalvex::api::ConversationArtifactKind>(row.kind);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto status = stored_enum<kalvex::api::ConversationArtifactStatus>(row.status);
  if (!status) return std::unexpected(std::move(status.error()));
  auto payload = parse_stored(row.payload, "Invalid artifact payload JSON: ");
  if (!payload) return std::unexpected(std::move(payload.error()));
  out.id = std::move(row.id);
  out.conversation_id = std::move(row.conversation_id);
  out.cron_job_id = std::move(row.cron_job_id);
  out.kind = *kind;
  out.status = *status;
  out.payload = std::move(*payload);
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  return out;
}

std::expected<kalvex::api::MessageSearchItem, ConversationError> search_row_to_item(
    kalvex::db::MessageSearchRow row, const std::filesystem::path& work_dir) {
  kalvex::db::ConversationRow conversation;
  conversation.id = std::move(row.conversation_id);
  conversation.name = std::move(row.conversation_name);
  conversation.type = std::move(row.conversation_type);
  conversation.extra = std::move(row.conversation_extra);
  conversation.model = std::move(row.conversation_model);
  conversation.status = std::move(row.conversation_status);
  conversation.source = std::move(row.conversation_source);
  conversation.channel_chat_id = std::move(row.conversation_channel_chat_id);
  conversation.pinned = row.conversation_pinned;
  conversation.pinned_at = row.conversation_pinned_at;
  conversation.created_at = row.conversation_created_at;
  conversation.updated_at = row.conversation_updated_at;
  auto mapped = row_to_response(conversation, work_dir);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  kalvex::api::MessageSearchItem out;
  out.preview_text = extract_preview_text(row.content);
  out.message_id = std::move(row.message_id);
  out.message_type = std::move(row.type);
  out.message_created_at = row.created_at;
  out.conversation = std::move(*mapped);
  return out;
}

}  // namespace kalvexcore_conversation::convert

namespace kalvexcore_conversation {

bool backfill_cron_job_id_alias(json& extra) {
  if (!extra.is_object() || extra.empty()) return false;
  std::string job_id;
  if (auto it = extra.find("cron_job_id"); it != extra.end() && it->is_string()) {
    job_id = it->get<std::string>();
  } else if (auto camel = extra.find("cronJobId"); camel != extra.end() && camel->is_string()) {
    job_id = camel->get<std::string>();
  } else {
    return false;
  }
  bool changed = false;
  for (const char* key : {"cron_job_id", "cronJobId"}) {
    auto it = extra.find(key);
    if (it == extra.end() || !it->is_string() || it->get_ref<const std::string&>() != job_id) {
      extra[key] = job_id;
      changed = true;
    }
  }
  return changed;
}

std::expected<kalvex::api::ConversationArtifactResponse, ConversationError> legacy_cron_trigger_to_artifact(
    const kalvex::db::MessageRow& message) {
  json payload;
  try {
    payload = json::parse(message.content);
  } catch (const json::exception& e) {
    return std::unexpected(
        ConversationError::internal(std::string("Invalid legacy cron trigger payload JSON: ") + e.what()));
  }
  kalvex::api::ConversationArtifactResponse out;
  if (payload.is_object()) {
    auto it = payload.find("cron_job_id");
    if (it == payload.end()) it = payload.find("cronJobId");
    if (it != payload.end() && it->is_string()) out.cron_job_id = it->get<std::string>();
  }
  out.id = "legacy-cron-trigger:" + message.id;
  out.conversation_id = message.conversation_id;
  out.kind = kalvex::api::ConversationArtifactKind::CronTrigger;
  out.status = kalvex::api::ConversationArtifactStatus::Active;
  out.payload = std::move(payload);
  out.created_at = message.created_at;
  out.updated_at = message.created_at;
  return out;
}

}  // namespace kalvexcore_conversation
