#pragma once
// The hook engine of one built-in engine: which configured hooks apply to a
// tool call, the variables a hook gets, and running one hook command through
// the default shell with a time limit.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kalvex-config/hook_config.hpp"
#include "kalvex-config/shell.hpp"
#include "kalvex-process/runner.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvex_config {

using HookEnv = std::map<std::string, std::string>;

class HookError {
 public:
  struct Blocked {
    std::string hook_name;
    std::string message;
  };
  struct ExecutionFailed {
    std::string message;
  };
  struct Timeout {
    std::string output;
    std::uint64_t timeout_ms = 0;
  };
  using Kind = std::variant<Blocked, ExecutionFailed, Timeout>;

  HookError(Kind k) : kind_(std::move(k)) {}
  const Kind& kind() const { return kind_; }
  // "Hook 'x' blocked execution: …", "Hook execution failed: …",
  // "Hook timed out after 100ms\n…".
  std::string to_string() const;

 private:
  Kind kind_;
};

struct HookOutcome {
  std::string output;    // both streams combined
  bool success = false;  // exited normally with status 0
};

// Globs on the whole text: "?", "*" (also across "/"), "[…]" / "[!…]",
// "**" only as a whole path component, "\" escapes. Case-sensitive. A
// pattern that does not compile matches nothing.
bool glob_matches(std::string_view pattern, std::string_view text);

bool matches_tool(const HookDef& hook, std::string_view tool_name, const kalvex::json& tool_input);

// Each "${NAME}" whose NAME is a variable becomes its value quoted as one
// literal word of the shell kind; other placeholders stay as written.
std::string interpolate_command(std::string_view command, const HookEnv& env, ShellKind kind);

// Both streams decoded (ill-formed UTF-8 replaced); joined by "\n" when both
// are non-empty.
std::string combine_output(std::string_view out, std::string_view err);

// Runs one hook command in `cwd` through the default shell, with `env` set in
// its environment; at the limit its whole process group is killed.
boost::asio::awaitable<std::expected<HookOutcome, HookError>> run_hook_command(
    std::string command, std::filesystem::path cwd, std::uint64_t timeout_ms, HookEnv env,
    std::size_t max_output_bytes = kalvex_process::kDefaultMaxOutputBytes);

struct PostHookResult {
  std::string hook_name;
  std::expected<HookOutcome, HookError> result;
};

class HookEngine {
 public:
  HookEngine(HooksConfig hooks, std::filesystem::path cwd, HookEnv extra_env);
  static HookEngine new_with_env(HooksConfig hooks, std::filesystem::path cwd,
                                 const std::vector<std::pair<std::string, std::string>>& env);

  const HooksConfig& hooks() const { return hooks_; }
  const std::filesystem::path& cwd() const { return cwd_; }

  // Appends the other lists' hooks whose names are not in the list yet.
  void merge_hooks(const HooksConfig& other);

  HookEnv build_hook_env(std::string_view tool_name, const kalvex::json& tool_input) const;

  // The matching pre-tool-use hooks one after another; the first that does
  // not succeed stops the chain (a false flag becomes Blocked).
  boost::asio::awaitable<std::expected<void, HookError>> run_pre_tool_use(std::string tool_name,
                                                                          kalvex::json tool_input) const;
  // The matching post-tool-use hooks with TOOL_OUTPUT set; each result.
  boost::asio::awaitable<std::vector<PostHookResult>> run_post_tool_use(std::string tool_name, kalvex::json tool_input,
                                                                        std::string tool_output) const;

 private:
  HooksConfig hooks_;
  std::filesystem::path cwd_;
  HookEnv extra_env_;
};

}  // namespace kalvex_config
