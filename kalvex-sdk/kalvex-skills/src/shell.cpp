#include "kalvex-skills/shell.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "kalvexcore-common/text.hpp"

namespace kalvex_skills {

namespace {

struct Patterns {
  // The block's fence line may hold only white space after "```!".
  RE2 block{R"((?s)```!\s*\n([\s\S]*?)\n?```)"};
  RE2 line_start{"(?m)^(!`([^`]+)`)"};
  RE2 after_blank{"([ \t])(!`([^`]+)`)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::size_t offset(std::string_view text, re2::StringPiece piece) {
  return static_cast<std::size_t>(piece.data() - text.data());
}

bool overlaps(const ShellMatch& m, const std::vector<std::pair<std::size_t, std::size_t>>& blocks) {
  return std::any_of(blocks.begin(), blocks.end(), [&](const auto& b) { return m.start < b.second && m.end > b.first; });
}

// Every non-overlapping match of `re` from left to right; `whole` and
// `command` name the groups (0 is the whole match).
template <class F>
void for_each_match(const RE2& re, std::string_view text, F&& f) {
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups));
  std::size_t pos = 0;
  const re2::StringPiece input(text.data(), text.size());
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, sub.data(), groups)) {
    f(sub);
    const std::size_t end = offset(text, sub[0]) + sub[0].size();
    pos = end > offset(text, sub[0]) ? end : end + 1;
  }
}

}  // namespace

std::vector<ShellMatch> extract_shell_matches(std::string_view text) {
  const auto& p = patterns();
  std::vector<ShellMatch> found;
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  for_each_match(p.block, text, [&](const std::vector<re2::StringPiece>& sub) {
    const std::size_t start = offset(text, sub[0]);
    ShellMatch m{std::string(kalvex::text::trim(std::string_view(sub[1].data(), sub[1].size()))),
                 std::string(sub[0].data(), sub[0].size()), start, start + sub[0].size()};
    blocks.emplace_back(m.start, m.end);
    found.push_back(std::move(m));
  });
  const auto inline_form = [&](const RE2& re, int whole, int command) {
    for_each_match(re, text, [&](const std::vector<re2::StringPiece>& sub) {
      const auto& w = sub[static_cast<std::size_t>(whole)];
      const auto& c = sub[static_cast<std::size_t>(command)];
      const std::size_t start = offset(text, w);
      ShellMatch m{std::string(c.data(), c.size()), std::string(w.data(), w.size()), start, start + w.size()};
      if (!overlaps(m, blocks)) found.push_back(std::move(m));
    });
  };
  inline_form(p.line_start, 1, 2);
  inline_form(p.after_blank, 2, 3);
  std::stable_sort(found.begin(), found.end(), [](const ShellMatch& a, const ShellMatch& b) { return a.start < b.start; });
  std::vector<ShellMatch> kept;
  std::size_t last_end = 0;
  for (auto& m : found) {
    if (m.start < last_end) continue;
    last_end = m.end;
    kept.push_back(std::move(m));
  }
  return kept;
}

std::string format_output(std::string_view out, std::string_view err) {
  if (!out.empty() && !err.empty()) return std::string(out) + "\n[stderr]\n" + std::string(err);
  if (!out.empty()) return std::string(out);
  if (!err.empty()) return "[stderr]\n" + std::string(err);
  return {};
}

std::string ShellExecutionError::to_string() const {
  if (std::holds_alternative<BlockedForMcp>(kind)) return "Shell execution blocked for MCP skill";
  const auto& f = std::get<CommandFailed>(kind);
  return "Shell command failed for pattern \"" + f.pattern + "\": " + f.message;
}

}  // namespace kalvex_skills
