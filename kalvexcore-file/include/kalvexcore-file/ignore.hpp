#pragma once
// Ignore rules in the gitignore format, read from ".gitignore" and ".ignore"
// files whether or not the tree is a git repository, and the walk of a
// workspace that honours them.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvexcore_file {

// One file of patterns, matched against paths relative to its directory.
class IgnoreFile {
 public:
  enum class Verdict { none, ignore, keep };

  // `base` is the directory whose subtree the patterns govern.
  IgnoreFile(std::string_view text, std::filesystem::path base);

  // `relative`: the path below `base`, '/'-separated, no leading '/'. The last
  // matching pattern decides.
  Verdict match(std::string_view relative, bool is_dir) const;
  const std::filesystem::path& base() const { return base_; }
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole relative path, else the last name
  };
  std::vector<Pattern> patterns_;
  std::filesystem::path base_;
};

// The gitignore glob: "*", "?", "[...]" within one name, "**" as a whole
// segment across names, "\" escapes.
bool ignore_glob_match(std::string_view pattern, std::string_view text);

// Walks `root` depth-first in the order the file system lists entries; links
// are yielded but never entered. `visit(path, is_dir_entry)` gets every entry
// that no rule ignores (an ignored directory is not entered); it returns false
// to stop. `warn` gets the description of an unreadable directory or ignore
// file. The ignore files of the root's ancestors and the enclosing git
// repository's "info/exclude" apply too.
void walk_ignoring(const std::filesystem::path& root,
                   const std::function<bool(const std::filesystem::path&, bool is_dir)>& visit,
                   const std::function<void(const std::string&)>& warn);

}  // namespace kalvexcore_file
