#pragma once
// The text of the `doctor` self-check: the environment block (data
// directory, PATH, managed Node.js and ACP tool rows) and the per-agent
// availability table.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-runtime/types.hpp"

namespace kalvexcore_runtime::doctor {

// Why a catalogued agent is not available, in the registry's order.
struct UnavailableReason {
  enum class Kind {
    DisabledByUser,
    NoSpawnCommand,
    BridgeNotOnPath,
    CliNotOnPath,
    CliNotRunnable,
    CommandNotOnPath,
    ManagedToolUnavailable,
  };
  Kind kind = Kind::DisabledByUser;
  std::string name;
  std::string error;
};
std::string reason_text(const UnavailableReason& reason);

// What the agent table reads of one catalogued agent.
struct AgentEntry {
  std::string id;
  std::optional<std::string> backend;
  std::string source;  // "Internal", "Builtin", "Extension", "Custom"
  bool available = false;
  std::optional<std::string> resolved_path;
  std::optional<UnavailableReason> reason;
};

// "    <name:16> <status:10> <detail>"
std::string row_line(const DoctorRow& row);

void print_environment(std::ostream& out, std::string_view path_text, const std::filesystem::path& data_dir);
// The same with the runtime views given (the command passes the live ones).
void print_environment_rows(std::ostream& out, std::string_view path_text, const std::filesystem::path& data_dir,
                            const std::vector<DoctorRow>& node_rows, const std::vector<DoctorRow>& acp_rows);
void print_snapshot(std::ostream& out, const std::vector<AgentEntry>& entries);

}  // namespace kalvexcore_runtime::doctor
