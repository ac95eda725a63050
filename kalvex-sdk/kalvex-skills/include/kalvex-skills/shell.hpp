#pragma once
// Shell commands embedded in a skill's text: "```!" blocks and "!`cmd`"
// spans at a line start or after a blank. The executor runs them and splices
// their output in (executor.hpp).
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kalvex_skills {

struct ShellMatch {
  std::string command;
  std::string full_match;  // the text the output replaces
  std::size_t start = 0;   // byte offsets of full_match
  std::size_t end = 0;
};

std::vector<ShellMatch> extract_shell_matches(std::string_view text);

// Both streams as given (the executor strips trailing white space first).
std::string format_output(std::string_view out, std::string_view err);

struct ShellExecutionError {
  struct BlockedForMcp {};
  struct CommandFailed {
    std::string pattern;
    std::string message;
  };
  std::variant<BlockedForMcp, CommandFailed> kind;

  static ShellExecutionError command_failed(std::string pattern, std::string message) {
    return {CommandFailed{std::move(pattern), std::move(message)}};
  }
  std::string to_string() const;
};

}  // namespace kalvex_skills
