// Lifecycle scripts through the shared command runner.
#include "kalvexcore-extension/lifecycle.hpp"

#include <filesystem>

#include "kalvex-process/runner.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/spawn.hpp"

namespace kalvexcore_extension {

namespace fs = std::filesystem;
namespace log = kalvex::log;
namespace spawn = kalvexcore_runtime::spawn;

namespace {

constexpr std::string_view kLifecycleTarget = "kalvexcore_extension::lifecycle";

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

std::chrono::seconds HookLimits::of(LifecycleHook hook) const {
  switch (hook) {
    case LifecycleHook::Install:
      return install;
    case LifecycleHook::Uninstall:
      return uninstall;
    case LifecycleHook::Activate:
      return activate;
    case LifecycleHook::Deactivate:
      return deactivate;
  }
  return activate;
}

namespace lifecycle {

std::string_view hook_name(LifecycleHook hook) {
  switch (hook) {
    case LifecycleHook::Install:
      return "onInstall";
    case LifecycleHook::Uninstall:
      return "onUninstall";
    case LifecycleHook::Activate:
      return "onActivate";
    case LifecycleHook::Deactivate:
      return "onDeactivate";
  }
  return "onActivate";
}

std::optional<std::string> resolve_hook_path(const LifecycleHooks& hooks, LifecycleHook hook) {
  const std::optional<std::string>* entry = nullptr;
  switch (hook) {
    case LifecycleHook::Install:
      entry = &hooks.on_install;
      break;
    case LifecycleHook::Uninstall:
      entry = &hooks.on_uninstall;
      break;
    case LifecycleHook::Activate:
      entry = &hooks.on_activate;
      break;
    case LifecycleHook::Deactivate:
      entry = &hooks.on_deactivate;
      break;
  }
  if (entry == nullptr || !*entry || (*entry)->empty()) return std::nullopt;
  return **entry;
}

std::optional<std::string> resolve_hook_path(const ExtensionManifest& manifest, LifecycleHook hook) {
  if (!manifest.lifecycle) return std::nullopt;
  return resolve_hook_path(*manifest.lifecycle, hook);
}

boost::asio::awaitable<std::expected<void, ExtensionError>> execute_hook(std::string extension_name,
                                                                         std::string directory, std::string script,
                                                                         LifecycleHook hook, HookLimits limits) {
  const std::string name(hook_name(hook));
  const fs::path script_path = fs::path(directory) / script;
  const std::string shown = kalvex::text::lossy_utf8(script_path.string());
  auto probe = [p = script_path] {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    return !ec && fs::exists(st);
  };
  if (!co_await kalvex::blocking(std::move(probe))) {
    log::warn(kLifecycleTarget, "lifecycle hook script not found, skipping",
              {{"extension", extension_name}, {"hook", name}, {"path", shown}});
    co_return std::unexpected(ExtensionError::hook_script_not_found(shown));
  }
  const auto limit = limits.of(hook);
  log::info(kLifecycleTarget, "executing lifecycle hook",
            {{"extension", extension_name}, {"hook", name}, {"path", shown}, {"timeout_secs", limit.count()}});

  auto command = spawn::Builder::clean_cli(script_path.string());
  command.current_dir(fs::path(directory)).env("KALVEX_AGENT_INSTALL_DIR", directory);
  // Output is drained and dropped; a little of standard error is kept for
  // the failure text.
  kalvex_process::CommandRunner runner(std::move(command), limit);
  runner.max_output_bytes(64 * 1024);
  auto ran = co_await std::move(runner).run();
  if (!ran) {
    const std::string error = ran.error().message();
    log::warn(kLifecycleTarget, "lifecycle hook I/O error",
              {{"extension", extension_name}, {"hook", name}, {"error", error}});
    co_return std::unexpected(ExtensionError::hook_failed(name, extension_name, error));
  }
  if (ran->timed_out) {
    log::warn(kLifecycleTarget, "lifecycle hook timed out",
              {{"extension", extension_name}, {"hook", name}, {"timeout_secs", limit.count()}});
    co_return std::unexpected(
        ExtensionError::hook_timeout(name, static_cast<std::uint64_t>(limit.count()), extension_name));
  }
  if (!ran->exit_code || *ran->exit_code != 0) {
    const std::string code = ran->exit_code ? std::to_string(*ran->exit_code) : std::string("signal");
    std::string stderr_text = kalvex::text::lossy_utf8(std::move(ran->stderr_bytes));
    log::warn(kLifecycleTarget, "lifecycle hook exited with error",
              {{"extension", extension_name}, {"hook", name}, {"exit_code", code}, {"stderr", stderr_text}});
    co_return std::unexpected(
        ExtensionError::hook_failed(name, extension_name, "exit code " + code + ": " + trimmed(stderr_text)));
  }
  log::info(kLifecycleTarget, "lifecycle hook completed successfully", {{"extension", extension_name}, {"hook", name}});
  co_return std::expected<void, ExtensionError>{};
}

}  // namespace lifecycle
}  // namespace kalvexcore_extension
