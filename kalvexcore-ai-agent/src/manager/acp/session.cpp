#include "kalvexcore-ai-agent/manager/acp/session.hpp"

#include <algorithm>
#include <cmath>

#include "kalvexcore-ai-agent/manager/acp/mode_normalize.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_ai_agent::acp_agent {

namespace cat = config_option_catalog;
using acp::ConfigOptionCategory;
using kalvex::json;

namespace {

constexpr std::string_view kSessionTarget = "kalvexcore_ai_agent::manager::acp::session";

std::size_t mode_count(const std::optional<acp::SessionModeState>& s) {
  return s && s->available_modes ? s->available_modes->size() : 0;
}
std::size_t model_count(const std::optional<acp::SessionModelState>& s) {
  return s && s->available_models ? s->available_models->size() : 0;
}

bool same_cost(const std::optional<json>& a, const std::optional<json>& b) {
  if (!a && !b) return true;
  if (!a || !b || !a->is_object() || !b->is_object()) return a == b;
  auto amount = [](const json& c) -> std::optional<double> {
    auto it = c.find("amount");
    if (it == c.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  auto x = amount(*a);
  auto y = amount(*b);
  if (!x || !y || std::isnan(*x) || *x != *y) return false;
  return a->value("currency", json()) == b->value("currency", json());
}

const std::vector<std::string_view>& category_aliases(const ConfigOptionCategory& c) {
  static const std::vector<std::string_view> mode{"mode", "modes"};
  static const std::vector<std::string_view> model{"model", "models"};
  static const std::vector<std::string_view> thought{"thought_level", "reasoning_effort", "effort", "thinking_budget",
                                                     "thinking"};
  static const std::vector<std::string_view> none;
  switch (c.kind) {
    case ConfigOptionCategory::Kind::Mode: return mode;
    case ConfigOptionCategory::Kind::Model: return model;
    case ConfigOptionCategory::Kind::ThoughtLevel: return thought;
    case ConfigOptionCategory::Kind::Other: break;
  }
  return none;
}

}  // namespace

std::string_view PendingStartupConfigSeedResult::reason() const {
  switch (kind) {
    case Kind::Applied: return "";
    case Kind::OptionNotAdvertised: return "option_not_advertised";
    case Kind::ValueNotSelectable: return "value_not_selectable";
  }
  return "";
}

std::optional<std::string> ConfigSnapshot::option_current(std::string_view id) const {
  for (const auto& o : options) {
    if (o.id == id) return o.current_value;
  }
  return std::nullopt;
}

bool ConfigSnapshot::observed_matches(std::string_view id, std::string_view value) const {
  auto current = option_current(id);
  return current && *current == value;
}

std::vector<std::string> ConfigSnapshot::selectable_values(std::string_view id) const {
  std::vector<std::string> out;
  for (const auto& o : options) {
    if (o.id != id) continue;
    for (const auto& so : o.options) out.push_back(so.value);
    break;
  }
  return out;
}

std::string_view ConfigSetPath::label() const {
  switch (kind) {
    case Kind::LegacyMode: return "legacy_mode";
    case Kind::LegacyModel: return "legacy_model";
    case Kind::ConfigOption: return "config_option";
    case Kind::Unsupported: break;
  }
  return "unsupported";
}

std::string_view ConfigSetPath::method() const {
  switch (kind) {
    case Kind::LegacyMode: return "session/set_mode";
    case Kind::LegacyModel: return "session/set_model";
    case Kind::ConfigOption: return "session/set_config_option";
    case Kind::Unsupported: break;
  }
  return "";
}

namespace config_options {

ConfigSetPath resolve_set_path(const ConfigSnapshot& snapshot, std::string_view option_id, std::string_view value) {
  for (std::size_t i = 0; i < snapshot.options.size(); ++i) {
    const auto& o = snapshot.options[i];
    if (o.id != option_id) continue;
    if (!o.options.empty() && std::none_of(o.options.begin(), o.options.end(),
                                           [&](const auto& so) { return so.value == value; })) {
      return {ConfigSetPath::Kind::Unsupported, {}, true};
    }
    switch (snapshot.sources[i]) {
      case OptionSource::ModelCatalog: return {ConfigSetPath::Kind::LegacyModel, {}, true};
      case OptionSource::ModeCatalog: return {ConfigSetPath::Kind::LegacyMode, {}, true};
      case OptionSource::RealOption: break;
    }
    return {ConfigSetPath::Kind::ConfigOption, o.id, true};
  }
  return {ConfigSetPath::Kind::Unsupported, {}, false};
}

}  // namespace config_options

bool AcpSession::take_session_new_prelude() { return std::exchange(prelude_pending_, false); }

std::vector<AcpSessionEvent> AcpSession::take_pending_events() { return std::exchange(pending_events_, {}); }

void AcpSession::set_session_id(std::string id) {
  if (session_id_) return;
  session_id_ = id;
  pending_events_.push_back({AcpSessionEvent::SessionIdAssigned{std::move(id)}});
}

void AcpSession::clear_session_id() {
  session_id_.reset();
  opened_ = false;
  last_close_reason_.reset();
}

void AcpSession::preload_persisted(const kalvex::db::PersistedSessionState& state) {
  if (!modes_not_permission_catalog_ && state.current_mode_id) {
    acp::SessionModeState modes;
    modes.current_mode_id = *state.current_mode_id;
    modes.available_modes = advertised_.modes && advertised_.modes->available_modes
                                ? *advertised_.modes->available_modes
                                : std::vector<acp::SessionMode>{};
    advertised_.modes = std::move(modes);
    observed_.mode = *state.current_mode_id;
  }
  if (state.current_model_id) {
    acp::SessionModelState models;
    models.current_model_id = *state.current_model_id;
    models.available_models = advertised_.models && advertised_.models->available_models
                                  ? *advertised_.models->available_models
                                  : std::vector<acp::ModelInfo>{};
    advertised_.models = std::move(models);
    observed_.model = *state.current_model_id;
  }
  if (state.config_selections) {
    // Stored as a JSON object of texts; anything else reads as no selections.
    auto parsed = kalvex::parse_json(*state.config_selections);
    if (parsed && parsed->is_object() && !parsed->empty()) {
      ConfigValues values;
      for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        if (it.value().is_string()) values[it.key()] = it.value().get<std::string>();
      }
      if (!values.empty()) observed_.config_values = std::move(values);
    }
  }
  if (state.context_usage) {
    if (auto usage = kalvex::from_json_text<acp::UsageUpdate>(*state.context_usage)) {
      advertised_.context_usage = std::move(*usage);
    }
  }
}

CatalogPreload AcpSession::preload_advertised_catalogs(std::optional<acp::SessionModeState> modes,
                                                       std::optional<acp::SessionModelState> models) {
  CatalogPreload out;
  if (!modes_not_permission_catalog_ && modes && mode_count(modes) > 0 && mode_count(advertised_.modes) == 0) {
    const auto& preferred = observed_.mode ? observed_.mode : desired_.mode;
    if (preferred && std::any_of(modes->available_modes->begin(), modes->available_modes->end(),
                                 [&](const acp::SessionMode& m) { return m.id == *preferred; })) {
      modes->current_mode_id = *preferred;
    }
    out.mode_preloaded = true;
    out.mode_catalog_count = mode_count(modes);
    advertised_.modes = std::move(modes);
  }
  if (models && model_count(models) > 0 && model_count(advertised_.models) == 0) {
    const auto& preferred = observed_.model ? observed_.model : desired_.model;
    if (preferred && std::any_of(models->available_models->begin(), models->available_models->end(),
                                 [&](const acp::ModelInfo& m) { return m.model_id == *preferred; })) {
      models->current_model_id = *preferred;
    }
    out.model_preloaded = true;
    out.model_catalog_count = model_count(models);
    advertised_.models = std::move(models);
  }
  return out;
}

void AcpSession::apply_advertised_auth_methods(std::vector<json> methods) { advertised_.auth_methods = std::move(methods); }

void AcpSession::apply_advertised_commands(std::vector<acp::AvailableCommand> commands) {
  advertised_.available_commands = std::move(commands);
}

void AcpSession::apply_advertised_modes(acp::SessionModeState modes) {
  if (modes_not_permission_catalog_) {
    kalvex::log::debug(kSessionTarget, "ACP engine modes channel suppressed: not a permission catalog",
                       {{"mode_catalog_count", mode_count(modes)}});
    return;
  }
  if (mode_count(modes) == 0 && mode_count(advertised_.modes) > 0) {
    modes.available_modes = *advertised_.modes->available_modes;
    kalvex::log::debug(kSessionTarget, "ACP advertised modes kept existing catalog for empty runtime update",
                       {{"current_mode", modes.current_mode_id},
                        {"preserved_mode_catalog_count", mode_count(advertised_.modes)}});
  }
  std::string current = modes.current_mode_id;
  const bool changed = observed_.mode != current;
  observed_.mode = current;
  advertised_.modes = std::move(modes);
  if (changed) queue(AcpSessionEvent::ModeChanged{std::move(current)});
}

void AcpSession::apply_advertised_models(acp::SessionModelState models) {
  if (model_count(models) == 0 && model_count(advertised_.models) > 0) {
    models.available_models = *advertised_.models->available_models;
    kalvex::log::debug(kSessionTarget, "ACP advertised models kept existing catalog for empty runtime update",
                       {{"current_model", models.current_model_id},
                        {"preserved_model_catalog_count", model_count(advertised_.models)}});
  }
  std::string current = agent_reconcile::strip_provider_ref_prefix(models.current_model_id);
  const bool changed = observed_.model != current;
  observed_.model = current;
  advertised_.models = std::move(models);
  if (changed) queue(AcpSessionEvent::ModelChanged{std::move(current)});
}

void AcpSession::apply_observed_mode(std::string mode_id) {
  const bool changed = observed_.mode != mode_id;
  observed_.mode = mode_id;
  acp::SessionModeState modes;
  modes.current_mode_id = mode_id;
  modes.available_modes = mode_count(advertised_.modes) > 0 ? *advertised_.modes->available_modes
                                                            : std::vector<acp::SessionMode>{};
  advertised_.modes = std::move(modes);
  if (changed) queue(AcpSessionEvent::ModeChanged{std::move(mode_id)});
}

void AcpSession::apply_observed_model(std::string model_id) {
  const bool changed = observed_.model != model_id;
  observed_.model = model_id;
  acp::SessionModelState models;
  models.current_model_id = model_id;
  models.available_models = model_count(advertised_.models) > 0 ? *advertised_.models->available_models
                                                                : std::vector<acp::ModelInfo>{};
  advertised_.models = std::move(models);
  if (changed) queue(AcpSessionEvent::ModelChanged{std::move(model_id)});
}

void AcpSession::confirm_mode(std::string mode_id) {
  desired_.mode = mode_id;
  apply_observed_mode(std::move(mode_id));
}

void AcpSession::confirm_model(std::string model_id) {
  desired_.model = model_id;
  apply_observed_model(std::move(model_id));
}

void AcpSession::apply_context_usage(acp::UsageUpdate usage) {
  const auto& old = advertised_.context_usage;
  const bool same = old && old->used == usage.used && old->size == usage.size && same_cost(old->cost, usage.cost) &&
                    old->meta == usage.meta;
  advertised_.context_usage = usage;
  if (same) return;
  std::string text;
  try {
    text = kalvex::to_json_text(usage);
  } catch (const std::exception&) {
    text.clear();
  }
  pending_events_.push_back({AcpSessionEvent::ContextUsageChanged{std::move(text)}});
}

void AcpSession::apply_advertised_config_options(std::vector<acp::SessionConfigOption> incoming) {
  auto merged = cat::merge_config_options(advertised_.config_options, std::move(incoming));
  const bool has_mode_option = std::any_of(merged.begin(), merged.end(), [](const auto& o) {
    return cat::real_option_matches_category_or_id(o, ConfigOptionCategory::mode(), "mode");
  });
  const bool has_model_option = std::any_of(merged.begin(), merged.end(), [](const auto& o) {
    return cat::real_option_matches_category_or_id(o, ConfigOptionCategory::model(), "model");
  });
  const bool mode_supplements = advertised_.modes && !has_mode_option && mode_count(advertised_.modes) > 0;
  const bool model_supplements = advertised_.models && !has_model_option && model_count(advertised_.models) > 0;
  if (mode_supplements || model_supplements) {
    std::string categories = mode_supplements && model_supplements ? "mode,model" : mode_supplements ? "mode" : "model";
    kalvex::log::info(kSessionTarget, "ACP config options supplemented from advertised catalog",
                      {{"supplemented_categories", categories},
                       {"real_option_count", merged.size()},
                       {"mode_catalog_count", mode_count(advertised_.modes)},
                       {"model_catalog_count", model_count(advertised_.models)}});
  }
  if (auto modes = cat::derive_modes_from_config_options(merged)) apply_advertised_modes(std::move(*modes));
  if (auto models = cat::derive_models_from_config_options(merged)) {
    // The user's model stays current when the agent reports another one
    // from the same catalogue.
    if (desired_.model && *desired_.model != models->current_model_id &&
        std::any_of(models->available_models->begin(), models->available_models->end(),
                    [&](const acp::ModelInfo& m) { return m.model_id == *desired_.model; })) {
      acp::SessionModelState kept;
      kept.current_model_id = *desired_.model;
      kept.available_models = models->available_models;
      models = std::move(kept);
    }
    apply_advertised_models(std::move(*models));
  }
  bool changed = false;
  for (const auto& o : merged) {
    auto [it, inserted] = observed_.config_values.try_emplace(o.id, o.current_value);
    if (!inserted && it->second != o.current_value) {
      it->second = o.current_value;
      changed = true;
    }
    changed = changed || inserted;
  }
  advertised_.config_options = std::move(merged);
  if (changed) pending_events_.push_back({AcpSessionEvent::ObservedConfigChanged{observed_.config_values}});
}

void AcpSession::set_desired_config(std::string key, std::string value) {
  auto it = desired_.config_values.find(key);
  if (it != desired_.config_values.end() && it->second == value) return;
  desired_.config_values[std::move(key)] = std::move(value);
  pending_events_.push_back({AcpSessionEvent::DesiredConfigChanged{desired_.config_values}});
}

void AcpSession::seed_pending_startup_config(ConfigOptionCategory category, std::string value) {
  if (value.empty()) return;
  if (std::any_of(seeds_.begin(), seeds_.end(),
                  [&](const PendingStartupConfigSeed& s) { return s.category == category && s.value == value; })) {
    return;
  }
  seeds_.push_back({std::move(category), std::move(value)});
}

const acp::SessionConfigOption* AcpSession::select_option_for_startup_seed(
    const std::vector<acp::SessionConfigOption>& options, const ConfigOptionCategory& category) {
  for (const auto& o : options) {
    if (o.category && *o.category == category) return &o;
  }
  const auto& aliases = category_aliases(category);
  for (const auto& o : options) {
    for (auto alias : aliases) {
      if (o.id == alias) return &o;
    }
  }
  return nullptr;
}

bool AcpSession::select_option_contains_value(const acp::SessionConfigOption& option, std::string_view value) {
  const auto values = option.flat_options();
  return std::any_of(values.begin(), values.end(), [&](const auto* so) { return so->value == value; });
}

std::vector<PendingStartupConfigSeedResult> AcpSession::resolve_pending_startup_config_seeds_with_mode_normalizer(
    const ModeNormalizer& normalizer) {
  std::vector<PendingStartupConfigSeedResult> results;
  auto seeds = std::exchange(seeds_, {});
  for (auto& seed : seeds) {
    const acp::SessionConfigOption* option =
        advertised_.config_options ? select_option_for_startup_seed(*advertised_.config_options, seed.category)
                                   : nullptr;
    const bool is_mode = seed.category.kind == ConfigOptionCategory::Kind::Mode;
    const bool is_model = seed.category.kind == ConfigOptionCategory::Kind::Model;
    if (!option) {
      // Thought-level preferences wait for a later catalogue.
      if (seed.category.kind == ConfigOptionCategory::Kind::ThoughtLevel) {
        seed_pending_startup_config(seed.category, seed.value);
      }
      results.push_back({PendingStartupConfigSeedResult::Kind::OptionNotAdvertised, seed.category, {}});
      continue;
    }
    std::string candidate = is_mode ? normalizer(seed.value, option->values()) : seed.value;
    if (is_mode) desired_.mode.reset();
    if (is_model) desired_.model.reset();
    if (select_option_contains_value(*option, candidate)) {
      std::string key = option->id;
      set_desired_config(key, std::move(candidate));
      results.push_back({PendingStartupConfigSeedResult::Kind::Applied, seed.category, std::move(key)});
    } else {
      results.push_back({PendingStartupConfigSeedResult::Kind::ValueNotSelectable, seed.category, {}});
    }
  }
  return results;
}

std::optional<std::string> AcpSession::clear_invalid_desired_mode() {
  if (!desired_.mode || mode_count(advertised_.modes) == 0) return std::nullopt;
  const auto& modes = *advertised_.modes->available_modes;
  if (std::any_of(modes.begin(), modes.end(), [&](const acp::SessionMode& m) { return m.id == *desired_.mode; })) {
    return std::nullopt;
  }
  return std::exchange(desired_.mode, std::nullopt);
}

std::optional<std::string> AcpSession::clear_invalid_desired_model() {
  if (!desired_.model || !kalvex::text::is_blank(*desired_.model)) return std::nullopt;
  return std::exchange(desired_.model, std::nullopt);
}

std::vector<ReconcileAction> AcpSession::plan_reconcile() const {
  std::vector<ReconcileAction> out;
  if (desired_.mode && observed_.mode != desired_.mode) {
    out.push_back({ReconcileAction::Kind::SetMode, {}, *desired_.mode});
  }
  if (desired_.model && observed_.model != desired_.model) {
    out.push_back({ReconcileAction::Kind::SetModel, {}, *desired_.model});
  }
  for (const auto& [key, value] : desired_.config_values) {
    auto it = observed_.config_values.find(key);
    if (it != observed_.config_values.end() && it->second == value) continue;
    out.push_back({ReconcileAction::Kind::SetConfigOption, key, value});
  }
  return out;
}

ConfigSnapshot AcpSession::config_snapshot() const {
  ConfigSnapshot s;
  if (!advertised_.config_options) {
    if (advertised_.modes) {
      s.options.push_back(cat::dto_from_modes(*advertised_.modes));
      s.sources.push_back(OptionSource::ModeCatalog);
    }
    if (advertised_.models) {
      s.options.push_back(cat::dto_from_models(*advertised_.models));
      s.sources.push_back(OptionSource::ModelCatalog);
    }
    return s;
  }
  const auto& options = *advertised_.config_options;
  for (const auto& o : options) {
    s.options.push_back(cat::dto_from_sdk_option(o));
    s.sources.push_back(OptionSource::RealOption);
  }
  const bool has_mode = std::any_of(options.begin(), options.end(), [](const auto& o) {
    return cat::real_option_matches_category_or_id(o, ConfigOptionCategory::mode(), "mode");
  });
  const bool has_model = std::any_of(options.begin(), options.end(), [](const auto& o) {
    return cat::real_option_matches_category_or_id(o, ConfigOptionCategory::model(), "model");
  });
  if (!has_mode && mode_count(advertised_.modes) > 0) {
    s.options.push_back(cat::dto_from_modes(*advertised_.modes));
    s.sources.push_back(OptionSource::ModeCatalog);
  }
  if (!has_model && model_count(advertised_.models) > 0) {
    s.options.push_back(cat::dto_from_models(*advertised_.models));
    s.sources.push_back(OptionSource::ModelCatalog);
  }
  return s;
}

}  // namespace kalvexcore_ai_agent::acp_agent
