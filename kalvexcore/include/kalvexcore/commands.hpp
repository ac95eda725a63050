#pragma once
// The local subcommands that run without a server: `doctor` (the user's own
// self-check) and `prepare-managed-resources` (used when the application is
// packaged).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-db/database.hpp"
#include "kalvexcore-runtime/doctor.hpp"
#include "kalvexcore/failure.hpp"

namespace kalvex::app {

// ---- prepare-managed-resources

// "CLI_PREPARE_MANAGED_RESOURCES_FAILED" naming the stage.
CliBoundaryError prepare_managed_resources_error(std::string_view stage);
// The same, after writing "prepare-managed-resources stage=<stage> detail: <detail>"
// to err.
CliBoundaryError prepare_managed_resources_error_with_detail(std::ostream& err, std::string_view stage,
                                                             std::string_view detail);

// Fills output_root with the managed Node.js runtime, both managed ACP tools
// and "manifest.json", and reports them on out. 0, or the failure naming its
// stage ("output.create", "node.prepare", "node.layout", "node.export",
// "acp.prepare", "contract.write", "contract.validate").
boost::asio::awaitable<std::expected<int, CliBoundaryError>> run_prepare_managed_resources(
    std::filesystem::path output_root, std::ostream& out, std::ostream& err);

// ---- doctor

// One catalogued agent as the doctor lists it.
struct DoctorSnapshotEntry {
  std::int64_t sort_order = 0;
  std::string name;
  kalvexcore_runtime::doctor::AgentEntry agent;
};

// Ascending sort_order, then name byte by byte; stable.
void sort_doctor_snapshot(std::vector<DoctorSnapshotEntry>& entries);

// Loads and probes every catalogued agent over the opened database and
// takes the registry's snapshot. Provided by the agent registry.
using DoctorAgentSnapshot =
    std::function<boost::asio::awaitable<std::expected<std::vector<DoctorSnapshotEntry>, std::string>>(
        const db::Database&)>;

// The agent registry's snapshot, when the registry is part of this build.
DoctorAgentSnapshot doctor_agent_snapshot();

// Environment block, database (never recovered here), the registry's agent
// table. The environment block is printed before anything can fail.
boost::asio::awaitable<std::expected<int, MainError>> run_doctor(std::filesystem::path data_dir, std::string path_text,
                                                                 std::ostream& out, DoctorAgentSnapshot snapshot);

}  // namespace kalvex::app
