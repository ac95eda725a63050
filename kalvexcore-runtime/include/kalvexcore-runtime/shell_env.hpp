#pragma once
// Widening the process's own PATH once at start-up with the login shell's
// PATH and the usual per-user tool directories, so that lookups and children
// see what the user's terminal would.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvexcore_runtime::shell_env {

// Runs before any other thread exists. Sets PATH and answers its new value;
// never fails (a failed probe keeps the inherited entries).
std::string enhance_process_path();

// The same with another limit for the login-shell probe (3 s above).
std::string enhance_process_path_with(std::chrono::milliseconds probe_limit);

// $SHELL -l -i -c 'printf %s "$PATH"', trimmed; none on any failure.
std::optional<std::string> probe_login_shell_path(std::chrono::milliseconds limit);

// Existing per-user tool directories below home, in their fixed order.
std::vector<std::string> extra_bin_dirs(const std::optional<std::filesystem::path>& home);

// Login entries, then inherited ones, then the extra directories; empty and
// repeated entries dropped.
std::string merge_path(const std::optional<std::string>& login, std::string_view inherited,
                       const std::vector<std::string>& extra);

}  // namespace kalvexcore_runtime::shell_env
