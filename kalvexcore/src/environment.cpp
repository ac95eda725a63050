#include "kalvexcore/environment.hpp"

#include <cstdlib>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore/app/startup_clock.hpp"

namespace kalvex::app {
namespace {

constexpr std::string_view kEnvironmentTarget = "kalvexcore::bootstrap::environment";

bool allow_null_origin_setting() {
  const char* v = std::getenv("KALVEX_LOCAL_ALLOW_NULL_ORIGIN");
  if (v == nullptr) return false;
  const std::string_view value(v);
  return value == "1" || value == "true";
}

}  // namespace

std::filesystem::path absolute_dir(const std::filesystem::path& path) {
  if (path.empty()) return path;
  std::error_code ec;
  const std::filesystem::path whole = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::filesystem::path out;
  for (const auto& part : whole) {
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

cli::Cli with_absolute_dirs(cli::Cli cli) {
  cli.data_dir = absolute_dir(cli.data_dir);
  if (cli.work_dir) cli.work_dir = absolute_dir(*cli.work_dir);
  if (cli.log_dir) cli.log_dir = absolute_dir(*cli.log_dir);
  return cli;
}

std::filesystem::path log_dir_for(const cli::Cli& cli) {
  return cli.log_dir ? *cli.log_dir : cli.data_dir / "logs";
}

std::size_t path_segments(std::string_view path_text) {
  std::size_t n = 1;
  for (const char c : path_text) {
    if (c == ':') ++n;
  }
  return n;
}

std::filesystem::path resolve_work_dir(const cli::Cli& cli) {
  if (cli.work_dir) return *cli.work_dir;
  if (const char* env = std::getenv("KALVEX_WORK_DIR"); env != nullptr && *env != '\0' && text::is_utf8(env)) {
    return absolute_dir(std::filesystem::path(env));
  }
  return cli.data_dir;
}

bool console_colour_enabled() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

std::expected<ServerEnvironment, BootstrapError> init_environment(const cli::Cli& cli, std::string_view path_text) {
  logging::LoggingOptions options;
  options.log_dir = log_dir_for(cli);
  options.level_text = cli.log_level.value_or("info");
  options.colour = console_colour_enabled();
  auto guards = logging::init_logging(options);
  if (!guards) return std::unexpected(std::move(guards.error()));

  // The first step runs from the program's start: process set-up, the PATH
  // from the login shell and the log outputs.
  log_startup_step(kEnvironmentTarget, "startup: PATH ready", StartupClock::program_start(),
                   {{"path_segments", path_segments(path_text)}, {"path_len", path_text.size()}});

  const std::filesystem::path work_dir = resolve_work_dir(cli);
  // Runs before any server task or child exists, so changing the process
  // environment races with nothing.
  ::setenv("KALVEX_WORK_DIR", work_dir.c_str(), 1);

  AppConfig config;
  config.host = cli.host;
  config.port = cli.port;
  config.data_dir = cli.data_dir;
  config.work_dir = work_dir;
  config.log_dir = options.log_dir;
  config.app_version = cli.app_version;
  config.local = cli.local;
  config.allow_null_origin = allow_null_origin_setting();
  config.dump_prompts = cli.dump_prompts;
  config.recover_corrupted_database = cli.recover_corrupted_database;

  kalvex::log::info(kEnvironmentTarget, cli.local ? "Running in local mode \u2014 authentication is disabled"
                                       : "Running in remote mode \u2014 authentication is enabled");
  if (cli.local && config.allow_null_origin) {
    kalvex::log::warn(kEnvironmentTarget, "local mode admits the Origin \"null\" (KALVEX_LOCAL_ALLOW_NULL_ORIGIN)");
  }

  return ServerEnvironment{std::move(*guards), std::move(config)};
}

}  // namespace kalvex::app
