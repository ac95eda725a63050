#pragma once
// The text an invoked skill hands to the model: a line naming its folder,
// the body with its placeholders filled, and the output of its embedded
// shell commands in their place. MCP skills never run commands.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kalvex-skills/shell.hpp"
#include "kalvex-skills/types.hpp"

namespace kalvex_skills {

inline constexpr std::chrono::milliseconds kInlineCommandTimeout{120000};

// One command through the default shell in `cwd`: its output text (stdout,
// and stderr after "[stderr]"), or the failure with the command as pattern.
boost::asio::awaitable<std::expected<std::string, ShellExecutionError>> execute_command(
    std::string command, std::filesystem::path cwd, std::chrono::milliseconds timeout = kInlineCommandTimeout);

// Runs every command of the text at once and splices the outputs in.
boost::asio::awaitable<std::expected<std::string, ShellExecutionError>> execute_shell_commands(
    std::string text, LoadedFrom loaded_from, std::filesystem::path cwd,
    std::chrono::milliseconds timeout = kInlineCommandTimeout);

boost::asio::awaitable<std::expected<std::string, ShellExecutionError>> prepare_inline_content(
    SkillMetadata skill, std::filesystem::path cwd, std::optional<std::string> args,
    std::optional<std::string> session_id);

}  // namespace kalvex_skills
