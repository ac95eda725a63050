#pragma once
// The release pins of the built-in agents launched through npx: a lock table
// compiled into the program.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kalvexcore_runtime::registry_npx_lock {

struct RegistryNpxLockError {
  enum class Kind { InvalidLock, UnpinnedAgent, PackageNotInArgs };
  Kind kind;
  std::string agent_id;
  std::string package;
  std::string detail;  // the validation message of an invalid lock
  std::string message() const;
};

// Every argument equal to the agent's package name becomes "package@version".
std::expected<std::vector<std::string>, RegistryNpxLockError> pin_registry_npx_args(std::string_view agent_id,
                                                                                   const std::vector<std::string>& args);
std::expected<bool, RegistryNpxLockError> should_skip_registry_npx_version_probe(std::string_view agent_id);

// Validation of a lock text, as done once for the embedded one.
std::expected<void, std::string> validate_lock_text(std::string_view text);

}  // namespace kalvexcore_runtime::registry_npx_lock
