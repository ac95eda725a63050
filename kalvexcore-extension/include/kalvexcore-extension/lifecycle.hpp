#pragma once
// An extension's lifecycle scripts (onInstall, onUninstall, onActivate,
// onDeactivate, relative to its folder), each run as a child with a time
// limit: in the extension's folder, KALVEX_AGENT_INSTALL_DIR naming it, the
// server's secrets removed, output drained and dropped. At the limit, or
// when the caller abandons the run, the child's whole process group is
// killed.
//
//   if (auto script = lifecycle::resolve_hook_path(hooks, LifecycleHook::Activate))
//     auto done = co_await lifecycle::execute_hook(name, dir, *script, LifecycleHook::Activate);
//
// Callers log a failure and go on; nothing here stops an activation.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-extension/error.hpp"
#include "kalvexcore-extension/types.hpp"

namespace kalvexcore_extension {

enum class LifecycleHook { Install, Uninstall, Activate, Deactivate };

// The time limit of each kind (120, 60, 30, 30 s by default); a setting.
struct HookLimits {
  std::chrono::seconds install{120};
  std::chrono::seconds uninstall{60};
  std::chrono::seconds activate{30};
  std::chrono::seconds deactivate{30};
  std::chrono::seconds of(LifecycleHook hook) const;
};

namespace lifecycle {

// "onInstall", "onUninstall", "onActivate", "onDeactivate".
std::string_view hook_name(LifecycleHook hook);
// The script of that kind; none when absent or empty.
std::optional<std::string> resolve_hook_path(const LifecycleHooks& hooks, LifecycleHook hook);
std::optional<std::string> resolve_hook_path(const ExtensionManifest& manifest, LifecycleHook hook);

// Runs <directory>/<script>. Errors: HookScriptNotFound (nothing at the
// path), HookTimeout, HookFailed (start or wait failed; a status other than
// 0, the reason "exit code <n|signal>: <stderr trimmed>").
boost::asio::awaitable<std::expected<void, ExtensionError>> execute_hook(std::string extension_name,
                                                                         std::string directory, std::string script,
                                                                         LifecycleHook hook, HookLimits limits = {});

}  // namespace lifecycle
}  // namespace kalvexcore_extension
