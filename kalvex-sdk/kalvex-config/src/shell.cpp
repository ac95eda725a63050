#include "kalvex-config/shell.hpp"

#include <fmt/format.h>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/resolver.hpp"

namespace kalvex_config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShellLogTarget = "kalvex_config::shell";
constexpr std::string_view kPowerShellPreamble =
    "try { [Console]::OutputEncoding=[System.Text.Encoding]::UTF8 } catch {}";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::size_t component_count(const fs::path& p) {
  std::size_t n = 0;
  for (const auto& part : p) {
    if (!part.empty()) ++n;
  }
  return n;
}

// A program text that names a location rather than a name to search for.
bool is_explicit_path(std::string_view text) {
  const fs::path p(text);
  return component_count(p) > 1 || p.is_absolute() || text.find('\\') != std::string_view::npos;
}

bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::vector<fs::path> kind_candidates(ShellKind kind, std::optional<std::string_view> program) {
  switch (kind) {
    case ShellKind::Bash:
      return candidate_paths("bash", {"/bin/bash", "/usr/bin/bash"});
    case ShellKind::Zsh:
      return candidate_paths("zsh", {"/bin/zsh"});
    case ShellKind::Sh:
      return candidate_paths("sh", {"/bin/sh"});
    case ShellKind::PowerShell: {
      auto list = candidate_paths("pwsh", {"/usr/local/bin/pwsh"});
      if (program && *program == "pwsh") return list;
      auto more = candidate_paths("powershell", {});
      list.insert(list.end(), more.begin(), more.end());
      return list;
    }
    case ShellKind::Cmd:
      return candidate_paths("cmd", {});
  }
  return {};
}

}  // namespace

std::string_view shell_kind_name(ShellKind kind) { return kalvex::enum_text(kind); }

std::vector<std::string> ResolvedShell::derive_exec_args(std::string_view command_line, bool login) const {
  switch (kind) {
    case ShellKind::Bash:
    case ShellKind::Zsh:
    case ShellKind::Sh:
      return {login ? "-lc" : "-c", std::string(command_line)};
    case ShellKind::PowerShell: {
      std::string script = fmt::format("{}\n{}", kPowerShellPreamble, command_line);
      if (login) return {"-Command", std::move(script)};
      return {"-NoProfile", "-Command", std::move(script)};
    }
    case ShellKind::Cmd:
      return {"/C", std::string(command_line)};
  }
  return {};
}

std::string ShellError::message() const {
  switch (kind_) {
    case Kind::Unsupported:
      return fmt::format(
          "unsupported shell '{}'; supported shells are auto, pwsh, powershell, cmd, bash, zsh, sh, or a path to one "
          "of those executables",
          requested_);
    case Kind::ExecutableNotFound:
      return fmt::format("configured shell '{}' was recognized as {}, but no executable was found", requested_,
                         shell_kind_ ? shell_kind_name(*shell_kind_) : std::string_view());
    case Kind::PathNotFound:
      return fmt::format("configured shell path '{}' does not exist or is not a file", requested_);
  }
  return {};
}

std::optional<ShellKind> shell_kind_from_alias(std::string_view name) {
  const std::string n = ascii_lower(name);
  if (n == "bash") return ShellKind::Bash;
  if (n == "zsh") return ShellKind::Zsh;
  if (n == "sh") return ShellKind::Sh;
  if (n == "pwsh" || n == "powershell") return ShellKind::PowerShell;
  if (n == "cmd") return ShellKind::Cmd;
  return std::nullopt;
}

std::optional<ShellKind> detect_shell_kind(std::string_view path) {
  std::string_view name = path;
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
  std::string lower = ascii_lower(name);
  if (lower.size() > 3 && lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  return shell_kind_from_alias(lower);
}

std::vector<fs::path> candidate_paths(std::string_view program, const std::vector<fs::path>& fixed) {
  std::vector<fs::path> out;
  if (auto found = kalvexcore_runtime::resolver::resolve_command_path(program)) out.push_back(std::move(*found));
  out.insert(out.end(), fixed.begin(), fixed.end());
  return out;
}

std::optional<ResolvedShell> resolve_kind(ShellKind kind, std::optional<std::string_view> program) {
  std::vector<fs::path> candidates;
  if (program && is_explicit_path(*program)) {
    candidates.emplace_back(std::string(*program));
  } else {
    candidates = kind_candidates(kind, program);
  }
  for (auto& candidate : candidates) {
    if (is_existing_file(candidate) || component_count(candidate) == 1) {
      return ResolvedShell{std::move(candidate), kind};
    }
  }
  return std::nullopt;
}

ResolvedShell default_shell() {
  std::optional<ResolvedShell> found;
  if (const char* env = std::getenv("SHELL")) {
    if (auto kind = detect_shell_kind(env)) found = resolve_kind(*kind);
  }
  for (ShellKind kind : {ShellKind::Zsh, ShellKind::Bash, ShellKind::Sh}) {
    if (found) break;
    found = resolve_kind(kind);
  }
  ResolvedShell shell = found ? std::move(*found) : ResolvedShell{"/bin/sh", ShellKind::Sh};
  kalvex::log::debug(kShellLogTarget, "resolved default shell",
                     {{"shell_kind", std::string(shell_kind_name(shell.kind))}, {"shell_path", shell.path.string()}});
  return shell;
}

std::expected<ResolvedShell, ShellError> resolve_shell(std::optional<std::string_view> requested) {
  const std::string_view text = requested ? kalvex::text::trim(*requested) : std::string_view();
  if (text.empty() || ascii_lower(text) == "auto") return default_shell();
  if (auto kind = shell_kind_from_alias(text)) {
    if (auto shell = resolve_kind(*kind, text)) return std::move(*shell);
    kalvex::log::warn(kShellLogTarget, "configured shell executable was not found",
                      {{"requested_shell", std::string(text)}, {"shell_kind", std::string(shell_kind_name(*kind))}});
    return std::unexpected(ShellError::executable_not_found(std::string(text), *kind));
  }
  if (!is_explicit_path(text)) return std::unexpected(ShellError::unsupported(std::string(text)));
  const auto kind = detect_shell_kind(text);
  if (!kind) return std::unexpected(ShellError::unsupported(std::string(text)));
  if (!is_existing_file(fs::path(std::string(text)))) {
    return std::unexpected(ShellError::path_not_found(std::string(text)));
  }
  return ResolvedShell{fs::path(std::string(text)), *kind};
}

std::expected<ResolvedShell, ShellError> resolve_shell_config(const ShellConfig& config) {
  auto shell = resolve_shell(config.default_shell);
  if (shell) {
    kalvex::log::info(kShellLogTarget, "resolved configured shell",
                      {{"shell_kind", std::string(shell_kind_name(shell->kind))}, {"shell_path", shell->path.string()}});
  }
  return shell;
}

kalvexcore_runtime::spawn::Builder shell_command_builder(const ResolvedShell& shell, std::string_view command_line,
                                                         bool login) {
  kalvexcore_runtime::spawn::Builder b(shell.path.string());
  const auto args = shell.derive_exec_args(command_line, login);
  b.args(std::span<const std::string>(args));
  return b;
}

std::string render_shell_prompt(const ResolvedShell& shell) {
  const auto name = shell_kind_name(shell.kind);
  return fmt::format("Default shell: {}\nShell path: {}\nShell syntax: {}", name, shell.path.string(), name);
}

KALVEX_RECORD_FIELDS(ShellConfig) { f.field(&R::default_shell, "default").defaulted(); }

}  // namespace kalvex_config
