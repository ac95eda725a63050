#pragma once
// The hub installer: index entries become extension folders in the hub
// directory (download, digest, strict unpack in a staging folder, manifest
// check, a swap that puts the old folder back when it fails), then the
// registry reloads, the application registers the extension's agents and
// "hub.state-changed" tells the clients. Also update, uninstall (after
// stopping the processes that run from the folder), the update check and
// the local engines (an agent command of the user's own wrapped as an
// extension, and the probe that checks such a command first).
//
//   HubInstaller installer(index, registry, bus);
//   installer.set_agent_sink(sink);          // once, before it is shared
//   auto result = co_await installer.install("demo");
//
// Everything that changes the hub directory (an install's or update's swap,
// uninstall, local-engine creation) holds the cross-process lock
// "<hub>/.hub-install.lock" while it does; its wait and the file work run
// on the blocking pool. Downloads and unpacking happen before, in a claimed
// staging folder, so a slow server holds up only its own install; changes
// of one name run one at a time in a process. Any thread.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api-types/extension.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-extension/error.hpp"
#include "kalvexcore-extension/hub_index.hpp"
#include "kalvexcore-extension/registry.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"

namespace kalvex::realtime {
class EventBroadcaster;
}

namespace kalvexcore_extension {

inline constexpr const char* kHubStateChangedEvent = "hub.state-changed";

namespace hub {

// "Invalid extension name: '<name>'" for an empty name, one holding "/",
// "\", "..", a NUL, or the name "." (each would reach outside its folder
// or name the hub directory itself); none when it is acceptable.
std::optional<std::string> validate_hub_name(std::string_view name);
// a ranks strictly above b in the full semantic-version order (build
// metadata as the last tie-break); false when either does not parse.
bool is_newer(std::string_view a, std::string_view b);
// <hub>/.staging-<name>-<ms since the epoch>.
std::filesystem::path staging_dir(const std::filesystem::path& hub_dir, std::string_view name);
// "corlin-extension.json" in the folder when it is there, else
// "kalvexcore-extension.json".
std::filesystem::path manifest_path_in(const std::filesystem::path& dir);
// The old folder aside as <hub>/.old-<name>, the staging folder into place,
// the old one removed; when the second rename fails the old folder goes
// back. Blocking.
std::expected<void, ExtensionError> atomic_swap_dir(const std::filesystem::path& staging,
                                                    const std::filesystem::path& target,
                                                    const std::filesystem::path& hub_dir, std::string_view name);

// An exclusive lock on a staging folder's own descriptor, held while the
// descriptor is open: a folder whose claim can be taken belongs to no live
// install.
using StagingClaim = kalvex::UniqueFd;
// Creates the folder (and its parents) and claims it. Blocking.
std::expected<StagingClaim, std::error_code> claim_staging_dir(const std::filesystem::path& staging);
// What a dead install left in the hub directory: staging folders nobody
// claims are removed; a parked ".old-<name>" goes back to <name> when that
// is missing (the owner died between the two renames of a swap), else it is
// removed. The caller holds the install lock. Blocking; the number removed.
std::size_t recover_interrupted_installs(const std::filesystem::path& hub_dir);

// The install lock: held while the value lives.
using InstallLock = kalvexcore_runtime::node_runtime::managed::InstallLockGuard;
// Opens (creates) <hub>/.hub-install.lock and waits for its exclusive lock.
// Blocking: call it on the blocking pool.
std::expected<InstallLock, ExtensionError> acquire_install_lock(const std::filesystem::path& hub_dir);

// The manifest of the folder read, parsed and validated ("$file:" left as
// written), its contributions resolved as the registry would. Blocking.
std::expected<void, ExtensionError> verify_installation(const std::filesystem::path& dir);
// The ACP adapters the folder's manifest contributes, resolved. Blocking.
std::expected<std::vector<ResolvedAcpAdapter>, ExtensionError> resolve_adapters(const std::filesystem::path& dir);

// The extended regular expression that finds `dir` in a command line: the
// path with its special characters escaped, followed by "/", a blank or the
// end, so the folder "foo" never matches processes of "foobar".
std::string process_search_pattern(const std::filesystem::path& dir);
// Kills (SIGKILL, through pkill) the processes whose command line runs from
// the folder; the number pgrep found, 0 when none or when the scan failed
// (logged). Never fails.
boost::asio::awaitable<std::size_t> terminate_processes_holding(std::filesystem::path dir);

}  // namespace hub

namespace local_engines {

// The probe's four stage limits.
struct AcpWalkTimeouts {
  std::chrono::milliseconds initialize{5000};
  std::chrono::milliseconds session_new{3000};
  std::chrono::milliseconds prompt{10000};
  std::chrono::milliseconds close{3000};
};

// "initialize", "session/new", one "session/prompt", "session/close" over
// the program's standard streams (line-delimited JSON-RPC), one step per
// stage until the first failure; the process and its group are killed and
// reaped before it returns.
boost::asio::awaitable<std::vector<kalvex::api::LocalCliProbeStep>> acp_walk(std::filesystem::path program,
                                                                               std::vector<std::string> args);
boost::asio::awaitable<std::vector<kalvex::api::LocalCliProbeStep>> acp_walk_with_timeouts(
    std::filesystem::path program, std::vector<std::string> args, AcpWalkTimeouts timeouts);

kalvex::api::LocalCliProbeStep ok_step(std::string id);
kalvex::api::LocalCliProbeStep fail_step(std::string id, std::string message);

// The trimmed SVG text (none for an absent or blank icon), or the refusal.
std::expected<std::optional<std::string>, std::string> validate_icon_svg(const std::optional<std::string>& icon);
// The first line with something besides white space (trimmed, 500
// characters at most) of the bytes read as UTF-8.
std::optional<std::string> first_nonempty_line(std::string_view bytes);

inline constexpr std::size_t kIconMaxBytes = 65536;
inline constexpr std::chrono::seconds kVersionRunLimit{5};

}  // namespace local_engines

class HubInstaller {
 public:
  HubInstaller(HubIndexManager index, std::shared_ptr<ExtensionRegistry> registry,
               std::shared_ptr<kalvex::realtime::EventBroadcaster> events);

  void set_agent_sink(std::shared_ptr<AgentContributionSink> sink) { sink_ = std::move(sink); }

  // A copy (copies share the refresh lock).
  HubIndexManager index() const { return index_; }
  const std::filesystem::path& hub_dir() const { return index_.install_target_dir(); }

  // "installing", then "installed" or "failed"; never fails otherwise.
  boost::asio::awaitable<kalvex::api::HubOperationResponse> install(std::string name);
  boost::asio::awaitable<kalvex::api::HubOperationResponse> retry_install(std::string name);
  // "updating", then "installed" or "failed": the archive again over the
  // folder, or only the folder's check when the entry has no dist.
  boost::asio::awaitable<kalvex::api::HubOperationResponse> update(std::string name);
  // The processes running from the folder stopped, the folder removed:
  // "uninstalled" or "failed".
  boost::asio::awaitable<kalvex::api::HubOperationResponse> uninstall(std::string name);
  // The loaded extensions the (freshly fetched) index has a newer version
  // of; bundled entries never.
  boost::asio::awaitable<std::vector<kalvex::api::HubUpdateInfo>> check_updates();
  // At start-up, before the registry scans: hub::recover_interrupted_installs
  // under the install lock (nothing when the hub directory does not exist).
  boost::asio::awaitable<std::size_t> recover_interrupted_installs();

  boost::asio::awaitable<std::expected<void, ExtensionError>> install_from_remote(HubIndexEntry entry,
                                                                                  std::filesystem::path target,
                                                                                  bool force);
  boost::asio::awaitable<std::expected<void, ExtensionError>> stage_archive(std::string name,
                                                                            std::filesystem::path staging,
                                                                            std::string url, std::string integrity,
                                                                            std::uint64_t unpacked_size);
  boost::asio::awaitable<void> sync_agents_for(std::string name, std::filesystem::path dir);
  boost::asio::awaitable<void> remove_agents_for(std::string name);
  void broadcast_state_changed(std::string_view name, std::string_view status,
                               std::optional<std::string> error = std::nullopt) const;

  // The agent id ("ext:<name>:<adapter id>") or the failure message.
  boost::asio::awaitable<std::expected<std::string, std::string>> create_local_engine(std::string name,
                                                                                      kalvex::json adapter,
                                                                                      std::optional<std::string> icon);
  boost::asio::awaitable<kalvex::api::LocalCliProbeResponse> probe_local_cli(std::string command,
                                                                             std::vector<std::string> args);

 private:
  boost::asio::awaitable<kalvex::api::HubOperationResponse> finish_failed(std::string name, std::string message);
  // Install and update: the index entry's folder made ready by `step`
  // (none, or the failure message), then the reload, the agents, the event.
  using EntryStep = boost::asio::awaitable<std::optional<std::string>> (HubInstaller::*)(HubIndexEntry,
                                                                                        std::filesystem::path);
  struct EntryOperation {
    const char* starting;  // log line
    const char* status;    // first event
    const char* done;      // log line
    EntryStep step;
  };
  boost::asio::awaitable<kalvex::api::HubOperationResponse> entry_operation(std::string name, EntryOperation op);
  boost::asio::awaitable<std::optional<std::string>> install_step(HubIndexEntry entry, std::filesystem::path target);
  boost::asio::awaitable<std::optional<std::string>> update_step(HubIndexEntry entry, std::filesystem::path target);

  boost::asio::awaitable<kalvexcore_runtime::AsyncMutex::Guard> lock_name(std::string name);

  HubIndexManager index_;
  std::shared_ptr<ExtensionRegistry> registry_;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> events_;
  std::shared_ptr<AgentContributionSink> sink_;
  struct NameLocks {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<kalvexcore_runtime::AsyncMutex>> by_name;
  };
  std::shared_ptr<NameLocks> name_locks_;
};

}  // namespace kalvexcore_extension
