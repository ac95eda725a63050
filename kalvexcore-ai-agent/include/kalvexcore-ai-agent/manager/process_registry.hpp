#pragma once
// The file of the agent processes this server started and that still run:
// "runtime/agent-process-registry.json" in the data directory. An entry is
// added when an agent process has been started and removed by a watcher task
// once the process and every process of its group are gone. Every rewrite
// happens under one process-wide lock; other processes are not excluded.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kalvexcore-ai-agent/capability/cli_process.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvexcore_ai_agent::process_registry {

struct RegisteredAgentProcess {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> process_group_id;
  std::string conversation_id;
  std::string agent_type;  // the AgentType's serialized name
  std::optional<std::string> backend;
  std::optional<std::string> command_preview;
  std::uint64_t registered_at_ms = 0;
  friend bool operator==(const RegisteredAgentProcess&, const RegisteredAgentProcess&) = default;
};
KALVEX_RECORD(RegisteredAgentProcess);

struct ProcessRegistry {
  std::uint32_t version = 1;  // a version read from a file is written back unchanged
  std::vector<RegisteredAgentProcess> processes;  // in order of registration
  friend bool operator==(const ProcessRegistry&, const ProcessRegistry&) = default;
};
KALVEX_RECORD(ProcessRegistry);

struct RegistryError {
  std::error_code code;  // std::errc::invalid_argument for a file that does not read as a registry
  std::string message;
};

std::filesystem::path registry_path(const std::filesystem::path& data_dir);

// A missing file reads as an empty registry of version 1.
std::expected<ProcessRegistry, RegistryError> read_registry_file(const std::filesystem::path& path);
// Pretty-printed (two spaces), written to "<name>.tmp" and renamed into place.
std::expected<void, RegistryError> write_registry_file(const std::filesystem::path& path,
                                                       const ProcessRegistry& registry);

// Replaces any entry of the same pid and appends the new one.
std::expected<void, RegistryError> register_agent_process(const std::filesystem::path& data_dir,
                                                          RegisteredAgentProcess entry);
// Rewrites the file only when an entry was removed.
std::expected<void, RegistryError> unregister_agent_process(const std::filesystem::path& data_dir, std::uint32_t pid);

// Registers a started process and starts its watcher (which holds the
// process until its whole group is gone). Fails with Internal "Failed to
// register agent process {pid} in runtime registry: {error}".
boost::asio::awaitable<std::expected<void, AgentError>> register_session_process(
    std::filesystem::path data_dir, std::shared_ptr<CliAgentProcess> process, std::string conversation_id,
    kalvex::AgentType agent_type, std::optional<std::string> backend, std::optional<std::string> command_preview);

// Whether the process or anything of its group still runs. The handle keeps
// the leader unreaped until this answers false, so the ids cannot have been
// reused by another process in the meantime. Blocking (reads /proc).
bool is_registered_process_tree_alive(CliAgentProcess& process);

}  // namespace kalvexcore_ai_agent::process_registry
