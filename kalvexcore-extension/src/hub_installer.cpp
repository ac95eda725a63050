// The hub installer: install, update, uninstall, the update check, and the
// folder steps they share (lock, staging, check, swap, process stop).
#include "kalvexcore-extension/hub_installer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-extension/manifest.hpp"
#include "kalvexcore-extension/resolvers.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "kalvexcore-runtime/semver.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "parked_folder.hpp"

namespace kalvexcore_extension {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using kalvex::json;
using kalvex::api::HubOperationResponse;

namespace {

constexpr std::string_view kInstallerTarget = "kalvexcore_extension::hub";
constexpr std::uint64_t kHardUnpackCeiling = 4294967296ULL;

std::string installer_path_text(const fs::path& p) { return kalvex::text::lossy_utf8(p.native()); }

bool path_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::expected<std::string, ExtensionError> read_manifest_bytes(const fs::path& file) {
  auto bytes = kalvex::read_file_bytes(file);
  if (!bytes) return std::unexpected(ExtensionError::io(bytes.error()));
  return std::move(*bytes);
}

HubOperationResponse op_ok() { return HubOperationResponse{true, std::nullopt}; }

// The lock on the blocking pool (the wait may be long).
asio::awaitable<std::expected<hub::InstallLock, ExtensionError>> lock_hub_dir(fs::path hub_dir) {
  auto take = [&hub_dir] { return hub::acquire_install_lock(hub_dir); };
  co_return co_await kalvex::blocking(take);
}

bool is_staging_name(std::string_view name) { return name.starts_with(".staging-"); }

}  // namespace

namespace hub {

std::optional<std::string> validate_hub_name(std::string_view name) {
  // Extensions share their folder with the hub's own files: a name that is
  // one of them would let an uninstall delete the index or the lock, or an
  // install swap a folder over them.
  const bool reserved = name == "index.json" || name == ".index.json.tmp" || name == ".hub-install.lock" ||
                        loader::is_hub_work_folder(name);
  const bool bad = name.empty() || name == "." || name.find('/') != std::string_view::npos ||
                   name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos ||
                   name.find('\0') != std::string_view::npos || reserved;
  if (!bad) return std::nullopt;
  return "Invalid extension name: '" + std::string(name) + "'";
}

bool is_newer(std::string_view a, std::string_view b) {
  namespace sv = kalvexcore_runtime::semver;
  auto va = sv::parse(a);
  auto vb = sv::parse(b);
  if (!va || !vb) return false;
  return sv::full_order(*va, *vb) > 0;
}

fs::path staging_dir(const fs::path& hub_dir, std::string_view name) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return hub_dir / (".staging-" + std::string(name) + "-" + std::to_string(ms < 0 ? 0 : ms));
}

std::expected<StagingClaim, std::error_code> claim_staging_dir(const fs::path& staging) {
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(ec);
  const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  StagingClaim claim(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return claim;
}

std::size_t recover_interrupted_installs(const fs::path& hub_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(hub_dir, ec);
  if (ec) return 0;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  for (const auto& name : names) {
    const fs::path path = hub_dir / name;
    if (is_staging_name(name)) {
      // A live install elsewhere holds its claim; a dead one left it free.
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (!free) continue;
      }
    } else if (loader::is_hub_work_folder(name)) {
      // Parked only under the install lock, which the caller holds: its
      // owner died between the two renames of a swap, or before removing it.
      const fs::path target = hub_dir / name.substr(5);
      if (validate_hub_name(name.substr(5)) == std::nullopt &&
          kalvexcore_extension::detail::restore_parked_folder(path, target)) {
        kalvex::log::info(kInstallerTarget, "hub: restored an extension folder left parked by an interrupted update",
                          {{"path", installer_path_text(target)}});
        continue;
      }
    } else {
      continue;
    }
    if (auto err = kalvex::remove_path_no_follow(path)) {
      kalvex::log::warn(kInstallerTarget, "hub: failed to remove a folder left by an interrupted install",
                        {{"path", installer_path_text(path)}, {"error", err.message()}});
      continue;
    }
    ++removed;
    kalvex::log::info(kInstallerTarget, "hub: removed a folder left by an interrupted install",
                      {{"path", installer_path_text(path)}});
  }
  return removed;
}

fs::path manifest_path_in(const fs::path& dir) {
  const auto primary = dir / loader::kManifestFile;
  if (path_present(primary)) return primary;
  return dir / loader::kLegacyManifestFile;
}

std::expected<void, ExtensionError> atomic_swap_dir(const fs::path& staging, const fs::path& target,
                                                    const fs::path& hub_dir, std::string_view name) {
  const auto old = hub_dir / (".old-" + std::string(name));
  std::error_code ignored;
  fs::remove_all(old, ignored);
  bool moved_aside = false;
  if (path_present(target)) {
    std::error_code ec;
    fs::rename(target, old, ec);
    if (ec) return std::unexpected(ExtensionError::remote_hub("move existing extension aside failed: " + ec.message()));
    moved_aside = true;
  }
  std::error_code ec;
  fs::rename(staging, target, ec);
  if (ec) {
    fs::remove_all(target, ignored);
    if (moved_aside && path_present(old)) fs::rename(old, target, ignored);
    return std::unexpected(ExtensionError::remote_hub("swap staging into place failed: " + ec.message()));
  }
  fs::remove_all(old, ignored);
  return {};
}

std::expected<InstallLock, ExtensionError> acquire_install_lock(const fs::path& hub_dir) {
  auto lock = InstallLock::acquire(hub_dir / ".hub-install.lock", nullptr);
  if (lock) return std::move(*lock);
  // Opening the file fails with the file's errors; these only come from flock.
  const auto& e = lock.error();
  if (e == std::errc::no_lock_available || e == std::errc::invalid_argument || e == std::errc::bad_file_descriptor) {
    return std::unexpected(ExtensionError::remote_hub("acquire install lock: " + e.message()));
  }
  return std::unexpected(ExtensionError::io(e));
}

std::expected<void, ExtensionError> verify_installation(const fs::path& dir) {
  const auto file = manifest_path_in(dir);
  if (!path_present(file)) {
    return std::unexpected(ExtensionError::manifest_validation("Manifest not found: " + installer_path_text(file)));
  }
  auto bytes = read_manifest_bytes(file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto parsed = manifest::parse_manifest_inner(*bytes, std::nullopt);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto valid = manifest::validate_manifest(*parsed); !valid) return std::unexpected(std::move(valid.error()));
  LoadedExtension ext;
  ext.state.name = parsed->name;
  ext.state.last_version = parsed->version;
  ext.state.enabled = true;
  ext.manifest = std::move(*parsed);
  ext.directory = dir.string();
  // As the registry would resolve it; what it gives does not decide the check.
  (void)resolvers::resolve_extension_contributions(ext);
  kalvex::log::debug(kInstallerTarget, "hub: installation verification passed", {{"dir", installer_path_text(dir)}});
  return {};
}

std::expected<std::vector<ResolvedAcpAdapter>, ExtensionError> resolve_adapters(const fs::path& dir) {
  auto bytes = read_manifest_bytes(manifest_path_in(dir));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto parsed = manifest::parse_manifest_inner(*bytes, std::nullopt);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->contributes || parsed->contributes->acp_adapters.empty()) return std::vector<ResolvedAcpAdapter>{};
  return acp_adapter::resolve_acp_adapters(parsed->contributes->acp_adapters, parsed->name, dir);
}

std::string process_search_pattern(const fs::path& dir) {
  static constexpr std::string_view kSpecial = "$()*+.?[\\]^{|}";
  std::string out;
  for (const char c : kalvex::text::lossy_utf8(dir.native())) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  // The folder itself, not a sibling whose name merely starts the same.
  out += "(/|[[:space:]]|$)";
  return out;
}

namespace {

constexpr auto kProcessCommandLimit = std::chrono::seconds(30);

std::string process_run_error(std::string_view program, const kalvexcore_runtime::spawn::TimedOutputError& e) {
  if (e.timed_out) return std::string(program) + " timed out";
  return e.error.message();
}

}  // namespace

asio::awaitable<std::size_t> terminate_processes_holding(fs::path dir) {
  namespace sp = kalvexcore_runtime::spawn;
  const std::string needle = process_search_pattern(dir);
  std::string failure;
  std::size_t found = 0;
  {
    auto scan = sp::Builder::clean_cli("pgrep");
    scan.args({std::string_view("-f"), std::string_view(needle)});
    auto listed = co_await sp::output_with_timeout(std::move(scan), kProcessCommandLimit);
    if (!listed) {
      failure = process_run_error("pgrep", listed.error());
    } else {
      std::string_view out = listed->stdout_bytes;
      while (!out.empty()) {
        const auto nl = out.find('\n');
        const auto line = out.substr(0, nl);
        if (!line.empty()) ++found;
        out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
      }
    }
  }
  if (failure.empty() && found > 0) {
    auto kill = sp::Builder::clean_cli("pkill");
    kill.args({std::string_view("-KILL"), std::string_view("-f"), std::string_view(needle)});
    auto killed = co_await sp::output_with_timeout(std::move(kill), kProcessCommandLimit);
    if (!killed) {
      failure = process_run_error("pkill", killed.error());
    } else if (!(killed->status.exited && (killed->status.value == 0 || killed->status.value == 1))) {
      const auto code = killed->status.code();
      failure = "pkill failed (exit=" + (code ? "Some(" + std::to_string(*code) + ")" : std::string("None")) +
                "): " + std::string(kalvex::text::trim(kalvex::text::lossy_utf8(killed->stderr_bytes)));
    }
  }
  if (!failure.empty()) {
    kalvex::log::warn(kInstallerTarget, "extension process scan failed; continuing",
                      {{"error", failure}, {"needle", needle}});
    co_return 0;
  }
  co_return found;
}

}  // namespace hub

HubInstaller::HubInstaller(HubIndexManager index, std::shared_ptr<ExtensionRegistry> registry,
                           std::shared_ptr<kalvex::realtime::EventBroadcaster> events)
    : index_(std::move(index)),
      registry_(std::move(registry)),
      events_(std::move(events)),
      name_locks_(std::make_shared<NameLocks>()) {}

void HubInstaller::broadcast_state_changed(std::string_view name, std::string_view status,
                                           std::optional<std::string> error) const {
  if (!events_) return;
  json data = json::object();
  data["error"] = error ? json(std::move(*error)) : json(nullptr);
  data["name"] = std::string(name);
  data["status"] = std::string(status);
  events_->broadcast(kalvex::realtime::WebSocketMessage::create(kHubStateChangedEvent, std::move(data)));
}

asio::awaitable<HubOperationResponse> HubInstaller::finish_failed(std::string name, std::string message) {
  broadcast_state_changed(name, "failed", message);
  co_return HubOperationResponse{false, std::move(message)};
}

asio::awaitable<HubOperationResponse> HubInstaller::entry_operation(std::string name, EntryOperation op) {
  kalvex::log::info(kInstallerTarget, op.starting, {{"name", name}});
  broadcast_state_changed(name, op.status);
  if (auto bad = hub::validate_hub_name(name)) co_return co_await finish_failed(std::move(name), std::move(*bad));
  auto entry = co_await index_.get_extension(name);
  if (!entry) {
    auto message = "Extension '" + name + "' not found in hub index";
    co_return co_await finish_failed(std::move(name), std::move(message));
  }
  const fs::path target = hub_dir() / entry->name;
  auto failed = co_await (this->*op.step)(std::move(*entry), target);
  if (failed) co_return co_await finish_failed(std::move(name), std::move(*failed));
  if (registry_) co_await registry_->hot_reload();
  co_await sync_agents_for(name, target);
  broadcast_state_changed(name, "installed");
  kalvex::log::info(kInstallerTarget, op.done, {{"name", name}});
  co_return op_ok();
}

asio::awaitable<std::optional<std::string>> HubInstaller::install_step(HubIndexEntry entry, fs::path target) {
  const bool present = co_await kalvex::blocking([&target] { return path_present(target); });
  if (present) {
    // Installed already: the folder is checked, nothing is fetched.
    auto verified = co_await kalvex::blocking([&target] { return hub::verify_installation(target); });
    if (!verified) co_return "Installation verification failed: " + verified.error().to_string();
    co_return std::nullopt;
  }
  auto installed = co_await install_from_remote(std::move(entry), target, false);
  if (!installed) co_return "Remote installation failed: " + installed.error().to_string();
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> HubInstaller::update_step(HubIndexEntry entry, fs::path target) {
  const bool present = co_await kalvex::blocking([&target] { return path_present(target); });
  if (!present) co_return "Extension not installed: " + installer_path_text(target);
  if (!entry.dist) {
    // Nothing to download: only the folder that is there is checked.
    auto verified = co_await kalvex::blocking([&target] { return hub::verify_installation(target); });
    if (!verified) co_return "Update verification failed: " + verified.error().to_string();
    co_return std::nullopt;
  }
  auto installed = co_await install_from_remote(std::move(entry), target, true);
  if (!installed) co_return "Remote update failed: " + installed.error().to_string();
  co_return std::nullopt;
}

asio::awaitable<HubOperationResponse> HubInstaller::install(std::string name) {
  const EntryOperation op{"hub: installing extension", "installing", "hub: extension installed successfully",
                          &HubInstaller::install_step};
  co_return co_await entry_operation(std::move(name), op);
}

asio::awaitable<HubOperationResponse> HubInstaller::retry_install(std::string name) {
  kalvex::log::debug(kInstallerTarget, "hub: retrying installation", {{"name", name}});
  co_return co_await install(std::move(name));
}

asio::awaitable<kalvexcore_runtime::AsyncMutex::Guard> HubInstaller::lock_name(std::string name) {
  std::shared_ptr<kalvexcore_runtime::AsyncMutex> mutex;
  {
    std::lock_guard lock(name_locks_->mutex);
    auto& slot = name_locks_->by_name[name];
    if (!slot) slot = std::make_shared<kalvexcore_runtime::AsyncMutex>();
    mutex = slot;
  }
  // The map keeps the mutex alive as long as the guard needs it.
  co_return co_await mutex->lock();
}

asio::awaitable<std::size_t> HubInstaller::recover_interrupted_installs() {
  const fs::path hub = hub_dir();
  const bool exists = co_await kalvex::blocking([&hub] { return path_present(hub); });
  if (!exists) co_return 0;
  auto lock = co_await lock_hub_dir(hub);
  if (!lock) {
    kalvex::log::warn(kInstallerTarget, "hub: could not take the install lock to clean up interrupted installs",
                      {{"error", lock.error().to_string()}});
    co_return 0;
  }
  co_return co_await kalvex::blocking([&hub] { return hub::recover_interrupted_installs(hub); });
}

asio::awaitable<std::expected<void, ExtensionError>> HubInstaller::install_from_remote(HubIndexEntry entry,
                                                                                       fs::path target, bool force) {
  using Done = std::expected<void, ExtensionError>;
  const fs::path hub = hub_dir();
  auto made = co_await kalvex::blocking([&hub] {
    std::error_code ec;
    fs::create_directories(hub, ec);
    return ec;
  });
  if (made) co_return std::unexpected(ExtensionError::io(made));
  auto artifact = co_await index_.resolve_artifact(entry.name);
  if (!artifact) co_return std::unexpected(std::move(artifact.error()));
  if (artifact->integrity.empty()) {
    co_return std::unexpected(ExtensionError::remote_hub(
        "extension '" + entry.name + "' has no integrity digest; refusing unauthenticated install"));
  }
  // One change of a name at a time in this process, so two installs of one
  // name fetch once; other names go on meanwhile.
  auto same_name = co_await lock_name(entry.name);
  auto installed_meanwhile = [&target]() -> std::optional<Done> {
    if (!path_present(target)) return std::nullopt;
    return hub::verify_installation(target);
  };
  if (!force) {
    if (auto settled = co_await kalvex::blocking(installed_meanwhile)) co_return std::move(*settled);
  }
  // Downloaded and unpacked outside the install lock: a slow or stalled
  // server holds up only this install. The claim on the staging folder tells
  // a later start that its owner is still at work.
  const fs::path staging = hub::staging_dir(hub, entry.name);
  auto claimed = co_await kalvex::blocking([&staging] {
    hub::cleanup_dir(staging);
    return hub::claim_staging_dir(staging);
  });
  if (!claimed) co_return std::unexpected(ExtensionError::io(claimed.error()));
  auto claim = std::move(*claimed);
  Done done = co_await stage_archive(entry.name, staging, artifact->tarball, artifact->integrity,
                                     artifact->unpacked_size);
  if (done) done = co_await kalvex::blocking([&staging] { return hub::verify_installation(staging); });
  bool swapped = false;
  if (done) {
    auto lock = co_await lock_hub_dir(hub);
    if (!lock) {
      done = std::unexpected(std::move(lock.error()));
    } else {
      auto swap = [&]() -> Done {
        // Another process may have installed the name while this one fetched.
        if (!force) {
          if (auto settled = installed_meanwhile()) return std::move(*settled);
        }
        swapped = true;
        return hub::atomic_swap_dir(staging, target, hub, entry.name);
      };
      done = co_await kalvex::blocking(swap);
    }
  }
  if (!done || !swapped) {
    co_await kalvex::blocking([&staging] { hub::cleanup_dir(staging); });
    co_return done;
  }
  kalvex::log::info(kInstallerTarget, "hub: extension installed from remote archive",
                    {{"extension", entry.name},
                     {"version", entry.version},
                     {"url", artifact->tarball},
                     {"target", installer_path_text(target)}});
  co_return done;
}

asio::awaitable<std::expected<void, ExtensionError>> HubInstaller::stage_archive(std::string name, fs::path staging,
                                                                                 std::string url,
                                                                                 std::string integrity,
                                                                                 std::uint64_t unpacked_size) {
  kalvex::log::info(kInstallerTarget, "hub: downloading extension archive", {{"extension", name}, {"url", url}});
  const fs::path archive = staging / "extension.zip";
  if (unpacked_size == 0) {
    kalvex::log::warn(kInstallerTarget, "hub: index entry has no unpackedSize; using hard ceiling",
                      {{"extension", name}});
    unpacked_size = kHardUnpackCeiling;
  }
  if (auto got = co_await hub::download_archive(url, archive, hub::archive_download_limit(unpacked_size)); !got) {
    co_return got;
  }
  co_return co_await kalvex::blocking([&]() -> std::expected<void, ExtensionError> {
    if (auto ok = hub::verify_sha256(archive, integrity); !ok) return ok;
    if (auto ok = hub::extract_zip_safe(archive, staging, unpacked_size); !ok) return ok;
    std::error_code ec;
    fs::remove(archive, ec);
    if (ec) return std::unexpected(ExtensionError::io(ec));
    return {};
  });
}

asio::awaitable<void> HubInstaller::sync_agents_for(std::string name, fs::path dir) {
  if (!sink_) co_return;
  auto adapters = co_await kalvex::blocking([&dir] { return hub::resolve_adapters(dir); });
  if (!adapters) {
    kalvex::log::warn(kInstallerTarget, "hub: failed to resolve extension adapters for agent sync (non-fatal)",
                      {{"extension", name}, {"error", adapters.error().to_string()}});
    co_return;
  }
  auto synced = co_await sink_->sync_extension_agents(name, dir.string(), std::move(*adapters));
  if (!synced) {
    kalvex::log::warn(kInstallerTarget, "hub: agent contribution sync failed (non-fatal)",
                      {{"extension", name}, {"error", synced.error().to_string()}});
  }
}

asio::awaitable<void> HubInstaller::remove_agents_for(std::string name) {
  if (!sink_) co_return;
  auto removed = co_await sink_->remove_extension_agents(name);
  if (!removed) {
    kalvex::log::warn(kInstallerTarget, "hub: agent contribution removal failed (non-fatal)",
                      {{"extension", name}, {"error", removed.error().to_string()}});
  }
}

asio::awaitable<HubOperationResponse> HubInstaller::update(std::string name) {
  const EntryOperation op{"hub: updating extension", "updating", "hub: extension updated successfully",
                          &HubInstaller::update_step};
  co_return co_await entry_operation(std::move(name), op);
}

asio::awaitable<HubOperationResponse> HubInstaller::uninstall(std::string name) {
  if (auto bad = hub::validate_hub_name(name)) co_return co_await finish_failed(std::move(name), std::move(*bad));
  kalvex::log::info(kInstallerTarget, "hub: uninstalling extension", {{"name", name}});
  const fs::path hub = hub_dir();
  const fs::path target = hub / name;
  auto not_installed = [&name] { return "Extension '" + name + "' is not installed"; };
  const bool present = co_await kalvex::blocking([&target] { return path_present(target); });
  if (!present) co_return co_await finish_failed(name, not_installed());
  std::string removal_error;
  {
    // An install of the same name swapping its folder in meanwhile would
    // otherwise leave a half-removed folder or bring it back.
    auto same_name = co_await lock_name(name);
    auto lock = co_await lock_hub_dir(hub);
    if (!lock) co_return co_await finish_failed(name, lock.error().to_string());
    const bool still_present = co_await kalvex::blocking([&target] { return path_present(target); });
    if (!still_present) co_return co_await finish_failed(name, not_installed());
    const std::size_t killed = co_await hub::terminate_processes_holding(target);
    if (killed > 0) {
      kalvex::log::info(kInstallerTarget, "hub: stopped processes holding the extension directory",
                        {{"name", name}, {"killed", static_cast<std::uint64_t>(killed)}});
    }
    // Stopped processes release their files.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await pause.async_wait(asio::use_awaitable);
    std::error_code ec;
    co_await kalvex::blocking([&] { fs::remove_all(target, ec); });
    if (ec) removal_error = ec.message();
  }
  if (!removal_error.empty()) {
    kalvex::log::warn(kInstallerTarget, "hub: failed to remove extension directory",
                      {{"name", name}, {"error", removal_error}});
    co_return co_await finish_failed(name, "Failed to remove extension directory: " + removal_error);
  }
  if (registry_) co_await registry_->hot_reload();
  co_await remove_agents_for(name);
  broadcast_state_changed(name, "uninstalled");
  kalvex::log::info(kInstallerTarget, "hub: extension uninstalled successfully", {{"name", name}});
  co_return op_ok();
}

asio::awaitable<std::vector<kalvex::api::HubUpdateInfo>> HubInstaller::check_updates() {
  co_await index_.force_refresh_index();
  auto entries = co_await index_.load_index();
  std::vector<ExtensionSummary> loaded;
  if (registry_) loaded = co_await registry_->get_loaded_extensions();
  std::vector<kalvex::api::HubUpdateInfo> out;
  for (const auto& e : entries) {
    if (e.bundled) continue;
    const auto at = std::find_if(loaded.begin(), loaded.end(), [&e](const ExtensionSummary& s) { return s.name == e.name; });
    if (at == loaded.end()) continue;
    if (hub::is_newer(e.version, at->version)) out.push_back({e.name, at->version, e.version});
  }
  co_return out;
}

}  // namespace kalvexcore_extension
