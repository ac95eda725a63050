#pragma once
// Developer prompt dumps: with the server option dump-prompts, every final
// prompt an agent is given is written to <data-dir>/prompt-dumps, one file per
// dump, named by a nanosecond time stamp and sanitised ids. Secrets that ride
// along in the resolved context (the team token, MCP environment and header
// values) are written as "<redacted>"; files are readable by the owner only.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kalvexcore-common/json.hpp"

namespace kalvexcore_ai_agent::dev_prompt_dump {

inline constexpr const char* kRedacted = "<redacted>";

struct PromptDump {
  std::string_view kind;
  std::string_view conversation_id;
  std::string_view prompt;
  std::optional<std::string_view> backend;
  std::optional<std::string_view> session_id;
  std::optional<std::string_view> msg_id;
  std::optional<std::string_view> turn_id;
};

struct AgentFinalInputDump {
  kalvex::json input;
  kalvex::json resolved_context;
  std::string_view kind;
  std::string_view backend;
  std::string_view conversation_id;
  std::optional<std::string_view> session_id;
  std::optional<std::string_view> msg_id;
  std::optional<std::string_view> turn_id;
};

std::filesystem::path dump_dir(const std::filesystem::path& data_dir);
std::expected<std::filesystem::path, std::string> dump_prompt(const std::filesystem::path& dir, const PromptDump& dump);
std::expected<std::filesystem::path, std::string> dump_agent_final_input(const std::filesystem::path& dir,
                                                                         AgentFinalInputDump dump);
// At most 96 characters of [A-Za-z0-9._-], others "_"; empty gives "none".
std::string sanitize_segment(std::string_view text);
// `text` as the file `name` in `dir` (made with its parents), in one piece,
// replacing a file of that name, readable by the owner only. Other dumps of
// the server (the team's) are written through it too.
std::expected<std::filesystem::path, std::string> write_dump_file(const std::filesystem::path& dir,
                                                                  const std::string& name, const std::string& text);

}  // namespace kalvexcore_ai_agent::dev_prompt_dump
