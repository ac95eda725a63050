#pragma once
// AcpSession: the in-memory model of one ACP agent's session. Three views of
// its settings (what the agent advertised, what the server wants, what the
// agent last reported), the session id, and the change events that the
// manager hands on to persistence after each change. Pure state: no locks,
// no protocol calls; the manager holds it behind its session lock.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "api-types/acp.hpp"
#include "kalvexcore-ai-agent/manager/acp/config_catalog.hpp"
#include "kalvexcore-ai-agent/protocol/acp_schema.hpp"
#include "kalvexcore-ai-agent/protocol/error.hpp"
#include "kalvexcore-db/repos/acp_sessions.hpp"

namespace kalvexcore_ai_agent::acp_agent {

using ConfigValues = std::unordered_map<std::string, std::string>;

// A change of the session's id or runtime state, queued for persistence.
struct AcpSessionEvent {
  struct SessionIdAssigned {
    std::string session_id;
    friend bool operator==(const SessionIdAssigned&, const SessionIdAssigned&) = default;
  };
  struct SessionOpened {
    std::string session_id;
    friend bool operator==(const SessionOpened&, const SessionOpened&) = default;
  };
  struct DesiredConfigChanged {
    ConfigValues values;
    friend bool operator==(const DesiredConfigChanged&, const DesiredConfigChanged&) = default;
  };
  struct ModeChanged {
    std::string mode_id;
    friend bool operator==(const ModeChanged&, const ModeChanged&) = default;
  };
  struct ModelChanged {
    std::string model_id;
    friend bool operator==(const ModelChanged&, const ModelChanged&) = default;
  };
  struct ObservedConfigChanged {
    ConfigValues values;
    friend bool operator==(const ObservedConfigChanged&, const ObservedConfigChanged&) = default;
  };
  struct ContextUsageChanged {
    std::string usage_json;
    friend bool operator==(const ContextUsageChanged&, const ContextUsageChanged&) = default;
  };
  std::variant<SessionIdAssigned, SessionOpened, DesiredConfigChanged, ModeChanged, ModelChanged,
               ObservedConfigChanged, ContextUsageChanged>
      change;
  friend bool operator==(const AcpSessionEvent&, const AcpSessionEvent&) = default;
};

struct PendingStartupConfigSeed {
  acp::ConfigOptionCategory category;
  std::string value;
  friend bool operator==(const PendingStartupConfigSeed&, const PendingStartupConfigSeed&) = default;
};

struct PendingStartupConfigSeedResult {
  enum class Kind { Applied, OptionNotAdvertised, ValueNotSelectable };
  Kind kind = Kind::Applied;
  acp::ConfigOptionCategory category;
  std::string key;  // Applied only
  // "option_not_advertised" / "value_not_selectable"; empty when applied.
  std::string_view reason() const;
  friend bool operator==(const PendingStartupConfigSeedResult&, const PendingStartupConfigSeedResult&) = default;
};

struct ReconcileAction {
  enum class Kind { SetMode, SetModel, SetConfigOption };
  Kind kind = Kind::SetMode;
  std::string key;    // SetConfigOption
  std::string value;  // the mode, the model or the option value
  friend bool operator==(const ReconcileAction&, const ReconcileAction&) = default;
};

enum class OptionSource { RealOption, ModeCatalog, ModelCatalog };

// The settings as the client sees them: a value, taken under the lock.
struct ConfigSnapshot {
  std::vector<kalvex::api::AcpConfigOptionDto> options;
  std::vector<OptionSource> sources;

  std::optional<std::string> option_current(std::string_view id) const;
  bool observed_matches(std::string_view id, std::string_view value) const;
  std::vector<std::string> selectable_values(std::string_view id) const;
};

struct ConfigSetPath {
  enum class Kind { LegacyMode, LegacyModel, ConfigOption, Unsupported };
  Kind kind = Kind::Unsupported;
  std::string option_id;       // ConfigOption
  bool option_exists = false;  // Unsupported: true when only the value is not offered
  // "config_option", "legacy_mode", "legacy_model".
  std::string_view label() const;
  // "session/set_config_option", "session/set_mode", "session/set_model".
  std::string_view method() const;
};

namespace config_options {
ConfigSetPath resolve_set_path(const ConfigSnapshot& snapshot, std::string_view option_id, std::string_view value);
}

struct CatalogPreload {
  std::size_t mode_catalog_count = 0;
  std::size_t model_catalog_count = 0;
  bool mode_preloaded = false;
  bool model_preloaded = false;
};

// Maps a requested mode and an option's selectable values onto the value to
// use (the agent's mode normaliser).
using ModeNormalizer = std::function<std::string(std::string_view requested, const std::vector<std::string>& values)>;

class AcpSession {
 public:
  struct Advertised {
    std::optional<acp::SessionModeState> modes;
    std::optional<acp::SessionModelState> models;
    std::optional<acp::UsageUpdate> context_usage;
    std::optional<acp::AgentCapabilities> agent_capabilities;
    std::optional<std::vector<acp::SessionConfigOption>> config_options;
    std::optional<std::vector<kalvex::json>> auth_methods;
    std::optional<std::vector<acp::AvailableCommand>> available_commands;
  };
  struct Settings {
    std::optional<std::string> mode;
    std::optional<std::string> model;
    ConfigValues config_values;
  };

  explicit AcpSession(bool modes_not_permission_catalog = false)
      : modes_not_permission_catalog_(modes_not_permission_catalog) {}

  // State, read by the manager and by tests.
  const Advertised& advertised() const { return advertised_; }
  const Settings& desired() const { return desired_; }
  const Settings& observed() const { return observed_; }
  Settings& desired_mut() { return desired_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  bool opened() const { return opened_; }
  void set_opened(bool v) { opened_ = v; }
  bool session_new_prelude_pending() const { return prelude_pending_; }
  void set_session_new_prelude_pending(bool v) { prelude_pending_ = v; }
  // Reads and clears the prelude flag.
  bool take_session_new_prelude();
  bool modes_not_permission_catalog() const { return modes_not_permission_catalog_; }
  const std::optional<protocol::CloseReason>& last_close_reason() const { return last_close_reason_; }
  void set_last_close_reason(protocol::CloseReason r) { last_close_reason_ = std::move(r); }
  bool config_update_in_progress() const { return config_update_in_progress_; }
  void set_config_update_in_progress(bool v) { config_update_in_progress_ = v; }
  const std::vector<PendingStartupConfigSeed>& pending_startup_seeds() const { return seeds_; }
  const std::vector<AcpSessionEvent>& pending_events() const { return pending_events_; }
  std::vector<AcpSessionEvent> take_pending_events();
  void set_agent_capabilities(acp::AgentCapabilities caps) { advertised_.agent_capabilities = std::move(caps); }

  void set_session_id(std::string id);
  void clear_session_id();
  void preload_persisted(const kalvex::db::PersistedSessionState& state);
  CatalogPreload preload_advertised_catalogs(std::optional<acp::SessionModeState> modes,
                                             std::optional<acp::SessionModelState> models);
  void apply_advertised_auth_methods(std::vector<kalvex::json> methods);
  void apply_advertised_commands(std::vector<acp::AvailableCommand> commands);
  void apply_advertised_modes(acp::SessionModeState modes);
  void apply_advertised_models(acp::SessionModelState models);
  void apply_advertised_config_options(std::vector<acp::SessionConfigOption> incoming);
  void apply_observed_mode(std::string mode_id);
  void apply_observed_model(std::string model_id);
  void confirm_mode(std::string mode_id);
  void confirm_model(std::string model_id);
  void apply_context_usage(acp::UsageUpdate usage);
  void set_desired_config(std::string key, std::string value);
  void seed_pending_startup_config(acp::ConfigOptionCategory category, std::string value);
  std::vector<PendingStartupConfigSeedResult> resolve_pending_startup_config_seeds_with_mode_normalizer(
      const ModeNormalizer& normalizer);
  std::optional<std::string> clear_invalid_desired_mode();
  std::optional<std::string> clear_invalid_desired_model();
  std::vector<ReconcileAction> plan_reconcile() const;
  ConfigSnapshot config_snapshot() const;

  static const acp::SessionConfigOption* select_option_for_startup_seed(
      const std::vector<acp::SessionConfigOption>& options, const acp::ConfigOptionCategory& category);
  static bool select_option_contains_value(const acp::SessionConfigOption& option, std::string_view value);

 private:
  void queue(AcpSessionEvent::ModeChanged e) { pending_events_.push_back({std::move(e)}); }
  void queue(AcpSessionEvent::ModelChanged e) { pending_events_.push_back({std::move(e)}); }

  Advertised advertised_;
  std::vector<PendingStartupConfigSeed> seeds_;
  Settings desired_;
  std::vector<AcpSessionEvent> pending_events_;
  std::optional<std::string> session_id_;
  Settings observed_;
  std::optional<protocol::CloseReason> last_close_reason_;
  bool opened_ = false;
  bool prelude_pending_ = false;
  bool modes_not_permission_catalog_ = false;
  bool config_update_in_progress_ = false;
};

}  // namespace kalvexcore_ai_agent::acp_agent
