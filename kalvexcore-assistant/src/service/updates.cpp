// Updates of an assistant by class, the detail patch written to the
// database, and the user's remembered default choices.
#include "kalvexcore-assistant/service.hpp"
#include "kalvexcore-assistant/service/codecs.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/text.hpp"
#include "support.hpp"

namespace kalvexcore_assistant {

namespace {

using kalvex::api::AssistantDefaultsRequest;
using kalvex::api::AssistantResponse;
using kalvex::api::AssistantSource;
using kalvex::api::UpdateAssistantRequest;
using kalvex::db::AssistantDefinitionRow;

constexpr std::string_view kBuiltinOnly =
    "Only 'agent_id', 'defaults.model', 'defaults.permission', and 'defaults.thought_level' can be overridden on "
    "built-in assistants";
constexpr std::string_view kGeneratedIdentity = "Generated assistant identity fields cannot be edited";

bool builtin_refuses(const UpdateAssistantRequest& r) {
  return r.name || r.description || r.avatar || r.enabled_skills || r.custom_skill_names ||
         r.disabled_builtin_skills || r.prompts || r.models || r.name_i18n || r.description_i18n || r.prompts_i18n ||
         r.recommended_prompts || r.recommended_prompts_i18n || (r.defaults && (r.defaults->skills || r.defaults->mcps));
}

// The detail columns of `previous` that an update of a user-made assistant
// does not carry, so that rebuilding the definition from its legacy row
// keeps them. A new agent still resets the three scalar defaults.
SerializedDetailOverrides kept_detail_columns(const AssistantDefinitionRow& previous, const UpdateAssistantRequest& r,
                                              bool agent_changed) {
  SerializedDetailOverrides kept;
  const AssistantDefaultsRequest none;
  const AssistantDefaultsRequest& given = r.defaults ? *r.defaults : none;
  if (!agent_changed) {
    if (!given.model) {
      kept.model_mode = previous.default_model_mode;
      kept.model_value = previous.default_model_value;
    }
    if (!given.permission) {
      kept.permission_mode = previous.default_permission_mode;
      kept.permission_value = previous.default_permission_value;
    }
    if (!given.thought_level) {
      kept.thought_level_mode = previous.default_thought_level_mode;
      kept.thought_level_value = previous.default_thought_level_value;
    }
  }
  if (!r.enabled_skills && !given.skills) {
    kept.skills_mode = previous.default_skills_mode;
    kept.skill_ids = previous.default_skill_ids;
  }
  if (!given.mcps) {
    kept.mcps_mode = previous.default_mcps_mode;
    kept.mcp_ids = previous.default_mcp_ids;
  }
  if (!r.prompts && !r.recommended_prompts) kept.recommended_prompts = previous.recommended_prompts;
  kept.recommended_prompts_i18n = previous.recommended_prompts_i18n;
  return kept;
}

// `over` on top of `base`: every member `over` holds wins.
SerializedDetailOverrides merged(SerializedDetailOverrides base, const SerializedDetailOverrides& over) {
  const auto take = [](auto& into, const auto& from) {
    if (from) into = from;
  };
  take(base.recommended_prompts, over.recommended_prompts);
  take(base.recommended_prompts_i18n, over.recommended_prompts_i18n);
  take(base.model_mode, over.model_mode);
  take(base.permission_mode, over.permission_mode);
  take(base.thought_level_mode, over.thought_level_mode);
  take(base.skills_mode, over.skills_mode);
  take(base.skill_ids, over.skill_ids);
  take(base.mcps_mode, over.mcps_mode);
  take(base.mcp_ids, over.mcp_ids);
  take(base.model_value, over.model_value);
  take(base.permission_value, over.permission_value);
  take(base.thought_level_value, over.thought_level_value);
  return base;
}

// The live definition of a public id; NotFound when there is none.
boost::asio::awaitable<std::expected<AssistantDefinitionRow, AssistantError>> live_definition(
    kalvex::db::IAssistantDefinitionRepository& definitions, std::string assistant_id) {
  auto row = co_await definitions.get_by_assistant_id(assistant_id);
  if (!row) co_return std::unexpected(AssistantError::from_db(row.error()));
  if (!*row) co_return std::unexpected(detail::assistant_not_found(assistant_id));
  co_return std::move(**row);
}

kalvex::Patch<std::string> set_if(const std::optional<std::string>& value) {
  return value ? kalvex::Patch<std::string>::set(*value) : kalvex::Patch<std::string>();
}

}  // namespace

Result<void> AssistantService::apply_detail_overrides(std::string assistant_id, SerializedDetailOverrides overrides,
                                                      bool agent_changed) {
  if (overrides.empty() && !agent_changed) co_return std::expected<void, AssistantError>();
  auto definition = co_await deps_.definitions->get_by_assistant_id(std::move(assistant_id));
  if (!definition) {
    co_return std::unexpected(AssistantError::internal("get assistant definition: " + definition.error().message()));
  }
  if (!*definition) co_return std::expected<void, AssistantError>();
  AssistantDefinitionRow patched = std::move(**definition);
  apply_detail_patch_to_definition(patched, overrides, agent_changed);
  auto written = co_await deps_.definitions->upsert(upsert_params_from_definition(patched));
  if (!written) {
    co_return std::unexpected(
        AssistantError::internal("upsert patched assistant definition: " + written.error().message()));
  }
  co_return std::expected<void, AssistantError>();
}

Result<void> AssistantService::sync_preferences_from_defaults_request(
    AssistantDefinitionRow definition, std::optional<AssistantDefinitionRow> previous,
    std::optional<AssistantDefaultsRequest> defaults) {
  if (!defaults) co_return std::expected<void, AssistantError>();
  auto row = co_await deps_.preferences->get(definition.id);
  if (!row) co_return std::unexpected(AssistantError::internal("get assistant preference: " + row.error().message()));

  std::optional<std::string> model, permission, thought_level;
  StrList skills, disabled_skills, mcps;
  if (*row) {
    model = (*row)->last_model_id;
    permission = (*row)->last_permission_value;
    thought_level = (*row)->last_thought_level_value;
    auto a = decode_str_list((*row)->last_skill_ids);
    if (!a) co_return std::unexpected(std::move(a.error()));
    auto b = decode_str_list((*row)->last_disabled_builtin_skill_ids);
    if (!b) co_return std::unexpected(std::move(b.error()));
    auto c = decode_str_list((*row)->last_mcp_ids);
    if (!c) co_return std::unexpected(std::move(c.error()));
    skills = std::move(*a);
    disabled_skills = std::move(*b);
    mcps = std::move(*c);
  }

  const auto was_fixed = [&](std::string AssistantDefinitionRow::*mode) {
    return previous && (*previous).*mode == kModeFixed;
  };
  const auto bad_mode = [](std::string_view label, std::string_view mode) {
    return AssistantError::bad_request(std::string(label) + ".mode must be 'auto' or 'fixed', got '" +
                                       std::string(mode) + "'");
  };
  const auto scalar = [&](const std::optional<kalvex::api::AssistantDefaultScalarRequest>& request,
                          std::string_view label, std::string AssistantDefinitionRow::*mode,
                          std::optional<std::string>& remembered) -> std::optional<AssistantError> {
    if (!request) return std::nullopt;
    if (request->mode == kModeAuto) {
      if (was_fixed(mode)) remembered.reset();
    } else if (request->mode == kModeFixed) {
      remembered = (request->value && !kalvex::text::is_blank(*request->value)) ? request->value : std::nullopt;
    } else {
      return bad_mode(label, request->mode);
    }
    return std::nullopt;
  };
  if (auto e = scalar(defaults->model, "defaults.model", &AssistantDefinitionRow::default_model_mode, model)) {
    co_return std::unexpected(std::move(*e));
  }
  if (auto e = scalar(defaults->permission, "defaults.permission", &AssistantDefinitionRow::default_permission_mode,
                      permission)) {
    co_return std::unexpected(std::move(*e));
  }
  if (auto e = scalar(defaults->thought_level, "defaults.thought_level",
                      &AssistantDefinitionRow::default_thought_level_mode, thought_level)) {
    co_return std::unexpected(std::move(*e));
  }
  if (const auto& s = defaults->skills) {
    if (s->mode == kModeAuto) {
      if (was_fixed(&AssistantDefinitionRow::default_skills_mode)) {
        skills.clear();
        disabled_skills.clear();
      }
    } else if (s->mode == kModeFixed) {
      skills = s->value;
      disabled_skills.clear();
    } else {
      co_return std::unexpected(bad_mode("defaults.skills", s->mode));
    }
  }
  if (const auto& m = defaults->mcps) {
    if (m->mode == kModeAuto) {
      if (was_fixed(&AssistantDefinitionRow::default_mcps_mode)) mcps.clear();
    } else if (m->mode == kModeFixed) {
      mcps = m->value;
    } else {
      co_return std::unexpected(bad_mode("defaults.mcps", m->mode));
    }
  }

  if (model || permission || thought_level || !skills.empty() || !disabled_skills.empty() || !mcps.empty()) {
    kalvex::db::UpsertAssistantPreferenceParams params;
    params.assistant_definition_id = definition.id;
    params.last_model_id = std::move(model);
    params.last_permission_value = std::move(permission);
    params.last_thought_level_value = std::move(thought_level);
    params.last_skill_ids = kalvex::to_json_text(skills);
    params.last_disabled_builtin_skill_ids = kalvex::to_json_text(disabled_skills);
    params.last_mcp_ids = kalvex::to_json_text(mcps);
    auto written = co_await deps_.preferences->upsert(std::move(params));
    if (!written) {
      co_return std::unexpected(AssistantError::internal("upsert assistant preference: " + written.error().message()));
    }
  } else if (*row) {
    auto removed = co_await deps_.preferences->remove(definition.id);
    if (!removed) {
      co_return std::unexpected(AssistantError::internal("delete assistant preference: " + removed.error().message()));
    }
  }
  co_return std::expected<void, AssistantError>();
}

Result<AssistantResponse> AssistantService::update(std::string assistant_id, UpdateAssistantRequest request) {
  const AssistantSource source = co_await classify_source(assistant_id);

  if (source == AssistantSource::Builtin) {
    auto overrides = SerializedDetailOverrides::from_update(request);
    if (!overrides) co_return std::unexpected(std::move(overrides.error()));
    if (builtin_refuses(request)) co_return std::unexpected(AssistantError::forbidden(std::string(kBuiltinOnly)));
    auto definition = co_await live_definition(*deps_.definitions, assistant_id);
    if (!definition) co_return std::unexpected(std::move(definition.error()));
    auto legacy = co_await deps_.legacy_overrides->get(assistant_id);
    if (!legacy) co_return std::unexpected(AssistantError::from_db(legacy.error()));
    auto overlay = co_await deps_.overlays->get(definition->id);
    if (!overlay) co_return std::unexpected(AssistantError::internal("get assistant overlay: " + overlay.error().message()));
    const std::string current =
        (*overlay && (*overlay)->agent_id_override) ? *(*overlay)->agent_id_override : definition->agent_id;
    bool agent_changed = false;
    if (request.agent_id) {
      std::string agent(kalvex::text::trim(*request.agent_id));
      agent_changed = agent != current;
      auto backend = co_await resolve_runtime_backend_for_agent_id(agent);
      if (!backend) co_return std::unexpected(std::move(backend.error()));
      // The state stays as it is: the current overlay's values, else the
      // legacy override's, else what the readers show without either (a
      // builtin that starts disabled stays disabled).
      kalvex::db::UpsertAssistantOverlayParams params;
      params.assistant_definition_id = definition->id;
      const AssistantState shown = assistant_state_for_definition(*definition, std::nullopt, *deps_.builtin);
      params.enabled = shown.enabled;
      params.sort_order = shown.sort_order;
      if (*overlay) {
        params.enabled = (*overlay)->enabled;
        params.sort_order = (*overlay)->sort_order;
        params.last_used_at = (*overlay)->last_used_at;
      } else if (*legacy) {
        params.enabled = (*legacy)->enabled;
        params.sort_order = (*legacy)->sort_order;
        params.last_used_at = (*legacy)->last_used_at;
      }
      params.agent_id_override = std::move(agent);
      auto written = co_await deps_.overlays->upsert(std::move(params));
      if (!written) {
        co_return std::unexpected(AssistantError::internal("upsert assistant overlay: " + written.error().message()));
      }
    }
    if (auto patched = co_await apply_detail_overrides(assistant_id, std::move(*overrides), agent_changed); !patched) {
      co_return std::unexpected(std::move(patched.error()));
    }
    auto fresh = co_await live_definition(*deps_.definitions, assistant_id);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    auto synced = co_await sync_preferences_from_defaults_request(*fresh, *fresh, request.defaults);
    if (!synced) co_return std::unexpected(std::move(synced.error()));
    co_return co_await get(std::move(assistant_id));
  }

  if (source == AssistantSource::Generated) {
    if (request.name || request.name_i18n || request.avatar || request.agent_id || request.models) {
      co_return std::unexpected(AssistantError::forbidden(std::string(kGeneratedIdentity)));
    }
    if (!request.recommended_prompts && request.prompts) request.recommended_prompts = request.prompts;
  }
  auto fields = SerializedFields::from_update(request);
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  auto overrides = SerializedDetailOverrides::from_update(request);
  if (!overrides) co_return std::unexpected(std::move(overrides.error()));
  auto definition = co_await live_definition(*deps_.definitions, assistant_id);
  if (!definition) co_return std::unexpected(std::move(definition.error()));

  if (source == AssistantSource::Generated) {
    // Patched in place: what the request does not carry stays.
    AssistantDefinitionRow changed = *definition;
    if (request.description) changed.description = request.description;
    if (fields->description_i18n) changed.description_i18n = *fields->description_i18n;
    if (fields->prompts_i18n) changed.recommended_prompts_i18n = *fields->prompts_i18n;
    if (fields->enabled_skills) {
      changed.default_skills_mode = kModeFixed;
      changed.default_skill_ids = *fields->enabled_skills;
    }
    if (fields->custom_skill_names) changed.custom_skill_names = *fields->custom_skill_names;
    if (fields->disabled_builtin_skills) changed.default_disabled_builtin_skill_ids = *fields->disabled_builtin_skills;
    apply_detail_patch_to_definition(changed, *overrides, false);
    auto stored = co_await deps_.definitions->upsert(upsert_params_from_definition(changed));
    if (!stored) {
      co_return std::unexpected(
          AssistantError::internal("upsert generated assistant definition: " + stored.error().message()));
    }
    auto synced = co_await sync_preferences_from_defaults_request(std::move(*stored), std::move(*definition),
                                                                  request.defaults);
    if (!synced) co_return std::unexpected(std::move(synced.error()));
    co_return co_await get(std::move(assistant_id));
  }

  // User-made: the legacy row holds the main fields and the definition is
  // rebuilt from it.
  const AssistantDefinitionRow previous = std::move(*definition);

  std::optional<std::string> agent;
  bool agent_changed = false;
  if (request.agent_id) {
    agent = std::string(kalvex::text::trim(*request.agent_id));
    if (agent->empty()) co_return std::unexpected(AssistantError::bad_request("agent_id is required"));
    auto backend = co_await resolve_runtime_backend_for_agent_id(*agent);
    if (!backend) co_return std::unexpected(std::move(backend.error()));
    agent_changed = *agent != previous.agent_id;
  }

  kalvex::db::UpdateAssistantParams patch;
  patch.name = request.name;
  patch.description = set_if(request.description);
  if (request.avatar) {
    auto spared = co_await spared_avatar_stems(assistant_id);
    if (!spared) co_return std::unexpected(std::move(spared.error()));
    auto work = [this, id = assistant_id, text = request.avatar, spared = std::move(*spared)] {
      return normalize_user_avatar_input(id, text, spared);
    };
    auto avatar = co_await kalvex::blocking(std::move(work));
    if (!avatar) co_return std::unexpected(std::move(avatar.error()));
    patch.avatar = kalvex::Patch<std::string>::replace_with(std::move(*avatar));
  }
  patch.enabled_skills = set_if(fields->enabled_skills);
  patch.custom_skill_names = set_if(fields->custom_skill_names);
  patch.disabled_builtin_skills = set_if(fields->disabled_builtin_skills);
  patch.prompts = set_if(fields->prompts);
  patch.models = set_if(fields->models);
  patch.name_i18n = set_if(fields->name_i18n);
  patch.description_i18n = set_if(fields->description_i18n);
  patch.prompts_i18n = set_if(fields->prompts_i18n);
  auto legacy = co_await deps_.legacy_assistants->update(assistant_id, std::move(patch));
  if (!legacy) co_return std::unexpected(AssistantError::from_db(legacy.error()));
  if (!*legacy) co_return std::unexpected(detail::assistant_not_found(assistant_id));

  auto rebuilt = co_await upsert_definition_from_legacy_user_row(**legacy, agent);
  if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
  SerializedDetailOverrides detail = merged(kept_detail_columns(previous, request, agent_changed), *overrides);
  if (auto patched = co_await apply_detail_overrides(assistant_id, std::move(detail), agent_changed); !patched) {
    co_return std::unexpected(std::move(patched.error()));
  }
  auto fresh = co_await deps_.definitions->get_by_assistant_id(assistant_id);
  if (!fresh) co_return std::unexpected(AssistantError::from_db(fresh.error()));
  if (*fresh) {
    auto synced = co_await sync_preferences_from_defaults_request(std::move(**fresh), previous, request.defaults);
    if (!synced) co_return std::unexpected(std::move(synced.error()));
  }
  co_return co_await get(std::move(assistant_id));
}

}  // namespace kalvexcore_assistant
