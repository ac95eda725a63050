#include "kalvexcore-runtime/agent_env.hpp"

#include <map>
#include <optional>
#include <set>

#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "util.hpp"

extern char** environ;

namespace kalvexcore_runtime::agent_env {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "kalvexcore_runtime::agent_env";

bool is_name(std::string_view s) {
  if (s.empty()) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(s[0])) return false;
  for (char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

struct ShellEnvCell {
  AsyncMutex mu;
  std::optional<EnvList> value;
};

ShellEnvCell& cell() {
  static auto* c = new ShellEnvCell();
  return *c;
}

std::optional<std::string> first_value(const EnvList& list, std::string_view name) {
  for (const auto& [k, v] : list) {
    if (k == name) return v;
  }
  return std::nullopt;
}

}  // namespace

EnvList parse_env_output(std::string_view text) {
  EnvList out;
  std::optional<EnvPair> current;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return out;
  for (const auto& line : detail::split(text, '\n')) {
    const auto eq = line.find('=');
    if (eq != std::string::npos && is_name(std::string_view(line).substr(0, eq))) {
      if (current) out.push_back(std::move(*current));
      current = EnvPair{line.substr(0, eq), line.substr(eq + 1)};
    } else if (current) {
      current->second += "\n";
      current->second += line;
    }
  }
  if (current) out.push_back(std::move(*current));
  return out;
}

EnvList build_agent_process_env(EnvList process_env, EnvList shell_env) {
  const auto process_path = first_value(process_env, "PATH");
  const auto shell_path = first_value(shell_env, "PATH");
  std::map<std::string, std::string> env;
  for (auto& [k, v] : process_env) env[k] = std::move(v);
  for (auto& [k, v] : shell_env) env[k] = std::move(v);
  env.erase("PATH");
  std::vector<std::string> entries;
  std::set<std::string> seen;
  for (const auto* src : {&process_path, &shell_path}) {
    if (!*src) continue;
    for (auto& e : detail::split(**src, ':')) {
      if (e.empty() || seen.count(e)) continue;
      seen.insert(e);
      entries.push_back(std::move(e));
    }
  }
  if (!entries.empty()) env["PATH"] = detail::join(entries, ":");
  for (auto v : spawn::kPollutingVariables) env.erase(std::string(v));
  for (auto it = env.begin(); it != env.end();) {
    if (detail::starts_with(kalvex::text::lossy_utf8(it->first), "npm_")) {
      it = env.erase(it);
    } else {
      ++it;
    }
  }
  if (auto local = node_runtime::managed::probe_preferred_local_runtime()) {
    const std::string node = local->node.string();
    if (kalvex::text::is_utf8(node)) env["KALVEX_NODE_BIN"] = node;
  }
  return EnvList(env.begin(), env.end());
}

EnvList current_process_env() {
  EnvList out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

asio::awaitable<EnvList> load_full_shell_env_with(std::chrono::steady_clock::duration limit) {
  const auto shell = detail::getenv_str("SHELL");
  if (!shell) co_return EnvList{};
  if (shell->empty() || shell->front() != '/') {
    kalvex::log::debug(kTarget, "SHELL is not absolute, skipping full shell env probe", {{"shell", kalvex::text::lossy_utf8(*shell)}});
    co_return EnvList{};
  }
  auto probe = spawn::Builder::clean_cli(*shell);
  probe.args({"-i", "-l", "-c", "env"});
  auto out = co_await spawn::output_with_timeout(std::move(probe), limit);
  if (!out) {
    if (out.error().timed_out) {
      kalvex::log::warn(kTarget, "full shell env probe timed out after 5s");
    } else {
      kalvex::log::debug(kTarget, "full shell env probe failed to spawn", {{"error", detail::io_text(out.error().error)}});
    }
    co_return EnvList{};
  }
  if (!out->status.success()) {
    kalvex::log::debug(kTarget, "full shell env probe exited non-zero", {{"status", out->status.to_string()}});
    co_return EnvList{};
  }
  auto parsed = parse_env_output(kalvex::text::lossy_utf8(out->stdout_bytes));
  kalvex::log::info(kTarget, "full shell env loaded for agent subprocesses", {{"var_count", parsed.size()}});
  co_return parsed;
}

asio::awaitable<EnvList> load_full_shell_env() { co_return co_await load_full_shell_env_with(std::chrono::seconds(5)); }

asio::awaitable<EnvList> agent_process_env() {
  EnvList snapshot = current_process_env();
  EnvList shell;
  {
    // Callers that arrive while the first probe runs wait here; if the
    // initialising call is abandoned, the next one probes afresh.
    auto guard = co_await cell().mu.lock();
    if (!cell().value) cell().value = co_await load_full_shell_env();
    shell = *cell().value;
  }
  co_return build_agent_process_env(std::move(snapshot), std::move(shell));
}

}  // namespace kalvexcore_runtime::agent_env
