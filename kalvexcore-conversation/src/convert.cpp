#include "kalvexcore-conversation/convert.hpp"

#include "kalvexcore-common/record.hpp"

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

}  // namespace kalvexcore_conversation::convert
