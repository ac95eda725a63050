#include "api-types/team_mcp.hpp"

#include "kalvexcore-common/text.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(TeamMcpStdioConfig) {
  f.field(&R::team_id, "team_id");
  f.field(&R::port, "port");
  f.field(&R::token, "token");
  f.field(&R::slot_id, "slot_id");
  f.field(&R::binary_path, "binary_path");
}

namespace {

// A text key of the extra: present, a string and not blank, else absent.
// Malformed values never fail, because many writers share the extra object.
std::optional<std::string> binding_text(const json& extra, const char* key) {
  if (!extra.is_object()) return std::nullopt;
  const auto it = extra.find(key);
  if (it == extra.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text::is_blank(text)) return std::nullopt;
  return text;
}

}  // namespace

std::expected<std::optional<TeamSessionBinding>, JsonReadError> TeamSessionBinding::from_extra_value(
    const json& extra) {
  auto team_id = binding_text(extra, "teamId");
  if (!team_id) return std::optional<TeamSessionBinding>();

  TeamSessionBinding b;
  b.team_id = std::move(*team_id);
  const auto config = extra.find("team_mcp_stdio_config");
  if (config != extra.end() && !config->is_null()) {
    record::ReadCtx c;
    TeamMcpRuntimeConfig runtime;
    if (!record::Codec<TeamMcpStdioConfig>::read(*config, runtime.stdio, c)) {
      c.at_key("team_mcp_stdio_config");
      return std::unexpected(c.take_error());
    }
    b.team_mcp = std::move(runtime);
  }
  b.slot_id = binding_text(extra, "slot_id");
  b.role = binding_text(extra, "role");
  b.runtime_seed.backend = binding_text(extra, "backend");
  b.runtime_seed.session_mode = binding_text(extra, "session_mode");
  b.runtime_seed.current_model_id = binding_text(extra, "current_model_id");
  return std::optional<TeamSessionBinding>(std::move(b));
}

std::optional<std::string> TeamSessionBinding::team_id_marker_from_extra_str(std::string_view extra) {
  auto value = parse_json(extra);
  if (!value) return std::nullopt;
  return binding_text(*value, "teamId");
}

std::optional<std::string> normalize_assistant_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const std::string_view trimmed = text::trim(*id);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace kalvex::api
