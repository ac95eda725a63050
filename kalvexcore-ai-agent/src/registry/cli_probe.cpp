#include "kalvexcore-ai-agent/registry/cli_probe.hpp"

#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/registry_npx_lock.hpp"
#include "kalvexcore-runtime/resolver.hpp"
#include "kalvexcore-runtime/spawn.hpp"

namespace kalvexcore_ai_agent::cli_probe {

namespace fs = std::filesystem;
using kalvex::api::AgentMetadata;

std::optional<std::string> command_name(const AgentMetadata& e) {
  if (e.has_command_override && e.command && !e.command->empty()) return e.command;
  if (e.agent_source_info.binary_name) return e.agent_source_info.binary_name;
  if (e.command) return e.command;
  return std::nullopt;
}

std::optional<std::string> first_nonempty_line(std::string_view bytes) {
  constexpr std::size_t kMaxChars = 500;
  const std::string text = kalvex::text::lossy_utf8(bytes);
  std::string_view rest(text);
  while (true) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = kalvex::text::trim(line);
    if (!line.empty()) {
      // Cut on a character boundary: the text is well-formed here.
      std::size_t i = 0;
      for (std::size_t n = 0; n < kMaxChars && i < line.size(); ++n) kalvex::text::next_code_point(line, i);
      return std::string(line.substr(0, i));
    }
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

boost::asio::awaitable<std::expected<void, std::string>> validate_version_with_timeout(fs::path path,
                                                                                      std::chrono::milliseconds limit) {
  const std::string shown = kalvex::text::lossy_utf8(path.native());
  auto builder = kalvexcore_runtime::spawn::Builder::clean_cli(path.native());
  builder.arg("--version");
  auto out = co_await kalvexcore_runtime::spawn::output_with_timeout(std::move(builder), limit);
  if (!out) {
    if (out.error().timed_out)
      co_return std::unexpected("`" + shown + " --version` timed out after " + std::to_string(limit.count()) + "ms");
    co_return std::unexpected("failed to run `" + shown + " --version`: " + out.error().error.message());
  }
  if (out->status.success()) co_return std::expected<void, std::string>{};
  auto detail = first_nonempty_line(out->stderr_bytes);
  if (!detail) detail = first_nonempty_line(out->stdout_bytes);
  if (!detail) {
    const auto code = out->status.code();
    detail = "exited with status " +
             (code ? std::to_string(*code) : "signal " + std::to_string(out->status.signal().value_or(0)));
  }
  co_return std::unexpected("`" + shown + " --version` failed: " + *detail);
}

boost::asio::awaitable<std::expected<void, std::string>> validate(const AgentMetadata& e,
                                                                  std::chrono::milliseconds limit) {
  const auto name = command_name(e);
  if (!name) co_return std::expected<void, std::string>{};
  auto path = kalvexcore_runtime::resolver::resolve_command_path(*name);
  if (!path) co_return std::unexpected("`" + *name + "` not found on PATH");
  if (e.agent_source == kalvex::api::AgentSource::Builtin && e.agent_source_info.bridge_binary &&
      *e.agent_source_info.bridge_binary == "npx" && e.backend) {
    auto skip = kalvexcore_runtime::registry_npx_lock::should_skip_registry_npx_version_probe(*e.backend);
    if (!skip) co_return std::unexpected(skip.error().message());
    if (*skip) co_return std::expected<void, std::string>{};
  }
  co_return co_await validate_version_with_timeout(std::move(*path), limit);
}

}  // namespace kalvexcore_ai_agent::cli_probe

namespace kalvexcore_ai_agent::protocol::cli_detect {

std::optional<std::string> probe_command(const kalvex::api::AgentMetadata& e) {
  if (e.resolved_command) return e.resolved_command;
  if (!e.command) return std::nullopt;
  auto found = kalvexcore_runtime::resolver::resolve_command_path(*e.command);
  if (!found) return std::nullopt;
  return kalvex::text::lossy_utf8(found->native());
}

}  // namespace kalvexcore_ai_agent::protocol::cli_detect
