// Grep (through "rg", or "grep" when "rg" cannot start) and Glob.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "kalvex-tools/builtin.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvex-process/runner.hpp"
#include "kalvexcore-runtime/spawn.hpp"

namespace kalvex_tools {

namespace spawn = kalvexcore_runtime::spawn;

namespace {

constexpr std::size_t kMaxGrepLines = 250;
constexpr std::size_t kMaxGlobFiles = 100;
constexpr std::size_t kMaxSearchOutputBytes = 4u * 1024 * 1024;

std::string first_lines(const std::string& text, std::size_t max) {
  auto lines = split_lines(text);
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < max; ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::filesystem::path resolve_search_root(const std::filesystem::path& workspace, const json& input) {
  const auto* p = string_param(input, "path");
  std::string path = p ? *p : std::string(".");
  if (!path.empty() && path.front() == '/') return path;
  return workspace / path;
}

// A search program's run, bounded: past `limit` (or when the call is
// abandoned) its whole process group is ended, so nothing it opened can hold
// the call or outlive it. Its output is kept to a few MiB (only the first
// lines are answered).
boost::asio::awaitable<std::expected<kalvex_process::CommandResult, kalvex_process::CommandError>> run_search(
    std::string program, std::vector<std::string> args, std::chrono::milliseconds limit) {
  spawn::Builder b(program);
  b.args(args).stdin_mode(spawn::Stdio::Null);
  kalvex_process::CommandRunner runner(std::move(b), limit);
  runner.max_output_bytes(kMaxSearchOutputBytes);
  co_return co_await std::move(runner).run();
}

std::string timed_out_text(std::chrono::milliseconds limit) {
  return "grep failed: the search did not end within " + std::to_string(limit.count()) + " ms and was stopped";
}

}  // namespace

// ---------------------------------------------------------------------------
// Grep

std::string GrepTool::description() const {
  return "Searches file contents using regex patterns (powered by ripgrep).\n\n"
         "IMPORTANT: ALWAYS use this Grep tool for content search. NEVER run grep or rg as a ExecCommand command.\n\n"
         "- Supports full regex syntax (e.g., \"log.*Error\", \"fn\\\\s+\\\\w+\").\n"
         "- Use the glob parameter to filter by file pattern (e.g., \"*.rs\").\n"
         "- Output is truncated to 250 lines.\n"
         "- Set case_insensitive to true for case-insensitive search.";
}

json GrepTool::input_schema() const {
  static const json schema = object_schema({{"pattern", "string", "The regex pattern to search for"},
                                            {"path", "string", "Directory to search in (default: cwd)"},
                                            {"glob", "string", "File filter pattern, e.g. \"*.rs\""},
                                            {"case_insensitive", "boolean", "Case insensitive search"}},
                                           {"pattern"});
  return schema;
}

std::string GrepTool::describe(const json& input) const {
  const auto* pattern = string_param(input, "pattern");
  const auto* path = string_param(input, "path");
  return "Grep '" + (pattern ? *pattern : std::string()) + "' in " + (path ? *path : std::string("."));
}

boost::asio::awaitable<ToolResult> GrepTool::execute(json input) const {
  const auto* pattern_param = string_param(input, "pattern");
  if (!pattern_param) co_return ToolResult::error("Missing required parameter: pattern");
  const std::string pattern = *pattern_param;
  const std::string resolved = resolve_search_root(workspace_, input).string();
  const auto* glob = string_param(input, "glob");
  const bool case_insensitive =
      input.is_object() && input.contains("case_insensitive") && input["case_insensitive"] == json(true);
  kalvex::log::debug("kalvex_tools::grep", "GrepTool searching",
                     {{"cwd", workspace_.string()}, {"resolved_path", resolved}, {"pattern", pattern}});

  // The programs open a path named on their command line whatever it is (a
  // named pipe would hold the call until someone writes to it, a device would
  // never end); in a walk they skip such files themselves.
  auto searchable = [resolved] {
    struct stat st {};
    return ::stat(resolved.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
  };
  if (!co_await kalvex::blocking(std::move(searchable))) {
    co_return ToolResult::error("grep failed: " + resolved + ": not a regular file or directory");
  }

  // "-e" keeps a pattern that begins with "-" a pattern.
  std::vector<std::string> rg_args{"-e", pattern, resolved, "-n"};
  if (glob) {
    rg_args.push_back("--glob");
    rg_args.push_back(*glob);
  }
  if (case_insensitive) rg_args.push_back("-i");
  auto rg = co_await run_search("rg", std::move(rg_args), time_limit_);
  if (rg && rg->timed_out) co_return ToolResult::error(timed_out_text(time_limit_));
  if (rg) {
    const auto code = rg->exit_code;
    std::string out = kalvex::text::lossy_utf8(std::move(rg->stdout_bytes));
    if (code == 1 && out.empty()) co_return ToolResult::success("No matches found");
    if (code == 0 || code == 1) co_return ToolResult::success(first_lines(out, kMaxGrepLines));
    co_return ToolResult::error("rg error: " + kalvex::text::lossy_utf8(std::move(rg->stderr_bytes)));
  }

  std::vector<std::string> grep_args{"-rn", "-e", pattern, resolved};
  if (case_insensitive) grep_args.push_back("-i");
  auto grep = co_await run_search("grep", std::move(grep_args), time_limit_);
  if (!grep) co_return ToolResult::error("grep failed: " + grep.error().message());
  if (grep->timed_out) co_return ToolResult::error(timed_out_text(time_limit_));
  std::string out = kalvex::text::lossy_utf8(std::move(grep->stdout_bytes));
  if (out.empty()) co_return ToolResult::success("No matches found");
  co_return ToolResult::success(first_lines(out, kMaxGrepLines));
}

// ---------------------------------------------------------------------------
// Glob

namespace {

struct GlobComponent {
  std::string text;
  bool recursive = false;  // "**"
  bool literal = false;    // no wildcard: joined without listing the directory
};

// Checks the pattern and splits it into components; the error reads
// "Pattern syntax error near position N: reason".
std::expected<std::vector<GlobComponent>, std::string> compile_glob(const std::string& pattern) {
  auto error = [](std::size_t pos, const char* reason) {
    return std::unexpected("Pattern syntax error near position " + std::to_string(pos) + ": " + reason);
  };
  std::vector<GlobComponent> comps;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    auto slash = pattern.find('/', start);
    if (slash == std::string::npos) slash = pattern.size();
    std::string comp = pattern.substr(start, slash - start);
    bool literal = true;
    for (std::size_t i = 0; i < comp.size(); ++i) {
      const char ch = comp[i];
      if (ch == '*') {
        literal = false;
        std::size_t run = 1;
        while (i + run < comp.size() && comp[i + run] == '*') ++run;
        if (run > 2) return error(start + i + 2, "wildcards are either regular `*` or recursive `**`");
        if (run == 2 && comp.size() != 2) {
          return error(start + i, "recursive wildcards must form a single path component");
        }
        i += run - 1;
      } else if (ch == '?') {
        literal = false;
      } else if (ch == '[') {
        literal = false;
        std::size_t j = i + 1;
        if (j < comp.size() && comp[j] == '!') ++j;
        if (j < comp.size() && comp[j] == ']') ++j;  // a leading "]" is a member
        while (j < comp.size() && comp[j] != ']') ++j;
        if (j >= comp.size()) return error(start + i, "invalid range pattern");
        i = j;
      }
    }
    if (!comp.empty()) comps.push_back(GlobComponent{comp, comp == "**", literal});
    if (slash == pattern.size()) break;
    start = slash + 1;
  }
  return comps;
}

// One set in brackets at p[i] == '['; advances i past it.
bool match_set(std::string_view p, std::size_t& i, char32_t c) {
  std::size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && p[j] == '!') {
    negate = true;
    ++j;
  }
  bool found = false;
  bool first = true;
  while (j < p.size() && (p[j] != ']' || first)) {
    first = false;
    std::size_t k = j;
    char32_t lo = kalvex::text::next_code_point(p, k);
    char32_t hi = lo;
    if (k + 1 < p.size() && p[k] == '-' && p[k + 1] != ']') {
      ++k;
      hi = kalvex::text::next_code_point(p, k);
    }
    if (lo <= c && c <= hi) found = true;
    j = k;
  }
  i = j + 1;
  return found != negate;
}

// Wildcard match of one name against one component, by code points.
bool match_component(std::string_view p, std::string_view s, std::size_t pi = 0, std::size_t si = 0) {
  while (pi < p.size()) {
    const char ch = p[pi];
    if (ch == '*') {
      ++pi;
      for (std::size_t k = si;; ) {
        if (match_component(p, s, pi, k)) return true;
        if (k >= s.size()) return false;
        kalvex::text::next_code_point(s, k);
      }
    }
    if (si >= s.size()) return false;
    if (ch == '?') {
      ++pi;
      kalvex::text::next_code_point(s, si);
      continue;
    }
    if (ch == '[') {
      const char32_t c = kalvex::text::next_code_point(s, si);
      if (!match_set(p, pi, c)) return false;
      continue;
    }
    if (p[pi] != s[si]) return false;
    ++pi;
    ++si;
  }
  return si == s.size();
}

std::vector<std::string> sorted_entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool is_directory(const std::string& path, struct stat* out = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

struct GlobWalk {
  const std::vector<GlobComponent>& comps;
  std::vector<std::string> matches;  // stops at the limit
  // Directories already expanded by a "**": a link back up the tree ends
  // the walk there instead of looping.
  std::set<std::pair<dev_t, ino_t>> expanded;

  bool full() const { return matches.size() >= kMaxGlobFiles; }

  void visit(const std::string& path, std::size_t idx) {
    if (full()) return;
    if (idx == comps.size()) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) matches.push_back(path);
      return;
    }
    const auto& comp = comps[idx];
    if (comp.recursive) {
      struct stat st {};
      if (!is_directory(path.empty() ? "." : path, &st)) return;
      if (!expanded.insert({st.st_dev, st.st_ino}).second) return;
      visit(path, idx + 1);
      for (const auto& name : sorted_entries(path)) {
        if (full()) return;
        const auto child = join_path(path, name);
        if (is_directory(child)) visit(child, idx);
      }
      return;
    }
    if (comp.literal) {
      const auto child = join_path(path, comp.text);
      struct stat st {};
      if (::lstat(child.c_str(), &st) == 0) visit(child, idx + 1);
      return;
    }
    for (const auto& name : sorted_entries(path)) {
      if (full()) return;
      if (!match_component(comp.text, name)) continue;
      const auto child = join_path(path, name);
      if (idx + 1 < comps.size() && !is_directory(child)) continue;
      visit(child, idx + 1);
    }
  }
};

struct GlobOutcome {
  bool invalid = false;
  std::string text;
};

GlobOutcome glob_files(const std::string& root, const std::string& pattern) {
  const std::string full = !pattern.empty() && pattern.front() == '/' ? pattern : root + "/" + pattern;
  auto comps = compile_glob(full);
  if (!comps) return GlobOutcome{true, "Invalid glob pattern: " + comps.error()};
  GlobWalk walk{*comps, {}, {}};
  walk.visit(full.front() == '/' ? "/" : "", 0);
  struct Found {
    struct timespec mtime;
    std::string rel;
  };
  std::vector<Found> found;
  const std::string prefix = root.back() == '/' ? root : root + "/";
  for (auto& path : walk.matches) {
    struct stat st {};
    struct timespec mtime {};
    if (::stat(path.c_str(), &st) == 0) mtime = st.st_mtim;
    std::string rel = path.starts_with(prefix) ? path.substr(prefix.size()) : path;
    found.push_back(Found{mtime, std::move(rel)});
  }
  if (found.empty()) return GlobOutcome{false, "No files matched the pattern"};
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  std::string out;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > 0) out += '\n';
    out += found[i].rel;
  }
  return GlobOutcome{false, std::move(out)};
}

}  // namespace

std::string GlobTool::description() const {
  return "Fast file pattern matching tool that works with any codebase size.\n\n"
         "- Supports glob patterns like \"**/*.rs\" or \"src/**/*.ts\".\n"
         "- Returns matching file paths sorted by modification time (newest first).\n"
         "- Returns at most 100 results. Only returns files, not directories.\n"
         "- The path parameter defaults to the current working directory.\n"
         "- Use this tool when you need to find files by name or extension patterns.";
}

json GlobTool::input_schema() const {
  static const json schema = object_schema(
      {{"pattern", "string", "Glob pattern, e.g. \"**/*.rs\""}, {"path", "string", "Root directory (default: cwd)"}},
      {"pattern"});
  return schema;
}

std::string GlobTool::describe(const json& input) const {
  const auto* pattern = string_param(input, "pattern");
  return "Search for " + (pattern ? *pattern : std::string("*"));
}

boost::asio::awaitable<ToolResult> GlobTool::execute(json input) const {
  const auto* pattern_param = string_param(input, "pattern");
  if (!pattern_param) co_return ToolResult::error("Missing required parameter: pattern");
  std::string pattern = *pattern_param;
  std::string root = resolve_search_root(workspace_, input).string();
  kalvex::log::debug("kalvex_tools::glob", "GlobTool scanning",
                     {{"cwd", workspace_.string()}, {"resolved_root", root}, {"pattern", pattern}});
  auto work = [root, pattern] { return glob_files(root, pattern); };
  auto outcome = co_await kalvex::blocking(std::move(work));
  co_return ToolResult{std::move(outcome.text), outcome.invalid};
}

}  // namespace kalvex_tools
