#include <algorithm>
#include <sstream>

#include "kalvexcore-ai-agent/registry/registry.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore/commands.hpp"

namespace kalvex::app {
namespace {

constexpr std::string_view kDoctorCommand = "doctor";

CliBoundaryError doctor_database_failed() {
  return CliBoundaryError(CliErrorKind::cli_doctor_database_failed, std::string(kDoctorCommand),
                          "doctor failed to open the application database");
}

}  // namespace

void sort_doctor_snapshot(std::vector<DoctorSnapshotEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const DoctorSnapshotEntry& a, const DoctorSnapshotEntry& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    // Byte order: a name that is a prefix of another comes first.
    return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
}

namespace {

kalvexcore_runtime::doctor::UnavailableReason doctor_reason(const kalvexcore_ai_agent::registry::UnavailableReason& r) {
  using From = kalvexcore_ai_agent::registry::UnavailableReason::Kind;
  using To = kalvexcore_runtime::doctor::UnavailableReason::Kind;
  To kind = To::DisabledByUser;
  switch (r.kind) {
    case From::Disabled: kind = To::DisabledByUser; break;
    case From::NoCommand: kind = To::NoSpawnCommand; break;
    case From::BridgeMissing: kind = To::BridgeNotOnPath; break;
    case From::PrimaryMissing: kind = To::CliNotOnPath; break;
    case From::PrimaryUnusable: kind = To::CliNotRunnable; break;
    case From::CommandMissing: kind = To::CommandNotOnPath; break;
    case From::ManagedRuntimeUnavailable: kind = To::ManagedToolUnavailable; break;
  }
  return {kind, r.subject, r.detail};
}

boost::asio::awaitable<std::expected<std::vector<DoctorSnapshotEntry>, std::string>> registry_snapshot(
    const db::Database& database) {
  // No agent runs here, so no catalogue update arrives: no consumer.
  auto registry =
      kalvexcore_ai_agent::registry::AgentRegistry::create(std::make_shared<db::SqliteAgentMetadataRepository>(database));
  if (auto hydrated = co_await registry->hydrate(); !hydrated) co_return std::unexpected(hydrated.error().to_string());
  std::vector<DoctorSnapshotEntry> out;
  for (auto& [entry, reason] : registry->diagnostic_snapshot()) {
    DoctorSnapshotEntry e;
    e.sort_order = entry.sort_order;
    e.name = entry.name;
    e.agent.id = entry.id;
    e.agent.backend = entry.backend;
    e.agent.source = std::string(kalvex::api::debug_name(entry.agent_source));
    e.agent.available = entry.available;
    e.agent.resolved_path = entry.resolved_command;
    if (reason) e.agent.reason = doctor_reason(*reason);
    out.push_back(std::move(e));
  }
  co_return out;
}

}  // namespace

DoctorAgentSnapshot doctor_agent_snapshot() { return registry_snapshot; }

boost::asio::awaitable<std::expected<int, MainError>> run_doctor(std::filesystem::path data_dir, std::string path_text,
                                                                 std::ostream& out, DoctorAgentSnapshot snapshot) {
  using Result = std::expected<int, MainError>;
  // The runtime views probe files and run node; off the I/O threads.
  const std::string environment = co_await kalvex::blocking([&] {
    std::ostringstream text;
    kalvexcore_runtime::doctor::print_environment(text, path_text, data_dir);
    return text.str();
  });
  out << environment;
  out.flush();

  const auto path = data_dir / std::string(db::kDatabaseFileName);
  if (auto legacy = co_await db::maybe_copy_legacy_database_async(path); !legacy) {
    co_return Result(std::unexpect, doctor_database_failed());
  }
  // Recovery is never authorised here: a corrupted file is reported, not
  // moved aside and rebuilt behind the user's back.
  auto database = co_await db::init_database_staged_with_options(path, false);
  if (!database) co_return Result(std::unexpect, doctor_database_failed());

  if (!snapshot) {
    co_await database->close();
    co_return Result(std::unexpect, InternalError{"the agent registry is not available in this build"});
  }
  auto entries = co_await snapshot(*database);
  if (!entries) {
    co_return Result(std::unexpect,
                     CliBoundaryError(CliErrorKind::cli_doctor_registry_hydrate_failed, std::string(kDoctorCommand),
                                      "doctor failed to hydrate the agent registry"));
  }
  sort_doctor_snapshot(*entries);
  std::vector<kalvexcore_runtime::doctor::AgentEntry> rows;
  rows.reserve(entries->size());
  for (auto& e : *entries) {
    // An available agent never carries a reason.
    if (e.agent.available) e.agent.reason.reset();
    rows.push_back(std::move(e.agent));
  }
  kalvexcore_runtime::doctor::print_snapshot(out, rows);
  out.flush();
  co_await database->close();
  co_return 0;
}

}  // namespace kalvex::app
