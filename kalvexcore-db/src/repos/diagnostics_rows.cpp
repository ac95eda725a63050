#include "repos/diagnostics_rows.hpp"

#include "kalvexcore-common/text.hpp"
#include "kalvexcore-db/repos/diagnostics_sanitizer.hpp"
#include "kalvexcore-db/repos/feedback_diagnostics_redaction.hpp"

namespace kalvex::db::diagnostics_rows {
namespace {

using K = Field::Kind;
namespace sd = sqlite_diagnostics;

template <class T>
json value_or_null(std::optional<T>&& v) {
  if (!v) return nullptr;
  return json(std::move(*v));
}

// The stored content of a failure message, parsed once: the value and its
// failure summary.
struct FailureContent {
  json content;
  json summary;
};
FailureContent read_failure_content(DiagReader& r) {
  FailureContent out;
  out.content = sd::json_value_or_string(r.text("content"));
  auto summary = sd::message_failure_summary(out.content);
  out.summary = summary ? std::move(*summary) : json(nullptr);
  return out;
}

// The columns several forms share, in their reading order.
constexpr Field kMessageHead[] = {{"id", K::Text},        {"msg_id", K::OptText},      {"type", K::Text},
                                  {"status", K::OptText}, {"position", K::OptText},    {"hidden", K::Flag},
                                  {"created_at", K::I64}, {"content_bytes", K::OptI64}};
constexpr Field kFailureFields[] = {{"code", K::OptText}, {"ownership", K::OptText}, {"retryable", K::OptFlag}};
constexpr Field kResolutionFields[] = {
    {"resolution_kind", K::OptText}, {"resolution_target_id", K::OptText}, {"feedback_recommended", K::OptFlag}};
constexpr Field kSampleCounts[] = {{"text_length", K::OptI64},
                                   {"attachment_count", K::CountOr0},
                                   {"image_count", K::CountOr0},
                                   {"tool_call_count", K::CountOr0}};
constexpr Field kAgentHead[] = {
    {"id", K::Text},           {"name", K::Text},       {"backend", K::OptText}, {"agent_type", K::Text},
    {"agent_source", K::Text}, {"enabled", K::Flag},    {"sort_order", K::I64},  {"command_bytes", K::OptI64},
    {"args_bytes", K::OptI64}, {"env_bytes", K::OptI64}};
constexpr Field kAgentChecks[] = {{"last_check_status", K::OptText},     {"last_check_kind", K::OptText},
                                  {"last_check_error_code", K::OptText}, {"last_check_latency_ms", K::OptI64},
                                  {"last_check_at", K::OptI64},          {"last_success_at", K::OptI64},
                                  {"last_failure_at", K::OptI64}};

// A form that is nothing but its fields.
RowJson fields_row(const Row& row, std::initializer_list<Field> fields) {
  DiagReader r(row);
  json out = json::object();
  read_fields(r, out, fields);
  return r.finish(std::move(out));
}

// A failure row carrying its stored content: `head`, the content, the
// failure columns, `tail`, then the failure summary.
RowJson content_row(const Row& row, std::span<const Field> head, bool with_resolution) {
  DiagReader r(row);
  auto failure = read_failure_content(r);
  json out = json::object();
  read_fields(r, out, head);
  out["content"] = std::move(failure.content);
  read_fields(r, out, kFailureFields);
  if (with_resolution) read_fields(r, out, kResolutionFields);
  out["failure_summary"] = std::move(failure.summary);
  return r.finish(std::move(out));
}
}  // namespace

std::string DiagReader::text(std::string_view column) {
  auto v = r_.opt_text(column);
  return v ? std::move(*v) : std::string();
}

void read_fields(DiagReader& r, json& out, std::span<const Field> fields) {
  for (const Field& f : fields) {
    const std::string_view column = f.column.empty() ? f.key : f.column;
    json& slot = out[std::string(f.key)];
    switch (f.kind) {
      case K::Text:
        slot = r.text(column);
        break;
      case K::OptText:
        slot = value_or_null(r.opt_text(column));
        break;
      case K::I64:
        slot = r.i64(column);
        break;
      case K::OptI64:
        slot = value_or_null(r.opt_i64(column));
        break;
      case K::Flag:
        slot = r.flag(column);
        break;
      case K::OptFlag: {
        const auto v = r.opt_i64(column);
        slot = v ? json(*v != 0) : json(nullptr);
        break;
      }
      case K::CountOr0:
        slot = r.opt_i64(column).value_or(0);
        break;
      case K::ArrayCount: {
        const auto v = r.opt_text(column);
        slot = sd::json_array_count(v ? std::optional<std::string_view>(*v) : std::nullopt);
        break;
      }
      case K::CharCount:
        slot = sd::char_count(r.text(column));
        break;
    }
    if (!r.ok()) return;
  }
}

RowJson error_message_row(const Row& row) {
  DiagReader r(row);
  json out = json::object();
  read_fields(r, out,
              {{"id", K::Text},
               {"type", K::Text},
               {"status", K::OptText},
               {"position", K::OptText},
               {"created_at", K::I64},
               {"content_bytes", K::OptI64}});
  read_fields(r, out, kFailureFields);
  read_fields(r, out, kResolutionFields);
  return r.finish(std::move(out));
}

RowJson failure_detail_row(const Row& row) { return content_row(row, kMessageHead, false); }

RowJson error_sample_row(const Row& row) { return content_row(row, kMessageHead, true); }

RowJson recent_error_row(const Row& row) {
  static constexpr Field kHead[] = {{"conversation_id", K::Text},
                                    {"conversation_title", K::Text},
                                    {"conversation_type", K::Text},
                                    {"conversation_status", K::OptText},
                                    {"conversation_updated_at", K::I64},
                                    {"id", K::Text},
                                    {"msg_id", K::OptText},
                                    {"type", K::Text},
                                    {"status", K::OptText},
                                    {"position", K::OptText},
                                    {"created_at", K::I64},
                                    {"content_bytes", K::OptI64}};
  return content_row(row, kHead, true);
}

RowJson session_message_sample_row(const Row& row) {
  DiagReader r(row);
  json out = json::object();
  // Position is read before status here, unlike the other message forms.
  read_fields(r, out,
              {{"id", K::Text},
               {"msg_id", K::OptText},
               {"type", K::Text},
               {"position", K::OptText},
               {"status", K::OptText},
               {"hidden", K::Flag},
               {"created_at", K::I64},
               {"content_bytes", K::OptI64}});
  read_fields(r, out, kSampleCounts);
  return r.finish(std::move(out));
}

RowJson global_message_sample_row(const Row& row) {
  DiagReader r(row);
  const std::string content = r.text("content");
  json out = json::object();
  read_fields(r, out, kMessageHead);
  read_fields(r, out, kSampleCounts);
  if (r.ok()) out["content"] = sd::sanitized_message_content(content);
  return r.finish(std::move(out));
}

RowJson conversation_summary_row(const Row& row, std::string_view anchor_id) {
  DiagReader r(row);
  json out = json::object();
  std::string id = r.text("id");
  out["is_anchor"] = id == anchor_id;
  out["id"] = std::move(id);
  read_fields(r, out,
              {{"title", K::Text},
               {"type", K::Text},
               {"status", K::OptText},
               {"source", K::OptText},
               {"pinned", K::Flag},
               {"extra_bytes", K::OptI64},
               {"model_provider_id", K::OptText},
               {"model_id", K::OptText},
               {"extra_agent_id", K::OptText},
               {"extra_team_id", K::OptText},
               {"message_count", K::I64},
               {"error_message_count", K::I64},
               {"latest_error_code", K::OptText},
               {"created_at", K::I64},
               {"updated_at", K::I64}});
  return r.finish(std::move(out));
}

RowJson group_count_row(const Row& row) {
  return fields_row(row,
                    {{"type", K::Text}, {"status", K::OptText}, {"count", K::I64}, {"last_updated_at", K::OptI64}});
}

RowJson team_group_row(const Row& row) {
  return fields_row(
      row,
      {{"workspace_mode", K::Text}, {"session_mode", K::OptText}, {"count", K::I64}, {"last_updated_at", K::OptI64}});
}

RowJson provider_row(const Row& row) {
  DiagReader r(row);
  const std::string models = r.text("models");
  const auto model_enabled = r.opt_text("model_enabled");
  const auto model_health = r.opt_text("model_health");
  const std::string key = r.text("api_key_encrypted");
  json out = json::object();
  read_fields(r, out, {{"id", K::Text}, {"platform", K::Text}, {"name", K::Text}});
  out["base_url_host"] = sd::base_url_host(r.text("base_url"));
  out["api_key_configured"] = !text::is_blank(key);
  read_fields(r, out, {{"enabled", K::Flag}});
  out["model_count"] = sd::json_array_count(models);
  out["disabled_model_count"] =
      sd::disabled_model_count(model_enabled ? std::optional<std::string_view>(*model_enabled) : std::nullopt);
  out["unhealthy_model_count"] =
      sd::unhealthy_model_count(model_health ? std::optional<std::string_view>(*model_health) : std::nullopt);
  read_fields(r, out,
              {{"capability_count", K::ArrayCount, "capabilities"},
               {"context_limit", K::OptI64},
               {"is_full_url", K::Flag},
               {"created_at", K::I64},
               {"updated_at", K::I64}});
  return r.finish(std::move(out));
}

RowJson agent_health_row(const Row& row) {
  DiagReader r(row);
  json out = json::object();
  read_fields(r, out, kAgentHead);
  read_fields(r, out, kAgentChecks);
  read_fields(r, out, {{"updated_at", K::I64}});
  return r.finish(std::move(out));
}

RowJson agent_metadata_row(const Row& row) {
  DiagReader r(row);
  json out = json::object();
  read_fields(r, out, kAgentHead);
  read_fields(r, out,
              {{"available_mode_count", K::ArrayCount, "available_modes"},
               {"available_model_count", K::ArrayCount, "available_models"},
               {"available_command_count", K::ArrayCount, "available_commands"},
               {"config_option_count", K::ArrayCount, "config_options"}});
  read_fields(r, out, kAgentChecks);
  return r.finish(std::move(out));
}

RowJson assistant_snapshot_row(const Row& row) {
  return fields_row(row,
                    {{"assistant_definition_id", K::Text},
                     {"assistant_id", K::Text},
                     {"assistant_source", K::Text},
                     {"agent_id", K::Text},
                     {"default_model_mode", K::Text},
                     {"resolved_model_id", K::OptText},
                     {"default_permission_mode", K::Text},
                     {"resolved_permission_value", K::OptText},
                     {"default_thought_level_mode", K::Text},
                     {"resolved_thought_level_value", K::OptText},
                     {"default_skills_mode", K::Text},
                     {"resolved_skill_count", K::ArrayCount, "resolved_skill_ids"},
                     {"resolved_disabled_builtin_skill_count", K::ArrayCount, "resolved_disabled_builtin_skill_ids"},
                     {"default_mcps_mode", K::Text},
                     {"resolved_mcp_count", K::ArrayCount, "resolved_mcp_ids"},
                     {"rules_content_bytes", K::OptI64},
                     {"created_at", K::I64},
                     {"updated_at", K::I64}});
}

RowJson acp_session_row(const Row& row) {
  DiagReader r(row);
  auto summary = sd::runtime_config_selection_summary(r.text("session_config"));
  json out = json::object();
  read_fields(r, out, {{"conversation_id", K::Text}, {"agent_source", K::Text}, {"agent_id", K::Text}});
  out["has_session_id"] = r.opt_text("session_id").has_value();
  read_fields(r, out,
              {{"session_status", K::Text},
               {"session_config_bytes", K::OptI64},
               {"last_active_at", K::OptI64},
               {"suspended_at", K::OptI64},
               {"current_mode_id", K::OptText},
               {"current_model_id", K::OptText}});
  out["config_selection_keys"] = std::move(summary.keys);
  out["config_selections"] = std::move(summary.selections);
  out["mode_selection"] = value_or_null(std::move(summary.mode_selection));
  out["model_selection"] = value_or_null(std::move(summary.model_selection));
  return r.finish(std::move(out));
}

RowJson mcp_server_row(const Row& row) {
  DiagReader r(row);
  const auto original = r.opt_text("original_json");
  json out = json::object();
  read_fields(r, out, {{"id", K::Text}, {"name", K::Text}, {"enabled", K::Flag}, {"transport_type", K::Text}});
  read_fields(r, out, {{"tool_count", K::ArrayCount, "tools"}});
  read_fields(r, out, {{"last_test_status", K::Text}, {"last_connected", K::OptI64}});
  out["original_json"] = value_or_null(diagnostics_sanitizer::sanitize_mcp_original_json(
      original ? std::optional<std::string_view>(*original) : std::nullopt));
  out["builtin"] = r.flag("builtin");
  out["deleted"] = r.opt_i64("deleted_at").has_value();
  read_fields(r, out,
              {{"transport_config_bytes", K::OptI64},
               {"original_json_bytes", K::OptI64},
               {"created_at", K::I64},
               {"updated_at", K::I64}});
  return r.finish(std::move(out));
}

RowJson preference_row(const Row& row) {
  DiagReader r(row);
  const std::string value = r.text("value");
  json out = json::object();
  out["key"] = r.text("key");
  out["value"] = sd::json_value_or_string(value);
  out["value_bytes"] = static_cast<std::int64_t>(value.size());
  read_fields(r, out, {{"updated_at", K::I64}});
  return r.finish(std::move(out));
}

RowJson system_settings_row(const Row& row) {
  return fields_row(row, {{"language", K::Text},
                          {"notification_enabled", K::Flag},
                          {"cron_notification_enabled", K::Flag},
                          {"command_queue_enabled", K::Flag},
                          {"save_upload_to_workspace", K::Flag},
                          {"updated_at", K::I64}});
}

RowJson conversation_section_row(const Row& row) {
  return fields_row(row, {{"id", K::Text},
                          {"type", K::Text},
                          {"status", K::OptText},
                          {"source", K::OptText},
                          {"pinned", K::Flag},
                          {"title", K::Text},
                          {"name_length", K::OptI64},
                          {"extra_bytes", K::OptI64},
                          {"model_provider_id", K::OptText},
                          {"model_id", K::OptText},
                          {"extra_agent_id", K::OptText},
                          {"extra_team_id", K::OptText},
                          {"created_at", K::I64},
                          {"updated_at", K::I64}});
}

RowJson team_record_row(const Row& row) {
  return fields_row(row, {{"id", K::Text},
                          {"name_length", K::CharCount, "name"},
                          {"workspace_mode", K::Text},
                          {"session_mode", K::OptText},
                          {"agent_count", K::ArrayCount, "agents"},
                          {"lead_agent_id", K::OptText},
                          {"agents_version", K::Text},
                          {"created_at", K::I64},
                          {"updated_at", K::I64}});
}

RowJson workspace_conversation_row(const Row& row) {
  return fields_row(row, {{"id", K::Text},
                          {"title", K::Text},
                          {"status", K::OptText},
                          {"source", K::OptText},
                          {"updated_at", K::I64},
                          {"extra_team_id", K::OptText},
                          {"extra_workspace", K::OptText}});
}

RowJson workspace_team_row(const Row& row) {
  return fields_row(row, {{"team_id", K::Text, "id"},
                          {"name", K::Text},
                          {"workspace", K::Text},
                          {"workspace_mode", K::Text},
                          {"session_mode", K::OptText},
                          {"lead_agent_id", K::OptText},
                          {"updated_at", K::I64}});
}

RowJson map_all(Connection& c, std::string_view sql, const Binds& values, const Mapper& map) {
  json out = json::array();
  auto done = visit_rows(c, sql, values, [&](const Row& row) -> std::expected<void, DbError> {
    auto item = map(row);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

RowJson map_one(Connection& c, std::string_view sql, const Binds& values, const Mapper& map) {
  json out = nullptr;
  auto done = with_first_row(c, sql, values, [&](const Row& row) -> std::expected<void, DbError> {
    auto item = map(row);
    if (!item) return std::unexpected(std::move(item.error()));
    out = std::move(*item);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<void, DbError> visit_rows(Connection& c, std::string_view sql, const Binds& values, const RowVisitor& f) {
  auto st = detail::prepare_with(c, sql, values, detail::Cache::Keep);
  if (!st) return std::unexpected(std::move(st.error()));
  return st->for_each(f);
}

std::expected<void, DbError> with_first_row(Connection& c, std::string_view sql, const Binds& values,
                                            const std::function<std::expected<void, DbError>(const Row&)>& f) {
  auto st = detail::prepare_with(c, sql, values, detail::Cache::Keep);
  if (!st) return std::unexpected(std::move(st.error()));
  auto more = st->step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return {};
  return f(st->row());
}

}  // namespace kalvex::db::diagnostics_rows
