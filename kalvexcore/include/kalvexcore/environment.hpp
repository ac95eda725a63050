#pragma once
// The first step of the server command: logging, the work directory, and the
// configuration every later step reads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kalvexcore/cli.hpp"
#include "kalvexcore/config.hpp"
#include "kalvexcore/failure.hpp"
#include "kalvexcore/logging.hpp"

namespace kalvex::app {

// Made once by the server start-up and held until serving ends.
struct ServerEnvironment {
  logging::LogGuards log_guards;
  AppConfig config;
};

// `path` against the current directory, without "." components; an empty
// path or one that cannot be resolved (no current directory) stays as given.
// Lexical only: ".." and links are left for the file system to resolve.
std::filesystem::path absolute_dir(const std::filesystem::path& path);
// The command line with its data, work and log directories made absolute,
// done once before anything stores, logs or hands them on: a path stored in
// a conversation or given to a child then means the same place whatever
// directory reads it.
cli::Cli with_absolute_dirs(cli::Cli cli);

// Pieces of start-up that tests check on their own.
std::filesystem::path log_dir_for(const cli::Cli& cli);
// The number of pieces of PATH split at ":" (an empty text is one piece).
std::size_t path_segments(std::string_view path_text);
// --work-dir, else KALVEX_WORK_DIR when set, valid UTF-8 and not empty, else
// the data directory.
std::filesystem::path resolve_work_dir(const cli::Cli& cli);
// Colours are on unless NO_COLOR is set to a non-empty value.
bool console_colour_enabled();

// Sets up logging (dated files, filters, console), reports the PATH in force,
// settles and exports the work directory (KALVEX_WORK_DIR, inherited by every
// child started later) and announces the authentication mode.
std::expected<ServerEnvironment, BootstrapError> init_environment(const cli::Cli& cli, std::string_view path_text);

}  // namespace kalvex::app
