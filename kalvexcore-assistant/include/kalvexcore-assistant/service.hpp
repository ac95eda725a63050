#pragma once
// AssistantService: assistant definitions (builtin from the manifest,
// user-made, and one generated per usable agent) with their overlays and
// preferences, the start-up bootstrap of that storage, the projection of an
// assistant onto the managed agents, and the managed avatar files.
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
#include "kalvexcore-assistant/service/projection.hpp"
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

class AssistantService {
 public:
  static std::shared_ptr<AssistantService> create(AssistantServiceDeps deps);
  explicit AssistantService(AssistantServiceDeps deps);

  const AssistantServiceDeps& deps() const { return deps_; }
  const BuiltinAssistantRegistry& builtin() const { return *deps_.builtin; }

  // ---- Storage bootstrap (once per start, before any request) ----------------
  // The six steps in order; the first error ends it (start-up then ends).
  // Every step can run again harmlessly: nothing marks the work done.
  Result<void> bootstrap_assistant_storage();
  // One definition per manifest entry, refreshed on every start; the user's
  // default model, permission and thought level of a live builtin stay.
  Result<void> materialize_builtin_definitions();
  Result<void> soft_delete_removed_builtin_definitions();
  // Legacy "assistants" rows without any definition (live or deleted)
  // become user definitions; a row that fails is logged and tried again at
  // the next start.
  Result<void> sync_legacy_user_assistants_to_new_tables();
  Result<void> sync_legacy_user_assistant_to_new_tables(const kalvex::db::AssistantRow& row);
  // Definitions whose "user_asset" avatar no longer resolves take the
  // assistant's managed file, if any, else no avatar.
  Result<void> reconcile_user_avatar_assets();
  // Legacy override rows become overlays where a live definition has none.
  Result<void> sync_legacy_overrides_to_new_states();

  // ---- Generated assistants --------------------------------------------------
  // Creates or refreshes the generated assistant of every eligible agent
  // (enabled, installed, "acp" or "kalvexng", not an extension's, online or
  // unchecked); never deletes. Returns the whole agent list for projection.
  Result<std::vector<kalvex::api::AgentManagementRow>> reconcile_generated_assistants();
  // One agent of a pass; `creation_counter` is the pass's, raised for each
  // overlay it is about to write.
  Result<void> reconcile_generated_assistant(std::span<const kalvex::db::AssistantDefinitionRow> live_definitions,
                                             std::int64_t new_count, const kalvex::api::AgentManagementRow& agent,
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

 private:
  AssistantServiceDeps deps_;
};

}  // namespace kalvexcore_assistant
