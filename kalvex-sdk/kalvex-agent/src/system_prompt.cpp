#include "kalvex-agent/system_prompt.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "kalvex-agent/prompt_texts.hpp"
#include "kalvex-config/config.hpp"
#include "kalvex-memory/memory.hpp"
#include "kalvex-skills/paths.hpp"
#include "kalvex-skills/prompt.hpp"
#include "kalvexcore-common/confined.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/platform.hpp"

namespace kalvex_agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kParallelLine =
    " - You can call multiple tools in a single response. If there are no dependencies between them, make all "
    "independent calls in parallel. However, if one call depends on a previous result, run them sequentially.";
constexpr std::string_view kPreferEditLine =
    " - Prefer Edit over Write for modifying existing files \xE2\x80\x94 Edit sends only the diff, which is easier to "
    "review.";
constexpr std::string_view kReadFirstLine = " - Always Read a file before editing it.";
constexpr std::string_view kDeferredLine =
    " - Some tools are deferred \xE2\x80\x94 only their names are visible. Before calling a deferred tool, use "
    "ToolSearch to load its full schema first.";

struct DedicatedTool {
  std::string_view name;
  std::string_view label;
};
constexpr DedicatedTool kDedicated[] = {{"Glob", "File search: Glob"},
                                        {"Grep", "Content search: Grep"},
                                        {"Read", "Read files: Read"},
                                        {"Edit", "Edit files: Edit"},
                                        {"Write", "Write files: Write"}};

// 564 bytes, as the prompt budget counts it.
constexpr std::string_view kToonNote =
    "# TOON Format\n\n"
    "Tool results may contain data in TOON (Token-Oriented Object Notation) tabular format for token efficiency.\n\n"
    "Format:\n"
    "```\n"
    "name[N]{field1,field2,...}:\n"
    "  value1,value2,...\n"
    "```\n\n"
    "- [N] is the array length (the number of rows)\n"
    "- {field1,field2,...} are the column headers\n"
    "- Each indented line is one row with comma-separated values\n"
    "- String values that contain commas are quoted\n\n"
    "This is equivalent to a JSON array of objects.\n\n"
    "For example:\n"
    "```\n"
    "users[2]{id,name}:\n"
    "  1,Alice\n"
    "  2,Bob\n"
    "```\n"
    "equals the JSON array [{\"id\":1,\"name\":\"Alice\"},{\"id\":2,\"name\":\"Bob\"}]";

constexpr std::string_view kAgentsMdHeader =
    "Codebase and user instructions are shown below. Be sure to adhere to these instructions. IMPORTANT: These "
    "instructions OVERRIDE any default behavior and you MUST follow them exactly as written.";

constexpr std::string_view kPromptTarget = "kalvex_agent::system_prompt";

// What reading one instructions file gave.
enum class Read { Text, TooLarge, Failed, Seen };

// An instructions file or an include of one, in a workspace anyone may write
// to: opened as kalvex::open_for_reading opens it (a named pipe never holds
// the prompt's build, what is no regular file is skipped) and read to at most
// what is left of the budget, which it then takes; a hard link of a file
// already included is Seen.
// With `confine`, `path` is a canonical path inside it, opened below the
// folder's descriptor: a name swapped since the check cannot lead the read
// (and the vendor's copy of the text) out of it.
Read read_counted(const fs::path& path, AgentsMdBudget& budget, std::string& text,
                  const std::optional<fs::path>& confine = std::nullopt) {
  std::expected<kalvex::OpenedForReading, std::error_code> opened = std::unexpected(std::error_code());
  if (confine) {
    const std::string& root = confine->native();
    auto at = kalvex::confined::open_root(*confine);
    if (!at || path.native().size() <= root.size()) return Read::Failed;
    opened = kalvex::confined::open_for_reading_beneath(at->get(), path.native().substr(root.size() + (root == "/" ? 0 : 1)));
  } else {
    opened = kalvex::open_for_reading(path);
  }
  if (!opened) return Read::Failed;
  struct stat st {};
  if (::fstat(opened->fd.get(), &st) != 0) return Read::Failed;
  if (budget.inodes.contains({st.st_dev, st.st_ino})) return Read::Seen;
  if (opened->size > budget.left) return Read::TooLarge;
  auto bytes = kalvex::read_to_end(opened->fd.get(), budget.left);
  if (!bytes) return Read::Failed;
  if (bytes->size() > budget.left) return Read::TooLarge;
  if (!kalvex::text::is_utf8(*bytes)) return Read::Failed;
  budget.left -= bytes->size();
  budget.inodes.insert({st.st_dev, st.st_ino});
  text = std::move(*bytes);
  return Read::Text;
}

bool allowed_extension(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".md" || ext == ".txt" || ext == ".yml" || ext == ".yaml" || ext == ".json" || ext == ".toml";
}

// Whether `path` (already canonical where it exists) lies inside `root`.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool same_policy(const ToolPolicy& a, const ToolPolicy& b) { return a.allowed == b.allowed; }

std::string local_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

std::string intro_section(const std::string& model, const std::string& workspace, const std::string& shell_note) {
  std::string out = "You are an AI assistant that can use tools to help with tasks.\n";
  out += "You are powered by the model " + model + ".\n";
  out += "Working directory: " + workspace + "\n";
  out += "Current date: " + local_date() + "\n";
  out += "Operating system: " + std::string(kalvexcore_runtime::platform::kOsName) + "\n";
  out += "Architecture: " + std::string(kalvexcore_runtime::platform::kArchName) + "\n";
  out += shell_note;
  return out;
}

std::string tool_guidance(const ToolPolicy& policy) {
  std::string out = "# Using your tools";
  if (!policy.allowed) {
    // 899 bytes in 11 lines with the four shared lines below.
    out += "\n - Do NOT use ExecCommand when a dedicated tool is available, because the dedicated tools let the user "
           "understand and review your work:";
    constexpr std::string_view kReplaced[] = {"not find or ls", "not grep or rg", "not cat, head or tail",
                                              "not sed or awk", "not echo redirection or cat with a here-document"};
    for (std::size_t i = 0; i < std::size(kDedicated); ++i) {
      out += "\n   - " + std::string(kDedicated[i].label) + " (" + std::string(kReplaced[i]) + ")";
    }
    for (auto line : {kParallelLine, kPreferEditLine, kReadFirstLine, kDeferredLine}) {
      out += '\n';
      out += line;
    }
    return out;
  }
  const auto allows = [&](std::string_view name) { return policy.allowed->contains(std::string(name)); };
  bool any = false;
  for (const auto& tool : kDedicated) any = any || allows(tool.name);
  if (any) {
    out += "\n - Use the available dedicated workspace tools when they fit the task:";
    for (const auto& tool : kDedicated) {
      if (allows(tool.name)) out += "\n   - " + std::string(tool.label);
    }
  }
  out += '\n';
  out += kParallelLine;
  if (allows("Edit") && allows("Write")) (out += '\n') += kPreferEditLine;
  if (allows("Read") && allows("Edit")) (out += '\n') += kReadFirstLine;
  if (allows("ToolSearch")) (out += '\n') += kDeferredLine;
  return out;
}

std::string_view toon_note() { return kToonNote; }

std::string build_system_prompt_with_shell_and_tool_policy(
    SystemPromptCache& cache, const std::optional<std::string>& custom_prompt, const std::string& workspace,
    const std::string& model, const kalvex_config::ResolvedShell& shell,
    const std::vector<kalvex_skills::SkillMetadata>& skills, std::optional<std::size_t> context_window,
    const std::optional<std::string>& memory_dir, bool plan_mode, bool toon, const ToolPolicy& policy) {
  if (!same_policy(cache.tool_policy, policy)) {
    cache.sections.erase("tool_guidance");
    cache.sections.erase("skills");
    cache.prompt.reset();
    cache.tool_policy = policy;
  }
  const std::string shell_note = kalvex_config::render_shell_prompt(shell);
  if (cache.shell_note != shell_note) {
    cache.sections.erase("intro");
    cache.prompt.reset();
    cache.shell_note = shell_note;
  }
  if (cache.prompt && cache.plan_mode == plan_mode && cache.toon == toon) return *cache.prompt;

  const auto section = [&](const std::string& key, auto compute) -> const std::string& {
    auto it = cache.sections.find(key);
    if (it == cache.sections.end()) it = cache.sections.emplace(key, compute()).first;
    return it->second;
  };
  std::vector<std::string> parts;
  parts.push_back(section("intro", [&] { return intro_section(model, workspace, shell_note); }));
  parts.push_back(section("tool_guidance", [&] { return tool_guidance(policy); }));
  if (custom_prompt) parts.push_back(section("custom", [&] { return *custom_prompt; }));
  if (const auto& agents = section("agents_md", [&] { return format_agents_md_section(collect_agents_md(workspace)); });
      !agents.empty()) {
    parts.push_back(agents);
  }
  if (memory_dir) {
    const auto& memory = section("memory", [&] { return kalvex_memory::build_memory_prompt_minimal(*memory_dir); });
    if (!memory.empty()) parts.push_back(memory);
  }
  if (toon) parts.push_back(section("toon", [] { return std::string(kToonNote); }));
  if (plan_mode) parts.emplace_back(plan_mode_note());
  if (policy.allows("Skill") && !skills.empty()) {
    const auto& list = section("skills", [&] {
      const std::string body = kalvex_skills::format_skills_within_budget(skills, context_window);
      if (body.empty()) return std::string();
      return "<system-reminder>\nThe following skills are available for use with the Skill tool:\n\n" + body +
             "\n</system-reminder>";
    });
    if (!list.empty()) parts.push_back(list);
  }
  std::string prompt;
  for (const auto& part : parts) {
    if (!prompt.empty()) prompt += "\n\n";
    prompt += part;
  }
  cache.prompt = prompt;
  cache.plan_mode = plan_mode;
  cache.toon = toon;
  return prompt;
}

// ---- AGENTS.md ----

std::string left_out_line(const fs::path& path) {
  return "(" + path.string() + " was left out: the instructions passed their budget of " +
         std::to_string(kAgentsMdBudgetBytes) + " bytes)";
}

std::vector<AgentsMdFile> collect_agents_md(const fs::path& workspace) {
  AgentsMdBudget budget;
  std::vector<AgentsMdFile> files;
  if (const auto dir = kalvex_config::app_config_dir()) {
    if (auto global = read_agents_md(*dir / "AGENTS.md", true, std::nullopt, &budget)) files.push_back(std::move(*global));
  }
  // Project files may include only files of their own work tree (else of the
  // workspace): their text goes to the model's vendor.
  const auto git_root = kalvex_skills::find_git_root(workspace);
  std::error_code ec;
  fs::path confine = fs::weakly_canonical(git_root.value_or(workspace), ec);
  if (ec) confine = git_root.value_or(workspace);
  const auto stop = kalvex_skills::stop_boundary(workspace);
  std::vector<fs::path> noted;
  fs::path dir = workspace;
  for (;;) {
    const fs::path candidate = dir / "AGENTS.md";
    if (fs::is_regular_file(candidate, ec)) noted.push_back(candidate);
    if (stop && dir == *stop) break;
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  for (auto it = noted.rbegin(); it != noted.rend(); ++it) {
    if (auto file = read_agents_md(*it, false, confine, &budget)) files.push_back(std::move(*file));
  }
  if (!budget.left_out.empty()) {
    std::string names;
    for (const auto& p : budget.left_out) names += (names.empty() ? "" : ", ") + p.string();
    kalvex::log::warn(kPromptTarget, "AGENTS.md instructions past their budget were left out",
                      {{"budget_bytes", kAgentsMdBudgetBytes}, {"left_out", names}});
  }
  return files;
}

std::optional<AgentsMdFile> read_agents_md(const fs::path& path, bool global, const std::optional<fs::path>& confine,
                                           AgentsMdBudget* budget) {
  AgentsMdBudget own;
  AgentsMdBudget& b = budget ? *budget : own;
  // Includes count once per top-level file.
  b.inodes.clear();
  std::string text;
  switch (read_counted(path, b, text)) {
    case Read::Text: break;
    case Read::TooLarge:
      b.left_out.push_back(path);
      return AgentsMdFile{path, left_out_line(path), global};
    case Read::Failed:
    case Read::Seen: return std::nullopt;
  }
  if (kalvex::text::is_blank(text)) return std::nullopt;
  if (!path.has_parent_path()) return std::nullopt;
  std::set<fs::path> included;
  std::error_code ec;
  if (auto canonical = fs::canonical(path, ec); !ec) included.insert(canonical);
  return AgentsMdFile{path, expand_includes(text, path.parent_path(), 0, included, confine, &b), global};
}

std::string expand_includes(std::string_view text, const fs::path& base, int depth, std::set<fs::path>& included,
                            const std::optional<fs::path>& confine, AgentsMdBudget* budget) {
  AgentsMdBudget own;
  AgentsMdBudget& b = budget ? *budget : own;
  std::vector<std::string> lines;
  bool fenced = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::size_t first = line.find_first_not_of(" \t");
    const std::string_view lead = first == std::string_view::npos ? std::string_view() : line.substr(first);
    if (lead.starts_with("```")) {
      fenced = !fenced;
      lines.emplace_back(line);
      continue;
    }
    const std::string_view trimmed = kalvex::text::trim(line);
    if (fenced || !trimmed.starts_with("@") || trimmed.find('`') != std::string_view::npos) {
      lines.emplace_back(line);
      continue;
    }
    std::string_view target = trimmed.substr(1);
    if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    target = kalvex::text::trim(target);
    if (target.empty()) {
      lines.emplace_back(line);
      continue;
    }
    fs::path resolved;
    if (target.starts_with("~/")) {
      const char* home = std::getenv("HOME");
      if (!home || !*home) {
        lines.emplace_back(line);
        continue;
      }
      resolved = fs::path(home) / std::string(target.substr(2));
    } else if (target.starts_with("./")) {
      resolved = base / std::string(target.substr(2));
    } else if (target.starts_with("/")) {
      resolved = fs::path(std::string(target));
    } else {
      resolved = base / std::string(target);
    }
    if (!allowed_extension(resolved)) continue;
    std::error_code ec;
    fs::path key = fs::canonical(resolved, ec);
    if (ec) key = resolved;
    if (included.contains(key)) continue;
    if (depth > 4) continue;
    if (confine && !inside(key, *confine)) continue;
    std::string body;
    const Read read = confine ? read_counted(key, b, body, confine) : read_counted(resolved, b, body);
    if (read == Read::TooLarge) {
      included.insert(key);
      b.left_out.push_back(resolved);
      lines.push_back(left_out_line(resolved));
      continue;
    }
    if (read != Read::Text) continue;
    included.insert(key);
    const fs::path next_base = resolved.has_parent_path() ? resolved.parent_path() : base;
    lines.push_back(expand_includes(body, next_base, depth + 1, included, confine, &b));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string format_agents_md_section(const std::vector<AgentsMdFile>& files) {
  if (files.empty()) return {};
  std::string out(kAgentsMdHeader);
  for (const auto& file : files) {
    out += "\n\nContents of " + file.path.string() + " " +
           (file.global ? "(user's global instructions for all projects)" : "(project instructions)") + ":\n\n";
    out += kalvex::text::trim(file.content);
  }
  return out;
}

}  // namespace kalvex_agent
