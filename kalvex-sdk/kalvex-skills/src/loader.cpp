#include "kalvex-skills/loader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <unordered_set>
#include <utility>

#include "kalvex-skills/bundled.hpp"
#include "kalvex-skills/file_cache.hpp"
#include "kalvex-skills/frontmatter.hpp"
#include "kalvex-skills/paths.hpp"
#include "kalvex-tools/builtin.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_skills {

namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct Entry {
  std::string name;
  unsigned char type;  // d_type
};

// The folder's entries in listing order; a listing error ends the list.
std::optional<std::vector<Entry>> list_dir(const fs::path& dir) {
  DirHandle d(::opendir(dir.c_str()));
  if (!d) return std::nullopt;
  std::vector<Entry> out;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(Entry{std::string(n), e->d_type});
  }
  return out;
}

struct DirId {
  dev_t dev;
  ino_t ino;
  friend auto operator<=>(const DirId&, const DirId&) = default;
};

// One scan root: its tags, the output, and the folders already entered.
struct Scan {
  fs::path root;
  std::optional<fs::path> canonical_root;
  SkillSource source;
  LoadedFrom loaded_from;
  std::vector<LoadedSkill>& out;
  std::set<DirId> visited;

  // A directory (following links) not entered before in this scan.
  bool enter(const fs::path& p, bool& is_dir) {
    struct stat st;
    is_dir = false;
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    is_dir = true;
    return visited.insert(DirId{st.st_dev, st.st_ino}).second;
  }
};

// A skill file of a folder anyone may write to: opened as
// kalvex::open_for_reading opens it (a named pipe never holds the loader,
// what is no regular file is skipped), read to at most the read limit.
bool read_text_file(const fs::path& p, std::string& out) {
  auto bytes = kalvex::read_file_bytes(p, kalvex_tools::kMaxFileReadBytes);
  if (!bytes || kalvex::text::find_invalid_utf8(*bytes)) return false;
  out = std::move(*bytes);
  return true;
}

std::optional<fs::path> resolved_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

std::string canonical_or_given(const fs::path& p) {
  auto c = resolved_path(p);
  return c ? c->native() : p.native();
}

// The canonical path of an entry of a folder whose canonical path is known,
// without resolving it again: only an entry that is itself a link needs that.
std::optional<fs::path> canonical_child(const std::optional<fs::path>& dir, const Entry& e, unsigned char kind) {
  if (!dir || e.type != kind) return std::nullopt;
  return *dir / e.name;
}

std::optional<LoadedSkill> load_keyed(const fs::path& file, const fs::path& skill_dir, const Scan& scan,
                                      LoadedFrom loaded_from, const std::optional<fs::path>& canonical_file) {
  auto skill = load_skill_file(file, skill_dir, scan.root, scan.source, loaded_from, canonical_file);
  return skill;
}

void collect_skill_md(Scan& scan, const fs::path& dir, const std::optional<fs::path>& canonical_dir) {
  auto entries = list_dir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const fs::path child = dir / e.name;
    bool is_dir = false;
    if (!scan.enter(child, is_dir)) continue;
    const auto canonical_sub = canonical_child(canonical_dir, e, DT_DIR);
    if (auto skill_md = find_exact_file(child, kSkillFile)) {
      std::optional<fs::path> key;
      if (canonical_sub) key = *canonical_sub / kSkillFile;
      if (auto s = load_keyed(*skill_md, child, scan, scan.loaded_from, key)) scan.out.push_back(std::move(*s));
    } else {
      collect_skill_md(scan, child, canonical_sub);
    }
  }
}

void collect_commands(Scan& scan, const fs::path& dir, const std::optional<fs::path>& canonical_dir) {
  auto entries = list_dir(dir);
  if (!entries) return;
  std::unordered_set<std::string> folder_names;
  for (const auto& e : *entries) {
    const fs::path child = dir / e.name;
    bool is_dir = false;
    if (!scan.enter(child, is_dir)) continue;
    const auto canonical_sub = canonical_child(canonical_dir, e, DT_DIR);
    if (auto skill_md = find_exact_file(child, kSkillFile)) {
      std::optional<fs::path> key;
      if (canonical_sub) key = *canonical_sub / kSkillFile;
      if (auto s = load_keyed(*skill_md, child, scan, LoadedFrom::CommandsDir, key)) {
        scan.out.push_back(std::move(*s));
        folder_names.insert(kalvex::text::lossy_utf8(e.name));
      }
    } else {
      collect_commands(scan, child, canonical_sub);
    }
  }
  for (const auto& e : *entries) {
    const fs::path child = dir / e.name;
    struct stat st;
    if (::stat(child.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (child.extension() != ".md") continue;
    const fs::path stem = child.stem();
    if (folder_names.contains(kalvex::text::lossy_utf8(stem.native()))) continue;
    if (auto s = load_keyed(child, dir / stem, scan, LoadedFrom::CommandsDir, canonical_child(canonical_dir, e, DT_REG))) {
      scan.out.push_back(std::move(*s));
    }
  }
}

// Runs each job on the blocking pool, all at once; the results keep the
// jobs' order.
template <class T>
boost::asio::awaitable<std::vector<T>> blocking_all(std::vector<std::function<T()>> jobs) {
  std::vector<kalvex::OneShotReceiver<T>> receivers;
  receivers.reserve(jobs.size());
  for (auto& job : jobs) {
    auto [tx, rx] = kalvex::OneShot<T>::make();
    receivers.push_back(std::move(rx));
    boost::asio::post(kalvex::blocking_pool(), [job = std::move(job), tx = std::move(tx)]() mutable {
      tx.send(job());
    });
  }
  std::vector<T> out;
  out.reserve(receivers.size());
  for (auto& rx : receivers) {
    auto r = co_await rx.async_recv();
    out.push_back(r ? std::move(*r) : T{});
  }
  co_return out;
}

using Found = std::vector<LoadedSkill>;

void append(Found& into, Found&& more) {
  into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

boost::asio::awaitable<Found> load_group(std::vector<fs::path> dirs, SkillSource source, bool commands) {
  std::vector<std::function<Found()>> jobs;
  for (auto& d : dirs) {
    if (commands) jobs.push_back([d, source] { return scan_commands_dir(d, source); });
    else jobs.push_back([d, source] { return scan_skills_dir(d, source); });
  }
  auto parts = co_await blocking_all(std::move(jobs));
  Found out;
  for (auto& p : parts) append(out, std::move(p));
  co_return out;
}

}  // namespace

std::string build_namespace(const fs::path& root, const fs::path& skill_dir) {
  // Components compared as components: a trailing "/" adds none.
  const auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
      if (!c.empty()) out.push_back(c);
    }
    return out;
  };
  const auto r = parts(root);
  const auto s = parts(skill_dir);
  if (r.size() <= s.size() && std::equal(r.begin(), r.end(), s.begin())) {
    std::string name;
    for (std::size_t i = r.size(); i < s.size(); ++i) {
      if (!name.empty()) name.push_back(':');
      name += kalvex::text::lossy_utf8(s[i].native());
    }
    return name;
  }
  if (s.empty() || s.back() == fs::path("/")) return {};
  return kalvex::text::lossy_utf8(s.back().native());
}

std::optional<fs::path> find_exact_file(const fs::path& dir, std::string_view name) {
  DirHandle d(::opendir(dir.c_str()));
  if (!d) return std::nullopt;
  while (const dirent* e = ::readdir(d.get())) {
    if (name != e->d_name) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
      type = S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_REG) return dir / e->d_name;
  }
  return std::nullopt;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

namespace {

std::optional<LoadedSkill> read_skill_file(const fs::path& file, const fs::path& skill_dir, const fs::path& root,
                                           SkillSource source, LoadedFrom loaded_from,
                                           const std::optional<fs::path>& canonical_file) {
  std::string text;
  if (!read_text_file(file, text)) return std::nullopt;
  auto parsed = parse_frontmatter(text);
  auto record = parse_skill_fields(parsed.frontmatter, parsed.body, build_namespace(root, skill_dir), source,
                                   loaded_from, kalvex::text::lossy_utf8(skill_dir.native()));
  return LoadedSkill{std::move(record), canonical_file ? canonical_file->native() : canonical_or_given(file)};
}

}  // namespace

std::optional<LoadedSkill> load_skill_file(const fs::path& file, const fs::path& skill_dir, const fs::path& root,
                                           SkillSource source, LoadedFrom loaded_from,
                                           const std::optional<fs::path>& canonical_file) {
  // What the record is made of besides the file's text.
  static StampedCache<LoadedSkill> cache;
  std::string key = file.native();
  for (const std::string* part : {&skill_dir.native(), &root.native()}) {
    key += '\0';
    key += *part;
  }
  key += '\0';
  key += std::to_string(static_cast<int>(source)) + ":" + std::to_string(static_cast<int>(loaded_from));
  key += '\0';
  key += canonical_file ? canonical_file->native() : std::string("\x01");
  return cache.get_or_load(key, file, [&] {
    return read_skill_file(file, skill_dir, root, source, loaded_from, canonical_file);
  });
}

std::vector<LoadedSkill> scan_skills_dir(const fs::path& root, SkillSource source, LoadedFrom loaded_from) {
  std::vector<LoadedSkill> out;
  Scan scan{root, resolved_path(root), source, loaded_from, out, {}};
  bool is_dir = false;
  scan.enter(root, is_dir);
  collect_skill_md(scan, root, scan.canonical_root);
  return out;
}

std::vector<LoadedSkill> scan_commands_dir(const fs::path& root, SkillSource source) {
  std::vector<LoadedSkill> out;
  Scan scan{root, resolved_path(root), source, LoadedFrom::CommandsDir, out, {}};
  bool is_dir = false;
  scan.enter(root, is_dir);
  collect_commands(scan, root, scan.canonical_root);
  return out;
}

boost::asio::awaitable<std::vector<LoadedSkill>> load_skills_from_dir(fs::path dir, SkillSource source,
                                                                      LoadedFrom loaded_from) {
  auto work = [&] { return scan_skills_dir(dir, source, loaded_from); };
  co_return co_await kalvex::blocking(work);
}

boost::asio::awaitable<std::vector<LoadedSkill>> load_skills_from_commands_dir(fs::path dir, SkillSource source) {
  auto work = [&] { return scan_commands_dir(dir, source); };
  co_return co_await kalvex::blocking(work);
}

std::vector<SkillMetadata> deduplicate(std::vector<LoadedSkill> skills) {
  std::unordered_set<std::string> seen;
  std::vector<SkillMetadata> out;
  out.reserve(skills.size());
  for (auto& s : skills) {
    if (seen.insert(s.canonical_path).second) out.push_back(std::move(s.metadata));
  }
  return out;
}

std::vector<SkillMetadata> deduplicate_by_name(std::vector<SkillMetadata> skills) {
  std::unordered_set<std::string> seen;
  std::vector<SkillMetadata> out;
  out.reserve(skills.size());
  for (auto& s : skills) {
    if (seen.insert(s.name).second) out.push_back(std::move(s));
  }
  return out;
}

boost::asio::awaitable<std::vector<SkillMetadata>> load_all_skills(fs::path cwd, std::vector<fs::path> additional_dirs,
                                                                   std::shared_ptr<McpSkillSource> mcp) {
  Found all;
  for (auto& rec : co_await prepare_bundled_skills()) {
    std::string key = "<bundled:" + rec.name + ">";
    all.push_back(LoadedSkill{std::move(rec), std::move(key)});
  }
  Found files;
  if (auto dir = user_skills_dir(); dir && is_existing_dir(*dir)) {
    append(files, co_await load_skills_from_dir(*dir, SkillSource::User));
  }
  ProjectDirs project = project_dirs(cwd);
  append(files, co_await load_group(std::move(project.skills), SkillSource::Project, false));
  append(files, co_await load_group(additional_skills_dirs(additional_dirs), SkillSource::Project, false));
  if (auto dir = user_commands_dir(); dir && is_existing_dir(*dir)) {
    append(files, co_await load_skills_from_commands_dir(*dir, SkillSource::User));
  }
  append(files, co_await load_group(std::move(project.commands), SkillSource::Project, true));
  if (mcp) append(all, co_await load_mcp_skills(*mcp));
  append(all, std::move(files));
  co_return deduplicate_by_name(deduplicate(std::move(all)));
}

}  // namespace kalvex_skills
