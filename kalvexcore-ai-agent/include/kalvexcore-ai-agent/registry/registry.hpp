#pragma once
// The agent registry: the in-memory catalogue of every agent row of the
// agent_metadata table, decoded, given its engine home and probed, with the
// reason why an agent cannot be launched right now.
//
//   auto registry = AgentRegistry::create(repo);
//   registry->set_agent_homes_root(data_dir / "agent-home");
//   if (auto done = co_await registry->hydrate(); !done) -> start-up fails
//
// Both maps sit behind their own reader-writer lock, held only to copy or
// swap, never across a wait; records and reasons are handed out as copies.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api-types/agent_discovery.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-ai-agent/manager/acp/catalog_forwarder.hpp"
#include "kalvexcore-db/models/agent_metadata.hpp"
#include "kalvexcore-db/repos/agent_metadata.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/shutdown.hpp"

namespace kalvexcore_ai_agent::factory {
class IAgentCatalog;
}

namespace kalvexcore_ai_agent::registry {

using kalvex::api::AgentMetadata;

// Why an agent cannot be launched; `subject` and `detail` are the texts the
// kind carries, in order (empty when it carries fewer).
struct UnavailableReason {
  enum class Kind {
    Disabled,
    NoCommand,
    BridgeMissing,
    PrimaryMissing,
    PrimaryUnusable,
    CommandMissing,
    ManagedRuntimeUnavailable,
  };
  Kind kind = Kind::Disabled;
  std::string subject;
  std::string detail;

  static UnavailableReason disabled() { return {Kind::Disabled, {}, {}}; }
  static UnavailableReason no_command() { return {Kind::NoCommand, {}, {}}; }
  static UnavailableReason bridge_missing(std::string bin) { return {Kind::BridgeMissing, std::move(bin), {}}; }
  static UnavailableReason primary_missing(std::string bin) { return {Kind::PrimaryMissing, std::move(bin), {}}; }
  static UnavailableReason primary_unusable(std::string bin, std::string detail) {
    return {Kind::PrimaryUnusable, std::move(bin), std::move(detail)};
  }
  static UnavailableReason command_missing(std::string cmd) { return {Kind::CommandMissing, std::move(cmd), {}}; }
  static UnavailableReason managed_runtime_unavailable(std::string resource, std::string detail) {
    return {Kind::ManagedRuntimeUnavailable, std::move(resource), std::move(detail)};
  }

  // The user-facing line ("spawn command `x` not on $PATH").
  std::string to_string() const;
  // The snapshot error code of the kind ("command_missing").
  std::string_view code() const;
  friend bool operator==(const UnavailableReason&, const UnavailableReason&) = default;
};

using DecodedAgent = std::pair<AgentMetadata, std::optional<UnavailableReason>>;

// ---- row decoding ----

// None when the row's agent type or source is not a known name (no log).
// With `probe` the PATH probe decides availability; without it the stored
// snapshot does.
std::optional<DecodedAgent> decode_row(kalvex::db::AgentMetadataRow row, bool probe);

// Agent type "kalvexng" and source "internal", ASCII case ignored.
bool is_internal_kalvex_cli_row(const kalvex::db::AgentMetadataRow& row);

// ---- probes ----

// Exactly one of the two is set.
std::pair<std::optional<std::string>, std::optional<UnavailableReason>> probe_with_reason(const AgentMetadata& entry);
// An explicit path that exists, a managed Node.js tool when the runtime is
// supported, or a PATH look-up.
std::optional<std::string> probe_command_candidate(std::string_view candidate);
void log_probe_result(const AgentMetadata& entry, const std::optional<UnavailableReason>& reason);
// The summary's unavailable_ids: at most 12 ids, then ", … (+N more)".
std::string unavailable_ids_text(const std::vector<std::string>& ids);
void log_availability_summary(const std::unordered_map<std::string, AgentMetadata>& agents, std::string_view message);

// ---- engine homes and override keys ----

// Keys a user's environment override may not set (ASCII case ignored).
bool is_blocked_override_env_key(std::string_view key);
// Points the engine's home variables of `backend` at `home`; entries the
// list already names win. Creates the home directory for the engines that
// need it (a failure is logged).
void apply_engine_home_env(std::string_view backend, const std::filesystem::path& home,
                           std::vector<kalvex::api::AgentEnvEntry>& env);

// ---- snapshot codes and management rows ----

// Advice for an availability code; empty for a code it does not know.
std::string_view guidance_for_snapshot_error_code(std::string_view code);

struct ManagementDiagnostics {
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::string> guidance;
  std::optional<kalvex::json> error_details;
  friend bool operator==(const ManagementDiagnostics&, const ManagementDiagnostics&) = default;
};
ManagementDiagnostics derive_management_diagnostics(const AgentMetadata& entry,
                                                    kalvex::api::AgentManagementStatus status,
                                                    const std::optional<UnavailableReason>& reason);
std::optional<kalvex::json> resolve_model_selection_dto(const AgentMetadata& entry);
kalvex::api::AgentManagementStatus management_status(const AgentMetadata& entry, bool has_reason);
kalvex::api::AgentManagementRow build_management_row(const AgentMetadata& entry,
                                                     const std::optional<UnavailableReason>& reason);

// ---- the registry ----

struct RegistrySettings {
  // Limit of one "--version" check of a built-in CLI.
  std::chrono::milliseconds version_timeout{std::chrono::seconds(5)};
  // Checks running at once during hydrate.
  std::size_t max_concurrent_checks = 8;
};

class AgentRegistry : public std::enable_shared_from_this<AgentRegistry> {
  struct Private {};

 public:
  static std::shared_ptr<AgentRegistry> create(std::shared_ptr<kalvex::db::IAgentMetadataRepository> repository,
                                               RegistrySettings settings = {});
  AgentRegistry(Private, std::shared_ptr<kalvex::db::IAgentMetadataRepository> repository,
                std::pair<acp_agent::CatalogSender, kalvex::MpscReceiver<acp_agent::CatalogUpdate>> queue,
                RegistrySettings settings);

  // Starts the one consumer of the catalogue queue on `ex` (later calls do
  // nothing); updates sent before wait in the queue. The consumer holds the
  // registry weakly: it ends when the registry goes away or `shutdown` fires.
  void start_catalog_consumer(boost::asio::any_io_executor ex, kalvex::ShutdownSignal& shutdown);
  AgentRegistry(const AgentRegistry&) = delete;
  AgentRegistry& operator=(const AgentRegistry&) = delete;

  const std::shared_ptr<kalvex::db::IAgentMetadataRepository>& repository() const { return repository_; }
  // Every clone feeds this registry's queue (256 updates; a full queue drops).
  const acp_agent::CatalogSender& catalog_sender() const { return catalog_sender_; }

  void set_agent_homes_root(std::filesystem::path root);
  void apply_agent_homes(AgentMetadata& entry) const;

  // Replaces both maps with the whole table; "load agent_metadata: {}" on a
  // database failure (nothing changes then).
  boost::asio::awaitable<std::expected<void, AgentError>> hydrate();
  // Refreshes one agent: its fresh record, or none when the row is gone or
  // cannot be decoded (both map entries are then removed).
  boost::asio::awaitable<std::expected<std::optional<AgentMetadata>, AgentError>> reload_one(std::string id);

  std::optional<AgentMetadata> get(std::string_view id) const;
  std::optional<AgentMetadata> find_builtin_by_backend(std::string_view backend) const;
  std::optional<UnavailableReason> unavailable_reason(std::string_view id) const;
  std::vector<AgentMetadata> list_all_including_hidden() const;
  // Sorted by sort_order, then name bytes (stable).
  std::vector<kalvex::api::AgentManagementRow> list_management_rows() const;
  std::optional<kalvex::api::AgentManagementRow> management_row_by_id(std::string_view id) const;
  // Every record with its reason (an available one never carries one).
  std::vector<DecodedAgent> diagnostic_snapshot() const;

  // One catalogue update: merged, stored, decoded without probing and put in
  // place keeping the agent's last probe.
  boost::asio::awaitable<std::expected<void, AgentError>> apply_handshake_inner(std::string agent_id,
                                                                                kalvex::api::AgentHandshake handshake);
  void update_cached_unavailable_reason(const std::string& id, std::optional<UnavailableReason> reason);

 private:
  // The "--version" check of one available built-in agent.
  boost::asio::awaitable<DecodedAgent> validate_cli_availability(DecodedAgent decoded) const;
  boost::asio::awaitable<std::vector<DecodedAgent>> validate_cli_candidates(std::vector<DecodedAgent> decoded) const;
  void remove_entry(const std::string& id);

  std::shared_ptr<kalvex::db::IAgentMetadataRepository> repository_;
  acp_agent::CatalogSender catalog_sender_;
  std::mutex consumer_mutex_;
  std::optional<kalvex::MpscReceiver<acp_agent::CatalogUpdate>> catalog_receiver_;
  RegistrySettings settings_;
  mutable std::shared_mutex agents_mutex_;
  std::unordered_map<std::string, AgentMetadata> agents_;
  mutable std::shared_mutex reasons_mutex_;
  std::unordered_map<std::string, UnavailableReason> unavailable_reasons_;
  mutable std::shared_mutex homes_mutex_;
  std::optional<std::filesystem::path> agent_homes_root_;
};

// The registry as the agent factory reads it.
std::shared_ptr<factory::IAgentCatalog> as_agent_catalog(std::shared_ptr<AgentRegistry> registry);

}  // namespace kalvexcore_ai_agent::registry
