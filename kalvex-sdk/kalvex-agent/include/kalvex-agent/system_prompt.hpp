#pragma once
// The engine's system prompt: a fixed introduction, tool guidance for the
// tools the policy allows, the caller's instructions, the AGENTS.md files of
// the workspace and the user, the memory note, the TOON and plan-mode notes
// and the skill list; and how AGENTS.md files are found and pull in others.
//
//   SystemPromptCache cache;
//   std::string prompt = build_system_prompt_with_shell_and_tool_policy(
//       cache, config.system_prompt, cwd, model, shell, skills, std::nullopt, memory_dir, false, toon, policy);
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvex-agent/engine.hpp"
#include "kalvex-config/shell.hpp"
#include "kalvex-skills/types.hpp"

namespace kalvex_agent {

struct SystemPromptCache {
  ToolPolicy tool_policy;
  std::optional<std::string> shell_note;
  std::map<std::string, std::string> sections;
  std::optional<std::string> prompt;
  bool plan_mode = false;
  bool toon = false;
};

std::string build_system_prompt_with_shell_and_tool_policy(
    SystemPromptCache& cache, const std::optional<std::string>& custom_prompt, const std::string& workspace,
    const std::string& model, const kalvex_config::ResolvedShell& shell,
    const std::vector<kalvex_skills::SkillMetadata>& skills, std::optional<std::size_t> context_window,
    const std::optional<std::string>& memory_dir, bool plan_mode, bool toon, const ToolPolicy& policy);

std::string intro_section(const std::string& model, const std::string& workspace, const std::string& shell_note);
std::string tool_guidance(const ToolPolicy& policy);
std::string_view toon_note();

// ---- AGENTS.md ----

struct AgentsMdFile {
  std::filesystem::path path;
  std::string content;
  bool global = false;
  friend bool operator==(const AgentsMdFile&, const AgentsMdFile&) = default;
};

// The most the AGENTS.md files of one prompt hold with everything they
// include, in sum: the prompt goes to the vendor with every request, so what
// passes this (a quarter of a large model's context, far less than a small
// one's) is left out. A file that does not fit whole in what is left is not
// read past that much: in its place the prompt says it was left out, and the
// collection logs one WARN naming every file it left out.
inline constexpr std::size_t kAgentsMdBudgetBytes = 262144;  // 256 KiB

// What one collection may still take, what it left out, and the files (by
// device and inode, so hard links of one file count once) already included
// under the top-level file being read.
struct AgentsMdBudget {
  std::size_t left = kAgentsMdBudgetBytes;
  std::vector<std::filesystem::path> left_out;
  std::set<std::pair<std::uint64_t, std::uint64_t>> inodes;
};

// Global file first, then the project files from the outermost directory in,
// all within one budget.
std::vector<AgentsMdFile> collect_agents_md(const std::filesystem::path& workspace);
// `confine`: includes of this file must stay inside that directory (after
// links are followed); nothing for the user's own global file. Without a
// budget the file gets one of its own.
std::optional<AgentsMdFile> read_agents_md(const std::filesystem::path& path, bool global,
                                           const std::optional<std::filesystem::path>& confine = std::nullopt,
                                           AgentsMdBudget* budget = nullptr);
std::string expand_includes(std::string_view text, const std::filesystem::path& base, int depth,
                            std::set<std::filesystem::path>& included,
                            const std::optional<std::filesystem::path>& confine = std::nullopt,
                            AgentsMdBudget* budget = nullptr);
// The line that stands in the prompt for a file left out.
std::string left_out_line(const std::filesystem::path& path);
std::string format_agents_md_section(const std::vector<AgentsMdFile>& files);

}  // namespace kalvex_agent
