#pragma once
// AssistantService: assistant definitions (builtin from the manifest,
// user-made, and one generated per usable agent) with their overlays and
// preferences, the start-up bootstrap of that storage, the projection of an
// assistant onto the managed agents, the managed avatar files, the rule and
// skill files (as the conversation service's and the skill routes'
// AssistantRuleDispatcher), the read model and every change the routes make.
//
//   auto service = AssistantService::create(deps);
//   if (auto done = co_await service->bootstrap_assistant_storage(); !done) -> start-up ends
//   auto agents = co_await service->reconcile_generated_assistants();
//
// Any task may call it; it holds no lock and keeps no state of its own
// between calls (the database's unique indexes keep concurrent writers
// apart). Database work runs on the pool; avatar files are handled in
// blocking jobs by the asynchronous operations. The synchronous avatar
// operations touch the file system on the calling thread.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/agent_discovery.hpp"
#include "api-types/assistant.hpp"
#include "kalvexcore-assistant/builtin.hpp"
#include "kalvexcore-assistant/error.hpp"
#include "kalvexcore-assistant/service/avatar.hpp"
#include "kalvexcore-assistant/service/edits.hpp"
#include "kalvexcore-assistant/service/projection.hpp"
#include "kalvexcore-conversation/assistant_dispatch.hpp"
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/assistants.hpp"
#include "kalvexcore-db/repos/legacy_assistants.hpp"
#include "kalvexcore-db/repos/providers.hpp"

namespace kalvexcore_assistant {

template <class T>
using Result = boost::asio::awaitable<std::expected<T, AssistantError>>;

// The agents assistants can be bound to, in the catalogue's order (sort
// order, then name). The program fills it from the agent registry.
class AssistantAgentCatalogPort {
 public:
  virtual ~AssistantAgentCatalogPort() = default;
  virtual Result<std::vector<kalvex::api::AgentManagementRow>> list_management_agents() = 0;
};

struct AssistantServiceDeps {
  std::filesystem::path data_dir;  // holds "assistant-avatars" (and the rule and skill folders)
  kalvex::db::Database db;
  std::shared_ptr<kalvex::db::IAssistantDefinitionRepository> definitions;
  std::shared_ptr<kalvex::db::IAssistantOverlayRepository> overlays;
  std::shared_ptr<kalvex::db::IAssistantPreferenceRepository> preferences;
  std::shared_ptr<kalvex::db::IAssistantRepository> legacy_assistants;
  std::shared_ptr<kalvex::db::IAssistantOverrideRepository> legacy_overrides;
  std::shared_ptr<kalvex::db::IProviderRepository> providers;
  std::shared_ptr<const BuiltinAssistantRegistry> builtin;
  // Null: no generated assistant is made and reads project onto no agent.
  std::shared_ptr<AssistantAgentCatalogPort> agent_catalog;
};

// The `id` and `assistant_id` a definition is written under.
struct DefinitionIdentity {
  std::string id;
  std::string assistant_id;
  friend bool operator==(const DefinitionIdentity&, const DefinitionIdentity&) = default;
};

// The definitions (deleted ones too) and overlays a pass over the storage
// reads once, kept in step with what the pass writes, so that each of its
// lookups is no query of its own. Only the pass that owns it writes to it.
struct StoredAssistants {
  std::vector<kalvex::db::AssistantDefinitionRow> definitions;
  std::vector<kalvex::db::AssistantOverlayRow> overlays;

  // By the unique keys, as the repository's lookups find them.
  const kalvex::db::AssistantDefinitionRow* by_source_ref(std::string_view source, std::string_view source_ref) const;
  const kalvex::db::AssistantDefinitionRow* by_assistant_id(std::string_view assistant_id) const;
  const kalvex::db::AssistantDefinitionRow* live_by_id(std::string_view id) const;
  const kalvex::db::AssistantDefinitionRow* live_by_assistant_id(std::string_view assistant_id) const;
  bool has_overlay(std::string_view definition_id) const;
  // The rule of resolve_definition_identity on these rows.
  DefinitionIdentity identity(std::string_view source, const std::optional<std::string>& source_ref,
                              std::string assistant_id) const;
  // A row as written: replaces the one of its id or joins.
  void put(kalvex::db::AssistantDefinitionRow row);
  void put(kalvex::db::AssistantOverlayRow row);
};

// The dispatcher's error for an assistant error: NotFound, BadRequest and
// Internal keep their text; Forbidden and Conflict become Internal with the
// whole display text.
kalvexcore_conversation::AssistantDispatchError to_dispatch_error(const AssistantError& error);

class AssistantService final : public kalvexcore_conversation::AssistantRuleDispatcher {
 public:
  static std::shared_ptr<AssistantService> create(AssistantServiceDeps deps);
  explicit AssistantService(AssistantServiceDeps deps);

  const AssistantServiceDeps& deps() const { return deps_; }
  const BuiltinAssistantRegistry& builtin() const { return *deps_.builtin; }

  // ---- Storage bootstrap (once per start, before any request) ----------------
  // The six steps in order; the first error ends it (start-up then ends).
  // Every step can run again harmlessly: nothing marks the work done.
  // The steps share one read of the definitions and overlays (`stored`),
  // read again only after a step that wrote through another path.
  Result<void> bootstrap_assistant_storage();
  // One definition per manifest entry, refreshed on every start; the user's
  // default model, permission and thought level of a live builtin stay.
  Result<void> materialize_builtin_definitions(StoredAssistants& stored);
  Result<void> soft_delete_removed_builtin_definitions(StoredAssistants& stored);
  // Legacy "assistants" rows without any definition (live or deleted)
  // become user definitions; a row that fails is logged and tried again at
  // the next start. True when a row was handed to the upsert.
  Result<bool> sync_legacy_user_assistants_to_new_tables(const StoredAssistants& stored);
  Result<void> sync_legacy_user_assistant_to_new_tables(const StoredAssistants& stored,
                                                       const kalvex::db::AssistantRow& row);
  // Definitions whose "user_asset" avatar no longer resolves take the
  // assistant's managed file, if any, else no avatar.
  Result<void> reconcile_user_avatar_assets(StoredAssistants& stored);
  // Legacy override rows become overlays where a live definition has none.
  Result<void> sync_legacy_overrides_to_new_states(StoredAssistants& stored);

  // ---- Generated assistants --------------------------------------------------
  // Creates or refreshes the generated assistant of every eligible agent
  // (enabled, installed, "acp" or "kalvexng", not an extension's, online or
  // unchecked); never deletes. Returns the whole agent list for projection.
  Result<std::vector<kalvex::api::AgentManagementRow>> reconcile_generated_assistants();
  // The same pass over rows already read (the bootstrap's), which it keeps
  // in step with its writes.
  Result<std::vector<kalvex::api::AgentManagementRow>> reconcile_generated_assistants(StoredAssistants& stored);
  // One agent of a pass; `creation_counter` is the pass's, raised for each
  // overlay it is about to write.
  Result<void> reconcile_generated_assistant(StoredAssistants& stored, std::int64_t new_count,
                                             const kalvex::api::AgentManagementRow& agent,
                                             std::int64_t& creation_counter, std::int64_t base_sort_order,
                                             bool has_generated);
  // The definition with this source and source_ref, else the one with this
  // assistant id (deleted rows included in both), else a new id.
  Result<DefinitionIdentity> resolve_definition_identity(std::string source, std::optional<std::string> source_ref,
                                                         std::string assistant_id);

  // ---- Projection and agent resolution ---------------------------------------
  Result<AssistantRuntimeProjection> project_definition(const kalvex::db::AssistantDefinitionRow& definition,
                                                        const std::optional<kalvex::db::AssistantOverlayRow>& overlay,
                                                        std::span<const kalvex::api::AgentManagementRow> agents);
  // BadRequest "Unknown agent_ref '…'" when no agent row binds the reference.
  Result<std::string> resolve_agent_id_for_agent_ref(std::string agent_ref);
  // BadRequest "agent_id is required" / "Unknown agent_id '…'".
  Result<std::string> resolve_runtime_backend_for_agent_id(std::string agent_id);
  // The built-in engine's agent, once at least one provider is enabled.
  Result<std::string> resolve_default_agent_id();
  // Builtin by the manifest, else by the live definition; User when
  // there is none or the lookup fails.
  boost::asio::awaitable<kalvex::api::AssistantSource> classify_source(std::string assistant_id);
  // What an assistant without overlay counts as (assistant_state_for_definition).
  bool enabled_without_overlay(const kalvex::db::AssistantDefinitionRow& definition) const;

  // ---- User definitions from legacy-shaped rows ------------------------------
  // Writes the user definition of the row (source "user", identity by
  // source_ref then assistant id) and, when it has none, its overlay at the
  // end of the list. Without an agent id a new definition takes the default
  // agent and an existing one keeps its agent.
  Result<void> upsert_definition_from_legacy_user_row(const kalvex::db::AssistantRow& row,
                                                      std::optional<std::string> agent_id);
  // The highest sort order of any overlay plus 1000, at least 1000.
  Result<std::int32_t> next_user_sort_order();
  // The typed avatar of a legacy avatar text; may copy a local image into
  // the managed folder. Synchronous (file system).
  std::expected<StoredAvatar, AssistantError> normalize_legacy_user_avatar_input(
      std::string_view assistant_id, const std::optional<std::string>& avatar, const SparedStems& spared = {});

  // ---- Managed avatar files --------------------------------------------------
  std::filesystem::path avatar_folder() const { return deps_.data_dir / kAvatarFolder; }
  // The value to store for a client's avatar input (none clears it); may
  // copy a local image and remove the assistant's earlier files.
  std::expected<std::optional<std::string>, AssistantError> normalize_user_avatar_input(
      std::string_view assistant_id, const std::optional<std::string>& avatar, const SparedStems& spared = {});
  // Copies an image into the folder as "<id>.<ext>" and answers that name.
  // BadRequest for an id that cannot name a file there or an image type
  // that is not accepted.
  std::expected<std::string, AssistantError> persist_user_avatar_file(std::string_view assistant_id,
                                                                      const std::filesystem::path& source,
                                                                      const SparedStems& spared = {});
  std::optional<std::filesystem::path> find_existing_user_avatar_file(std::string_view assistant_id) const;
  std::optional<AvatarAsset> read_user_avatar_asset_by_filename(std::string_view file_name) const;
  bool user_asset_avatar_value_is_renderable(const kalvex::db::AssistantDefinitionRow& definition) const;
  std::optional<std::string> avatar_display_value(const kalvex::db::AssistantDefinitionRow& definition) const;
  // The stems in the folder that begin with "<id>." and are the assistant id
  // of another live definition: what removing the id's files must spare.
  Result<SparedStems> spared_avatar_stems(std::string assistant_id);
  // Removes the assistant's rule, skill and avatar files; never fails.
  boost::asio::awaitable<void> cleanup_user_assets(std::string assistant_id);

  // ---- Rule and skill files (AssistantRuleDispatcher) ------------------------
  // Builtin assistants read their rules from the catalogue and have no skill
  // text; their files cannot be written or deleted (InvalidRequest).
  std::filesystem::path rule_folder() const;
  std::filesystem::path skill_folder() const;
  DispatchResult<std::string> read_rule(std::string assistant_id, std::optional<std::string> locale) override;
  DispatchResult<void> write_rule(std::string assistant_id, std::optional<std::string> locale,
                                  std::string content) override;
  DispatchResult<bool> delete_rule(std::string assistant_id) override;
  DispatchResult<std::string> read_skill(std::string assistant_id, std::optional<std::string> locale) override;
  DispatchResult<void> write_skill(std::string assistant_id, std::optional<std::string> locale,
                                   std::string content) override;
  DispatchResult<bool> delete_skill(std::string assistant_id) override;
  // Blocking: the locale's file, then the file without locale, then any
  // locale file of the assistant; "" when none.
  std::string read_user_rule_with_fallback(std::string_view assistant_id,
                                           std::optional<std::string_view> locale) const;
  // The catalogue's rule of the trimmed locale, else of "en-US"; "" when none.
  std::string read_builtin_rule_with_fallback(std::string_view assistant_id,
                                              std::optional<std::string_view> locale) const;

  // ---- Read model ------------------------------------------------------------
  // Every assistant, generated ones reconciled first, sorted by sort order,
  // then most recent use first (stable); legacy override rows of assistants
  // not listed are removed on the way.
  Result<std::vector<kalvex::api::AssistantResponse>> list();
  // NotFound "assistant '<id>' not found" for an id without a live
  // definition or a generated assistant whose agent is gone.
  Result<kalvex::api::AssistantResponse> get(std::string assistant_id);
  Result<kalvex::api::AssistantDetailResponse> get_detail(std::string assistant_id,
                                                          std::optional<std::string> locale);
  // The avatar image the avatar route serves; none when there is no image.
  boost::asio::awaitable<std::optional<AvatarAsset>> avatar_asset(std::string assistant_id);
  // Synchronous (reads a user avatar file); writes nothing.
  std::expected<kalvex::api::AssistantResponse, AssistantError> definition_to_response(
      const kalvex::db::AssistantDefinitionRow& definition,
      const std::optional<kalvex::db::AssistantOverlayRow>& overlay,
      const AssistantRuntimeProjection& projection) const;
  std::expected<kalvex::api::AssistantDetailResponse, AssistantError> definition_to_detail_response(
      const kalvex::db::AssistantDefinitionRow& definition,
      const std::optional<kalvex::db::AssistantOverlayRow>& overlay,
      const std::optional<kalvex::db::AssistantPreferenceRow>& preferences, std::string rule_text,
      const AssistantRuntimeProjection& projection) const;

  // ---- Changes -----------------------------------------------------------------
  // What each class accepts: builtin only "agent_id" and the scalar
  // defaults, generated everything but its identity, user-made everything.
  // Columns a request does not carry keep their value.
  Result<kalvex::api::AssistantResponse> update(std::string assistant_id, kalvex::api::UpdateAssistantRequest request);
  Result<void> apply_detail_overrides(std::string assistant_id, SerializedDetailOverrides overrides,
                                      bool agent_changed);
  // Remembers the defaults just set as the user's last choices (a default
  // switched from "fixed" to "auto" forgets its choice); a row left empty is
  // removed.
  Result<void> sync_preferences_from_defaults_request(kalvex::db::AssistantDefinitionRow definition,
                                                      std::optional<kalvex::db::AssistantDefinitionRow> previous,
                                                      std::optional<kalvex::api::AssistantDefaultsRequest> defaults);
  // A new user-made assistant (the legacy row, then its definition).
  Result<kalvex::api::AssistantResponse> create_assistant(kalvex::api::CreateAssistantRequest request);
  // Records one by one; a record's failure is counted and reported, only a
  // failed definition write ends the request.
  Result<kalvex::api::ImportAssistantsResult> import_assistants(kalvex::api::ImportAssistantsRequest request);
  // Enabled flag, sort order and last use; what the request leaves out keeps
  // the overlay's value, else the legacy override's.
  Result<kalvex::api::AssistantResponse> set_state(std::string assistant_id,
                                                   kalvex::api::SetAssistantStateRequest request);
  // Only user-made assistants: Forbidden for builtin and generated ones.
  Result<void> delete_assistant(std::string assistant_id);

 private:
  // What a single read starts from: the live definition (generated ones
  // reconciled first), its overlay and its projection.
  struct ReadableAssistant {
    kalvex::db::AssistantDefinitionRow definition;
    std::optional<kalvex::db::AssistantOverlayRow> overlay;
    AssistantRuntimeProjection projection;
  };
  Result<ReadableAssistant> readable_assistant(std::string assistant_id);
  // The pass of reconcile_generated_assistants over a catalogue read.
  Result<std::vector<kalvex::api::AgentManagementRow>> reconcile_with_agents(
      StoredAssistants& stored, std::vector<kalvex::api::AgentManagementRow> agents);

  AssistantServiceDeps deps_;
};

}  // namespace kalvexcore_assistant
