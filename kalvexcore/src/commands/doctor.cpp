#include <algorithm>
#include <sstream>

#include "kalvexcore-common/blocking.hpp"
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

DoctorAgentSnapshot doctor_agent_snapshot() {
  // Seam: the agent registry (load, resolve and probe every catalogued agent,
  // then its diagnostic snapshot) is not part of this build yet.
  return {};
}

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
