#include "kalvexcore-common/error.hpp"
#include "kalvex-skills/executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <vector>

#include "kalvex-config/shell.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvex-process/runner.hpp"
#include "kalvex-skills/paths.hpp"
#include "kalvex-skills/substitution.hpp"
#include "kalvexcore-common/serialized.hpp"

namespace kalvex_skills {

namespace asio = boost::asio;

namespace {

using CommandOutput = std::expected<std::string, ShellExecutionError>;

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\f' || s.back() == '\v')) {
    s.pop_back();
  }
  return s;
}

// All commands at once; results in match order. Abandoning the group
// cancels every run, and with it each command's process group.
asio::awaitable<std::vector<CommandOutput>> run_all(std::vector<ShellMatch> matches, std::filesystem::path cwd,
                                                    std::chrono::milliseconds timeout) {
  const auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, execute_command({}, {}, timeout), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(matches.size());
  for (const auto& m : matches) ops.push_back(asio::co_spawn(ex, execute_command(m.command, cwd, timeout), asio::deferred));
  auto [order, failures, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (failures[i]) {
      results[i] = std::unexpected(ShellExecutionError::command_failed(matches[i].command, kalvex::exception_text(failures[i])));
    }
  }
  co_return std::move(results);
}

}  // namespace

asio::awaitable<std::expected<std::string, ShellExecutionError>> execute_command(std::string command,
                                                                                std::filesystem::path cwd,
                                                                                std::chrono::milliseconds timeout) {
  auto builder = kalvex_config::shell_command_builder(kalvex_config::default_shell(), command, false);
  builder.current_dir(cwd);
  auto ran = co_await kalvex_process::CommandRunner(std::move(builder), timeout).run();
  if (!ran) co_return std::unexpected(ShellExecutionError::command_failed(command, ran.error().message()));
  const bool printed = !ran->stdout_bytes.empty() || !ran->stderr_bytes.empty();
  const std::string output = format_output(trim_end(kalvex::text::lossy_utf8(ran->stdout_bytes)),
                                           trim_end(kalvex::text::lossy_utf8(ran->stderr_bytes)));
  if (ran->timed_out) {
    std::string message = "timed out after " + std::to_string(timeout.count()) + "ms";
    if (!output.empty()) message += "\n" + output;
    co_return std::unexpected(ShellExecutionError::command_failed(command, std::move(message)));
  }
  if (printed || ran->exit_code == 0) co_return output;
  co_return std::unexpected(
      ShellExecutionError::command_failed(command, "exit code " + std::to_string(ran->exit_code.value_or(-1))));
}

asio::awaitable<std::expected<std::string, ShellExecutionError>> execute_shell_commands(
    std::string text, LoadedFrom loaded_from, std::filesystem::path cwd, std::chrono::milliseconds timeout) {
  if (loaded_from == LoadedFrom::Mcp) co_return text;
  auto matches = extract_shell_matches(text);
  if (matches.empty()) co_return text;
  auto results = co_await kalvex::serialized(run_all(matches, cwd, timeout));
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (!results[i]) {
      co_return std::unexpected(ShellExecutionError::command_failed(matches[i].full_match, results[i].error().to_string()));
    }
  }
  // Splice from the end so earlier offsets stay valid.
  for (std::size_t i = matches.size(); i-- > 0;) {
    text.replace(matches[i].start, matches[i].end - matches[i].start, *results[i]);
  }
  co_return text;
}

asio::awaitable<std::expected<std::string, ShellExecutionError>> prepare_inline_content(
    SkillMetadata skill, std::filesystem::path cwd, std::optional<std::string> args,
    std::optional<std::string> session_id) {
  std::string text = skill.content;
  if (skill.skill_dir) {
    text = "Base directory for this skill: " + normalize_path_separators(*skill.skill_dir) + "\n\n" + text;
  }
  text = substitute_arguments(text, args, skill.arguments, skill.skill_dir, session_id);
  co_return co_await execute_shell_commands(std::move(text), skill.loaded_from, std::move(cwd));
}

}  // namespace kalvex_skills
