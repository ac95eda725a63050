#include "kalvexcore-shell/opener.hpp"

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/resolver.hpp"
#include "kalvexcore-runtime/spawn.hpp"

namespace kalvexcore_shell {
namespace {

namespace spawn = kalvexcore_runtime::spawn;
constexpr std::string_view kOpenerTarget = "kalvexcore_shell::opener";

#ifdef __APPLE__
constexpr std::string_view kLauncher = "/usr/bin/open";
#else
constexpr std::string_view kLauncher = "xdg-open";
#endif


// Success, made by a call: no braced temporary in a coroutine's return (the g++ 12 pitfall).
std::expected<void, ShellError> done() { return {}; }

}  // namespace

boost::asio::awaitable<std::expected<void, ShellError>> DefaultSystemOpener::open_detached(std::string target) {
  auto b = spawn::Builder::clean_cli(kLauncher);
  b.stderr_mode(spawn::Stdio::Null);
#ifdef __APPLE__
  b.arg("--");
#endif
  b.arg(std::move(target));
  auto out = co_await std::move(b).output();
  if (!out) co_return std::unexpected(ShellError(ShellError::Kind::CommandFailed, "open: " + out.error().message()));
  if (!out->status.success()) {
    co_return std::unexpected(ShellError(ShellError::Kind::CommandFailed,
                                         "open: " + std::string(kLauncher) + " failed: " + out->status.to_string()));
  }
  co_return done();
}

boost::asio::awaitable<std::expected<void, ShellError>> DefaultSystemOpener::run_command(
    std::string program, std::vector<std::string> args) {
  auto b = spawn::Builder::clean_cli(program);
  b.args(std::span<const std::string>(args));
  auto out = co_await std::move(b).output();
  if (!out)
    co_return std::unexpected(ShellError(ShellError::Kind::CommandFailed, program + ": " + out.error().message()));
  if (!out->status.success()) {
    kalvex::json joined = kalvex::json::array();
    for (const auto& a : args) joined.push_back(a);
    kalvex::log::warn(kOpenerTarget, "command exited with non-zero status",
                      {{"program", program},
                       {"args", std::move(joined)},
                       {"stderr", kalvex::text::lossy_utf8(std::move(out->stderr_bytes))}});
  }
  co_return done();
}

bool DefaultSystemOpener::is_tool_available(const std::string& name) const {
  return kalvexcore_runtime::resolver::resolve_command_path(name).has_value();
}

}  // namespace kalvexcore_shell
