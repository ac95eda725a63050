// New user-made assistants: create, import, and the state change and
// deletion of an assistant.
#include "kalvexcore-assistant/service.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "support.hpp"

namespace kalvexcore_assistant {

namespace {

using kalvex::api::AssistantResponse;
using kalvex::api::AssistantSource;
using kalvex::api::CreateAssistantRequest;

std::string id_for(const CreateAssistantRequest& r) {
  if (r.id && !r.id->empty()) return *r.id;
  return generate_user_id();
}

kalvex::db::CreateAssistantParams legacy_params(std::string id, std::string name, const CreateAssistantRequest& r,
                                                std::optional<std::string> avatar, SerializedFields fields) {
  kalvex::db::CreateAssistantParams p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.description = r.description;
  p.avatar = std::move(avatar);
  p.enabled_skills = std::move(fields.enabled_skills);
  p.custom_skill_names = std::move(fields.custom_skill_names);
  p.disabled_builtin_skills = std::move(fields.disabled_builtin_skills);
  p.prompts = std::move(fields.prompts);
  p.models = std::move(fields.models);
  p.name_i18n = std::move(fields.name_i18n);
  p.description_i18n = std::move(fields.description_i18n);
  p.prompts_i18n = std::move(fields.prompts_i18n);
  return p;
}

}  // namespace

Result<AssistantResponse> AssistantService::create_assistant(CreateAssistantRequest request) {
  std::string name(kalvex::text::trim(request.name));
  if (name.empty()) co_return std::unexpected(AssistantError::bad_request("name is required"));
  std::string id = id_for(request);
  if (deps_.builtin->has(id)) {
    co_return std::unexpected(AssistantError::bad_request("Id conflicts with built-in assistant"));
  }
  auto fields = SerializedFields::from_create(request);
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  auto overrides = SerializedDetailOverrides::from_parts(request.recommended_prompts, request.defaults);
  if (!overrides) co_return std::unexpected(std::move(overrides.error()));

  std::string agent;
  if (request.agent_id && !kalvex::text::is_blank(*request.agent_id)) {
    agent = std::string(kalvex::text::trim(*request.agent_id));
  } else {
    auto fallback = co_await resolve_default_agent_id();
    if (!fallback) co_return std::unexpected(std::move(fallback.error()));
    agent = std::move(*fallback);
  }
  if (auto backend = co_await resolve_runtime_backend_for_agent_id(agent); !backend) {
    co_return std::unexpected(std::move(backend.error()));
  }

  auto spared = co_await spared_avatar_stems(id);
  if (!spared) co_return std::unexpected(std::move(spared.error()));
  auto normalize = [this, &id, &request, &spared] { return normalize_user_avatar_input(id, request.avatar, *spared); };
  auto avatar = co_await kalvex::blocking(normalize);
  if (!avatar) co_return std::unexpected(std::move(avatar.error()));

  auto row = co_await deps_.legacy_assistants->create(
      legacy_params(id, std::move(name), request, std::move(*avatar), std::move(*fields)));
  if (!row) co_return std::unexpected(AssistantError::from_db(row.error()));
  if (auto written = co_await upsert_definition_from_legacy_user_row(*row, agent); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  if (auto patched = co_await apply_detail_overrides(id, std::move(*overrides), false); !patched) {
    co_return std::unexpected(std::move(patched.error()));
  }
  auto definition = co_await deps_.definitions->get_by_assistant_id(id);
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  if (*definition) {
    auto synced = co_await sync_preferences_from_defaults_request(std::move(**definition), std::nullopt,
                                                                  std::move(request.defaults));
    if (!synced) co_return std::unexpected(std::move(synced.error()));
  }
  co_return co_await get(std::move(id));
}

Result<kalvex::api::ImportAssistantsResult> AssistantService::import_assistants(
    kalvex::api::ImportAssistantsRequest request) {
  kalvex::api::ImportAssistantsResult result;
  std::optional<std::string> default_agent;
  const auto fail = [&result](std::string id, std::string text) {
    ++result.failed;
    result.errors.push_back({std::move(id), std::move(text)});
  };
  for (auto& record : request.assistants) {
    std::string id = id_for(record);
    if (deps_.builtin->has(id)) {
      ++result.skipped;
      continue;
    }
    auto existing = co_await deps_.legacy_assistants->get(id);
    if (!existing) {
      fail(std::move(id), existing.error().message());
      continue;
    }
    if (*existing) {
      ++result.skipped;
      continue;
    }
    std::string name(kalvex::text::trim(record.name));
    if (name.empty()) {
      fail(std::move(id), "name is required");
      continue;
    }
    auto fields = SerializedFields::from_create(record);
    if (!fields) {
      fail(std::move(id), fields.error().to_string());
      continue;
    }
    std::string agent;
    if (!record.agent_id) {
      if (!default_agent) {
        auto resolved = co_await resolve_default_agent_id();
        if (!resolved) {
          fail(std::move(id), resolved.error().to_string());
          continue;
        }
        default_agent = std::move(*resolved);
      }
      agent = *default_agent;
    } else {
      agent = std::string(kalvex::text::trim(*record.agent_id));
      if (agent.empty()) {
        fail(std::move(id), "agent_id is required");
        continue;
      }
    }
    if (auto backend = co_await resolve_runtime_backend_for_agent_id(agent); !backend) {
      fail(std::move(id), backend.error().to_string());
      continue;
    }
    auto spared = co_await spared_avatar_stems(id);
    if (!spared) {
      fail(std::move(id), spared.error().to_string());
      continue;
    }
    auto normalize = [this, &id, &record, &spared] { return normalize_user_avatar_input(id, record.avatar, *spared); };
    auto avatar = co_await kalvex::blocking(normalize);
    if (!avatar) {
      fail(std::move(id), avatar.error().to_string());
      continue;
    }
    auto row = co_await deps_.legacy_assistants->create(
        legacy_params(id, std::move(name), record, std::move(*avatar), std::move(*fields)));
    if (!row) {
      // Taken since the look-up: someone else imported it.
      if (row.error().kind() == kalvex::db::DbError::Kind::Conflict) {
        ++result.skipped;
      } else {
        fail(std::move(id), row.error().message());
      }
      continue;
    }
    if (auto written = co_await upsert_definition_from_legacy_user_row(*row, agent); !written) {
      co_return std::unexpected(std::move(written.error()));
    }
    ++result.imported;
  }
  co_return result;
}

Result<AssistantResponse> AssistantService::set_state(std::string assistant_id,
                                                      kalvex::api::SetAssistantStateRequest request) {
  if (co_await classify_source(assistant_id) == AssistantSource::User) {
    auto legacy = co_await deps_.legacy_assistants->get(assistant_id);
    if (!legacy) co_return std::unexpected(AssistantError::from_db(legacy.error()));
    if (!*legacy) co_return std::unexpected(detail::assistant_not_found(assistant_id));
  }
  auto definition = co_await deps_.definitions->get_by_assistant_id(assistant_id);
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  if (!*definition) co_return std::unexpected(detail::assistant_not_found(assistant_id));
  auto overlay = co_await deps_.overlays->get((*definition)->id);
  if (!overlay) co_return std::unexpected(AssistantError::from_db(overlay.error()));
  auto legacy_override = co_await deps_.legacy_overrides->get(assistant_id);
  if (!legacy_override) co_return std::unexpected(AssistantError::from_db(legacy_override.error()));

  const auto& o = *overlay;
  const auto& l = *legacy_override;
  kalvex::db::UpsertAssistantOverlayParams params;
  params.assistant_definition_id = (*definition)->id;
  params.enabled = request.enabled ? *request.enabled : o ? o->enabled : l ? l->enabled : true;
  params.sort_order = request.sort_order ? *request.sort_order : o ? o->sort_order : l ? l->sort_order : 0;
  if (request.last_used_at) {
    params.last_used_at = request.last_used_at;
  } else if (o && o->last_used_at) {
    params.last_used_at = o->last_used_at;
  } else if (l) {
    params.last_used_at = l->last_used_at;
  }
  if (o) params.agent_id_override = o->agent_id_override;
  auto written = co_await deps_.overlays->upsert(std::move(params));
  if (!written) co_return std::unexpected(AssistantError::internal("upsert assistant overlay: " + written.error().message()));
  co_return co_await get(std::move(assistant_id));
}

Result<void> AssistantService::delete_assistant(std::string assistant_id) {
  const AssistantSource source = co_await classify_source(assistant_id);
  if (source == AssistantSource::Builtin) {
    co_return std::unexpected(AssistantError::forbidden("Cannot delete built-in assistant"));
  }
  if (source == AssistantSource::Generated) {
    co_return std::unexpected(AssistantError::forbidden("Cannot delete generated assistant"));
  }
  auto removed = co_await deps_.legacy_assistants->remove(assistant_id);
  if (!removed) co_return std::unexpected(AssistantError::from_db(removed.error()));
  if (!*removed) co_return std::unexpected(detail::assistant_not_found(assistant_id));

  const auto warn = [&assistant_id](std::string_view what, const kalvex::db::DbError& e) {
    kalvex::log::warn(detail::kServiceTarget,
                      "failed to remove " + std::string(what) + " for deleted assistant '" + assistant_id + "': " +
                          e.message());
  };
  if (auto gone = co_await deps_.legacy_overrides->remove(assistant_id); !gone) warn("override", gone.error());
  auto definition = co_await deps_.definitions->get_by_assistant_id(assistant_id);
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  if (*definition) {
    const std::string& row_id = (*definition)->id;
    if (auto gone = co_await deps_.overlays->remove(row_id); !gone) warn("assistant overlay", gone.error());
    if (auto gone = co_await deps_.preferences->remove(row_id); !gone) warn("assistant preferences", gone.error());
    if (auto gone = co_await deps_.definitions->soft_delete(row_id, kalvex::timestamp::now_ms()); !gone) {
      kalvex::log::warn(detail::kServiceTarget, "failed to soft-delete assistant definition for deleted assistant '" +
                                                    assistant_id + "': " + gone.error().message());
    }
  }
  co_await cleanup_user_assets(std::move(assistant_id));
  co_return std::expected<void, AssistantError>();
}

}  // namespace kalvexcore_assistant
