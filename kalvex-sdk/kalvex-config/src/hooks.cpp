#include "kalvex-config/hooks.hpp"

#include <re2/re2.h>

#include <chrono>
#include <optional>

#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvex_config {

namespace {

constexpr std::string_view kHooksTarget = "kalvex_config::hooks";

void append_literal(std::string& re, char c) {
  const char s[2] = {c, '\0'};
  re += RE2::QuoteMeta(s);
}

// The glob as an anchored RE2 pattern, or none when it does not compile.
std::optional<std::string> glob_to_regex(std::string_view g) {
  std::string re = "(?s)^";
  std::size_t i = 0;
  while (i < g.size()) {
    const char c = g[i];
    if (c == '*' && i + 1 < g.size() && g[i + 1] == '*') {
      const bool at_start = i == 0 || g[i - 1] == '/';
      const bool at_end = i + 2 == g.size() || g[i + 2] == '/';
      if (!at_start || !at_end) return std::nullopt;
      if (i + 2 == g.size()) {
        re += ".*";  // "**" alone, or a trailing "/**"
        i += 2;
      } else {
        re += "(?:.*/)?";  // "**/": zero or more folders
        i += 3;
      }
      continue;
    }
    if (c == '*') {
      re += ".*";
    } else if (c == '?') {
      re += ".";
    } else if (c == '\\') {
      if (i + 1 >= g.size()) return std::nullopt;
      append_literal(re, g[++i]);
    } else if (c == '[') {
      std::size_t j = i + 1;
      std::string cls = "[";
      if (j < g.size() && (g[j] == '!' || g[j] == '^')) {
        cls += '^';
        ++j;
      }
      bool first = true;
      bool closed = false;
      for (; j < g.size(); ++j) {
        const char k = g[j];
        if (k == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (k == '-') cls += '-';
        else if (k == '\\' || k == '[' || k == ']' || k == '^') (cls += '\\') += k;
        else cls += k;
      }
      if (!closed) return std::nullopt;
      re += cls + "]";
      i = j;
    } else {
      append_literal(re, c);
    }
    ++i;
  }
  re += "$";
  return re;
}

bool any_glob_matches(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns) {
    if (glob_matches(p, text)) return true;
  }
  return false;
}

std::string quote_word(std::string_view value, ShellKind kind) {
  std::string out;
  switch (kind) {
    case ShellKind::PowerShell:
      out = "'";
      for (char c : value) {
        if (c == '\'') out += "''";
        else out += c;
      }
      return out + "'";
    case ShellKind::Cmd:
      // cmd has no quoting that stops every expansion; double quotes keep
      // the value one word.
      out = "\"";
      for (char c : value) {
        if (c == '"') out += "\"\"";
        else out += c;
      }
      return out + "\"";
    case ShellKind::Bash:
    case ShellKind::Zsh:
    case ShellKind::Sh:
      break;
  }
  out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::chrono::nanoseconds limit_of(std::uint64_t timeout_ms) {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  if (timeout_ms >= kMaxMs) return std::chrono::nanoseconds::max();  // no limit
  return std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

std::vector<HookDef> matching(const std::vector<HookDef>& list, std::string_view tool, const kalvex::json& input) {
  std::vector<HookDef> out;
  for (const auto& h : list) {
    if (matches_tool(h, tool, input)) out.push_back(h);
  }
  return out;
}

void merge_list(std::vector<HookDef>& into, const std::vector<HookDef>& more) {
  for (const auto& h : more) {
    bool known = false;
    for (const auto& existing : into) known = known || existing.name == h.name;
    if (!known) into.push_back(h);
  }
}

}  // namespace

std::string HookError::to_string() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Blocked>) {
          return "Hook '" + k.hook_name + "' blocked execution: " + k.message;
        } else if constexpr (std::is_same_v<K, ExecutionFailed>) {
          return "Hook execution failed: " + k.message;
        } else {
          return "Hook timed out after " + std::to_string(k.timeout_ms) + "ms\n" + k.output;
        }
      },
      kind_);
}

bool glob_matches(std::string_view pattern, std::string_view text) {
  const auto re = glob_to_regex(pattern);
  if (!re) return false;
  RE2::Options opts;
  opts.set_log_errors(false);
  const RE2 compiled(*re, opts);
  if (!compiled.ok()) return false;
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), compiled);
}

bool matches_tool(const HookDef& hook, std::string_view tool_name, const kalvex::json& tool_input) {
  if (!hook.tool_match.empty() && !any_glob_matches(hook.tool_match, tool_name)) return false;
  if (!hook.file_match.empty()) {
    if (!tool_input.is_object()) return false;
    const auto it = tool_input.find("file_path");
    if (it == tool_input.end() || !it->is_string()) return false;
    if (!any_glob_matches(hook.file_match, it->get_ref<const std::string&>())) return false;
  }
  return true;
}

std::string interpolate_command(std::string_view command, const HookEnv& env, ShellKind kind) {
  std::string out;
  std::size_t pos = 0;
  while (pos < command.size()) {
    const std::size_t open = command.find("${", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = command.find('}', open + 2);
    if (close == std::string_view::npos) break;
    const auto it = env.find(std::string(command.substr(open + 2, close - open - 2)));
    if (it == env.end()) {
      out.append(command.substr(pos, open + 2 - pos));
      pos = open + 2;
      continue;
    }
    out.append(command.substr(pos, open - pos));
    out += quote_word(it->second, kind);
    pos = close + 1;
  }
  out.append(command.substr(pos));
  return out;
}

std::string combine_output(std::string_view out, std::string_view err) {
  std::string o = kalvex::text::lossy_utf8(out);
  std::string e = kalvex::text::lossy_utf8(err);
  if (e.empty()) return o;
  if (o.empty()) return e;
  return o + "\n" + e;
}

boost::asio::awaitable<std::expected<HookOutcome, HookError>> run_hook_command(std::string command,
                                                                               std::filesystem::path cwd,
                                                                               std::uint64_t timeout_ms, HookEnv env,
                                                                               std::size_t max_output_bytes) {
  const ResolvedShell shell = default_shell();
  const std::string line = interpolate_command(command, env, shell.kind);
  kalvex::log::debug(kHooksTarget, "hook executing",
                     {{"cwd", kalvex::text::lossy_utf8(cwd.native())},
                      {"shell_kind", std::string(shell_kind_name(shell.kind))},
                      {"shell_path", kalvex::text::lossy_utf8(shell.path.native())}});
  auto builder = shell_command_builder(shell, line, false);
  builder.current_dir(cwd);
  for (const auto& [name, value] : env) builder.env(name, value);
  kalvex_process::CommandRunner runner(std::move(builder), limit_of(timeout_ms));
  runner.max_output_bytes(max_output_bytes);
  auto ran = co_await std::move(runner).run();
  if (!ran) co_return std::unexpected(HookError(HookError::ExecutionFailed{ran.error().message()}));
  std::string output = combine_output(ran->stdout_bytes, ran->stderr_bytes);
  if (ran->timed_out) co_return std::unexpected(HookError(HookError::Timeout{std::move(output), timeout_ms}));
  co_return HookOutcome{std::move(output), ran->exit_code == 0};
}

HookEngine::HookEngine(HooksConfig hooks, std::filesystem::path cwd, HookEnv extra_env)
    : hooks_(std::move(hooks)), cwd_(std::move(cwd)), extra_env_(std::move(extra_env)) {}

HookEngine HookEngine::new_with_env(HooksConfig hooks, std::filesystem::path cwd,
                                    const std::vector<std::pair<std::string, std::string>>& env) {
  HookEnv extra;
  for (const auto& [name, value] : env) extra[name] = value;
  return HookEngine(std::move(hooks), std::move(cwd), std::move(extra));
}

void HookEngine::merge_hooks(const HooksConfig& other) {
  merge_list(hooks_.pre_tool_use, other.pre_tool_use);
  merge_list(hooks_.post_tool_use, other.post_tool_use);
  merge_list(hooks_.stop, other.stop);
}

HookEnv HookEngine::build_hook_env(std::string_view tool_name, const kalvex::json& tool_input) const {
  HookEnv env = extra_env_;
  env["TOOL_NAME"] = std::string(tool_name);
  env["TOOL_INPUT"] = tool_input.dump(-1, ' ', false, kalvex::json::error_handler_t::replace);
  if (tool_input.is_object()) {
    static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
        {"file_path", "TOOL_INPUT_FILE_PATH"}, {"command", "TOOL_INPUT_COMMAND"}, {"pattern", "TOOL_INPUT_PATTERN"}};
    for (const auto& [member, variable] : kFields) {
      const auto it = tool_input.find(member);
      if (it != tool_input.end() && it->is_string()) env[std::string(variable)] = it->get<std::string>();
    }
  }
  return env;
}

boost::asio::awaitable<std::expected<void, HookError>> HookEngine::run_pre_tool_use(std::string tool_name,
                                                                                    kalvex::json tool_input) const {
  // Taken before the first suspension: a merge between tool calls cannot
  // change the list under a running chain.
  const auto hooks = matching(hooks_.pre_tool_use, tool_name, tool_input);
  const HookEnv env = build_hook_env(tool_name, tool_input);
  const std::filesystem::path cwd = cwd_;
  for (const auto& hook : hooks) {
    auto outcome = co_await run_hook_command(hook.command, cwd, hook.timeout_ms, env);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (!outcome->success) co_return std::unexpected(HookError(HookError::Blocked{hook.name, std::move(outcome->output)}));
  }
  co_return std::expected<void, HookError>{};
}

boost::asio::awaitable<std::vector<PostHookResult>> HookEngine::run_post_tool_use(std::string tool_name,
                                                                                  kalvex::json tool_input,
                                                                                  std::string tool_output) const {
  const auto hooks = matching(hooks_.post_tool_use, tool_name, tool_input);
  HookEnv env = build_hook_env(tool_name, tool_input);
  env["TOOL_OUTPUT"] = std::move(tool_output);
  const std::filesystem::path cwd = cwd_;
  std::vector<PostHookResult> results;
  for (const auto& hook : hooks) {
    auto outcome = co_await run_hook_command(hook.command, cwd, hook.timeout_ms, env);
    results.push_back(PostHookResult{hook.name, std::move(outcome)});
  }
  co_return results;
}

}  // namespace kalvex_config
