#pragma once
// The server's data layer at start-up: the builtin skills in the data
// directory, the database file of an earlier installation, and the opened,
// migrated database.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-db/database.hpp"
#include "kalvexcore/environment.hpp"
#include "kalvexcore/failure.hpp"

namespace kalvex::app {

// Entries that earlier layouts left in the data directory.
inline constexpr std::array<std::string_view, 3> kStaleDataDirEntries = {"builtin-skills-view", "tmp", "agent-skills"};

// The stale entries above, in order; a failure is logged at WARN and the
// next entry is tried. Blocking.
void remove_stale_data_dir_entries(const std::filesystem::path& data_dir);

// The builtin skills step: skipped entirely when KALVEX_BUILTIN_SKILLS_PATH
// is set to a non-empty text; otherwise the embedded skills are brought up to
// date and the stale entries removed.
boost::asio::awaitable<std::expected<void, std::string>> materialize_builtin_skills(std::filesystem::path data_dir);

// Ends the process groups an earlier server of this data directory left
// running (see kalvexcore-runtime/process_groups.hpp), clears the agent
// process registry's entries of that run, and turns on the records of the
// groups this run starts. Runs after the data directory is ours and before
// the database opens. Blocking (waits up to 2 s for swept groups to end).
void sweep_earlier_run(const std::filesystem::path& data_dir);

// Builtin skills, legacy database adoption, then the database opened and
// migrated (and recovered when the configuration allows it). Logs the two
// milestones with elapsed_ms since the step began.
boost::asio::awaitable<std::expected<db::Database, BootstrapError>> init_data_layer(const AppConfig& config);

}  // namespace kalvex::app
