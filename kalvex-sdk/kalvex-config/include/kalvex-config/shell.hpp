#pragma once
// Which shell runs the engine's command lines, and how a command line becomes
// the program and arguments started. Nothing is cached: every call looks at
// the disk, SHELL and PATH again. Any thread (reads the environment).
//
//   auto shell = resolve_shell_config(config.shell);        // or default_shell()
//   if (!shell) return fail(shell.error().message());
//   auto child = shell_command_builder(*shell, "ls -la", false).cwd(dir).spawn();
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-runtime/spawn.hpp"

namespace kalvex_config {

// The `shell` table: "auto", a shell name or a path to a shell executable.
struct ShellConfig {
  std::string default_shell = "auto";  // key "default"
  friend bool operator==(const ShellConfig&, const ShellConfig&) = default;
};
KALVEX_RECORD(ShellConfig);

enum class ShellKind { Bash, Zsh, Sh, PowerShell, Cmd };
KALVEX_ENUM(ShellKind, "bash", "zsh", "sh", "powershell", "cmd");

std::string_view shell_kind_name(ShellKind kind);

struct ResolvedShell {
  std::filesystem::path path;
  ShellKind kind = ShellKind::Sh;

  // POSIX shells: "-c" (or "-lc"), the command; PowerShell: "-NoProfile" (login
  // off only), "-Command", a UTF-8 output preamble and the command; cmd: "/C",
  // the command. The command line is one argument, never split or quoted.
  std::vector<std::string> derive_exec_args(std::string_view command_line, bool login) const;

  friend bool operator==(const ResolvedShell&, const ResolvedShell&) = default;
};

class ShellError {
 public:
  enum class Kind { Unsupported, ExecutableNotFound, PathNotFound };

  static ShellError unsupported(std::string requested) { return ShellError(Kind::Unsupported, std::move(requested), {}); }
  static ShellError executable_not_found(std::string requested, ShellKind kind) {
    return ShellError(Kind::ExecutableNotFound, std::move(requested), kind);
  }
  static ShellError path_not_found(std::string requested) {
    return ShellError(Kind::PathNotFound, std::move(requested), {});
  }

  Kind kind() const { return kind_; }
  const std::string& requested() const { return requested_; }
  std::optional<ShellKind> shell_kind() const { return shell_kind_; }
  std::string message() const;

  friend bool operator==(const ShellError&, const ShellError&) = default;

 private:
  ShellError(Kind kind, std::string requested, std::optional<ShellKind> shell_kind)
      : kind_(kind), requested_(std::move(requested)), shell_kind_(shell_kind) {}
  Kind kind_;
  std::string requested_;
  std::optional<ShellKind> shell_kind_;
};

// "bash", "zsh", "sh", "pwsh", "powershell", "cmd", compared after ASCII
// lower-casing, nothing trimmed; none for anything else ("auto" included).
std::optional<ShellKind> shell_kind_from_alias(std::string_view name);

// The kind named by a path's last component (after "/" or "\"), lower-cased,
// a trailing ".exe" dropped.
std::optional<ShellKind> detect_shell_kind(std::string_view path);

// The PATH lookup of `program` (when found) followed by the fixed paths.
std::vector<std::filesystem::path> candidate_paths(std::string_view program,
                                                   const std::vector<std::filesystem::path>& fixed);

// The first usable executable of the kind: a program text with a directory
// part (or a backslash) is the only candidate; otherwise the kind's PATH names
// and fixed paths.
std::optional<ResolvedShell> resolve_kind(ShellKind kind, std::optional<std::string_view> program = std::nullopt);

// The kind SHELL names (searched afresh), else zsh, bash, sh, else "/bin/sh".
ResolvedShell default_shell();

// No text, blanks or "auto" (any case): default_shell(); a shell name: that
// kind's executable; else a path to an existing shell executable.
std::expected<ResolvedShell, ShellError> resolve_shell(std::optional<std::string_view> requested);

std::expected<ResolvedShell, ShellError> resolve_shell_config(const ShellConfig& config);

// The shell as program and `derive_exec_args` as arguments; nothing else set.
kalvexcore_runtime::spawn::Builder shell_command_builder(const ResolvedShell& shell, std::string_view command_line,
                                                         bool login);

// "Default shell: zsh\nShell path: /bin/zsh\nShell syntax: zsh"
std::string render_shell_prompt(const ResolvedShell& shell);

}  // namespace kalvex_config
