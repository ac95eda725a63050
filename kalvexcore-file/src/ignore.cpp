#include "kalvexcore-file/ignore.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-file/error.hpp"
#include "kalvexcore-file/path_safety.hpp"

namespace kalvexcore_file {

namespace fs = std::filesystem;

namespace {

// A bracket expression at pattern[p] ('['); matches c. Returns the index past
// the closing ']', or npos when the bracket is not closed (then '[' is literal).
std::size_t match_bracket(std::string_view pat, std::size_t p, char c, bool& matched) {
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pat.size() && (pat[i] == '!' || pat[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (i < pat.size() && (pat[i] != ']' || first)) {
    first = false;
    char lo = pat[i];
    if (lo == '\\' && i + 1 < pat.size()) lo = pat[++i];
    char hi = lo;
    if (i + 2 < pat.size() && pat[i + 1] == '-' && pat[i + 2] != ']') {
      hi = pat[i + 2];
      if (hi == '\\' && i + 3 < pat.size()) {
        hi = pat[i + 3];
        ++i;
      }
      i += 2;
    }
    if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
      hit = true;
    ++i;
  }
  if (i >= pat.size()) return std::string_view::npos;
  matched = c != '/' && (hit != negate);
  return i + 1;
}

bool glob_at(std::string_view pat, std::size_t p, std::string_view txt, std::size_t t) {
  while (p < pat.size()) {
    const char pc = pat[p];
    if (pc == '*') {
      std::size_t q = p;
      while (q < pat.size() && pat[q] == '*') ++q;
      const bool segment_start = p == 0 || pat[p - 1] == '/';
      const bool double_star = q - p >= 2 && segment_start && (q == pat.size() || pat[q] == '/');
      if (double_star) {
        if (q == pat.size()) return true;  // "/**": everything below
        // "**/": zero or more whole directories.
        const std::size_t rest = q + 1;
        if (glob_at(pat, rest, txt, t)) return true;
        for (std::size_t k = t; k < txt.size(); ++k)
          if (txt[k] == '/' && glob_at(pat, rest, txt, k + 1)) return true;
        return false;
      }
      // A star within one name.
      for (std::size_t k = t;; ++k) {
        if (glob_at(pat, q, txt, k)) return true;
        if (k >= txt.size() || txt[k] == '/') return false;
      }
    }
    if (t >= txt.size()) return false;
    if (pc == '?') {
      if (txt[t] == '/') return false;
      ++p;
      ++t;
      continue;
    }
    if (pc == '[') {
      bool matched = false;
      const std::size_t next = match_bracket(pat, p, txt[t], matched);
      if (next != std::string_view::npos) {
        if (!matched) return false;
        p = next;
        ++t;
        continue;
      }
    }
    char lit = pc;
    if (pc == '\\' && p + 1 < pat.size()) lit = pat[++p];
    if (txt[t] != lit) return false;
    ++p;
    ++t;
  }
  return t == txt.size();
}

// An ignore file, if there is one; a named pipe or device in its place is
// reported, never waited on.
std::optional<std::string> read_small_file(const fs::path& path, std::string& error) {
  auto bytes = kalvex::read_file_bytes(path);
  if (!bytes) {
    const auto& ec = bytes.error();
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory && ec != std::errc::is_a_directory)
      error = path_safety::text(path) + ": " + os_error(ec);
    return std::nullopt;
  }
  return std::move(*bytes);
}

}  // namespace

bool ignore_glob_match(std::string_view pattern, std::string_view text) { return glob_at(pattern, 0, text, 0); }

IgnoreFile::IgnoreFile(std::string_view text, fs::path base) : base_(std::move(base)) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Trailing blanks go unless escaped.
    while (!line.empty() && line.back() == ' ') {
      std::size_t backslashes = 0;
      for (std::size_t k = line.size() - 1; k > 0 && line[k - 1] == '\\'; --k) ++backslashes;
      if (backslashes % 2 == 1) break;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    Pattern p;
    if (line.front() == '!') {
      p.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/') && !line.ends_with("\\/")) {
      p.dir_only = true;
      while (line.ends_with('/')) line.remove_suffix(1);
    }
    if (line.empty()) continue;
    p.anchored = line.find('/') != std::string_view::npos;
    if (line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    p.glob = std::string(line);
    patterns_.push_back(std::move(p));
  }
}

IgnoreFile::Verdict IgnoreFile::match(std::string_view relative, bool is_dir) const {
  const std::size_t slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (ignore_glob_match(it->glob, it->anchored ? relative : name)) return it->negated ? Verdict::keep : Verdict::ignore;
  }
  return Verdict::none;
}

namespace {

struct Walker {
  const std::function<bool(const fs::path&, bool)>& visit;
  const std::function<void(const std::string&)>& warn;
  // Innermost last; each directory may add its ".gitignore" then ".ignore"
  // (the latter wins), and the repository's exclude file sits outermost.
  std::vector<IgnoreFile> stack;
  bool stopped = false;

  void load(const fs::path& dir) {
    for (const char* name : {".gitignore", ".ignore"}) {
      std::string error;
      auto text = read_small_file(dir / name, error);
      if (!error.empty()) warn(error);
      if (text) {
        IgnoreFile f(*text, dir);
        if (!f.empty()) stack.push_back(std::move(f));
      }
    }
  }

  bool ignored(const fs::path& path, bool is_dir) const {
    const std::string& p = path.native();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      const std::string& b = it->base().native();
      std::string_view rel;
      if (b == "/") rel = std::string_view(p).substr(1);
      else if (p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/') rel = std::string_view(p).substr(b.size() + 1);
      else continue;
      switch (it->match(rel, is_dir)) {
        case IgnoreFile::Verdict::ignore: return true;
        case IgnoreFile::Verdict::keep: return false;
        case IgnoreFile::Verdict::none: break;
      }
    }
    return false;
  }

  void walk_dir(const fs::path& dir) {
    const std::size_t depth = stack.size();
    load(dir);
    DIR* d = opendir(dir.c_str());
    if (!d) {
      warn(path_safety::text(dir) + ": " + os_error(errno));
      stack.resize(depth, IgnoreFile("", {}));
      return;
    }
    while (!stopped) {
      errno = 0;
      dirent* e = readdir(d);
      if (!e) {
        if (errno) warn(path_safety::text(dir) + ": " + os_error(errno));
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      fs::path child = dir / std::string(name);
      bool is_dir = false;
      if (e->d_type == DT_DIR) {
        is_dir = true;
      } else if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (lstat(child.c_str(), &st) == 0) is_dir = S_ISDIR(st.st_mode);
      }
      if (ignored(child, is_dir)) continue;
      if (!visit(child, is_dir)) {
        stopped = true;
        break;
      }
      if (is_dir) walk_dir(child);
    }
    closedir(d);
    while (stack.size() > depth) stack.pop_back();
  }
};

// The git directory of the repository enclosing `dir`, if any.
std::optional<fs::path> enclosing_git_dir(const fs::path& dir, fs::path& top) {
  for (fs::path p = dir;; p = p.parent_path()) {
    std::error_code ec;
    const fs::path dot = p / ".git";
    if (fs::is_directory(dot, ec)) {
      top = p;
      return dot;
    }
    if (fs::is_regular_file(dot, ec)) {
      std::string error;
      auto text = read_small_file(dot, error);
      if (text && text->starts_with("gitdir: ")) {
        std::string g = text->substr(8);
        while (!g.empty() && (g.back() == '\n' || g.back() == '\r')) g.pop_back();
        top = p;
        fs::path gd(g);
        return gd.is_absolute() ? gd : p / gd;
      }
    }
    if (p == p.parent_path()) return std::nullopt;
  }
}

}  // namespace

void walk_ignoring(const fs::path& root, const std::function<bool(const fs::path&, bool)>& visit,
                   const std::function<void(const std::string&)>& warn) {
  Walker w{visit, warn, {}, false};
  fs::path top;
  if (auto git_dir = enclosing_git_dir(root, top)) {
    std::string error;
    if (auto text = read_small_file(*git_dir / "info" / "exclude", error)) {
      IgnoreFile f(*text, top);
      if (!f.empty()) w.stack.push_back(std::move(f));
    }
    if (!error.empty()) warn(error);
  }
  std::vector<fs::path> ancestors;
  for (fs::path p = root.parent_path(); !p.empty(); p = p.parent_path()) {
    ancestors.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) w.load(*it);
  struct stat st {};
  if (lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    w.walk_dir(root);
  } else {
    visit(root, false);
  }
}

}  // namespace kalvexcore_file
