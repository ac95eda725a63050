#include "kalvex-skills/bundled.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "kalvex-skills/file_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBundledTarget = "kalvex_skills::bundled";

BundledFileError invalid(std::string message) {
  return {std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

BundledFileError system_error(std::string_view what) {
  const std::error_code ec(errno, std::system_category());
  return {ec, std::string(what) + ": " + ec.message()};
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A directory below `parent` (created 0700 when missing), opened without
// following a link.
std::expected<Fd, BundledFileError> open_subdir(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_error("create " + name));
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error("open " + name));
  return fd;
}

// The per-process folder: ours, a real directory, private.
std::expected<Fd, BundledFileError> open_process_dir() {
  const fs::path base = get_bundled_skill_extract_dir("").parent_path();
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_error(base.string()));
  Fd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error(base.string()));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(base.string()));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(BundledFileError{std::make_error_code(std::errc::permission_denied),
                                            base.string() + " belongs to another user"});
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(system_error(base.string()));
  return fd;
}

bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::expected<void, BundledFileError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

BundledRegistry& registry() {
  static BundledRegistry r;
  return r;
}

SkillMetadata definition_to_metadata(const BundledSkillDefinition& def) {
  SkillMetadata m;
  m.name = def.name;
  m.description = def.description;
  m.description_from_frontmatter = true;
  m.allowed_tools = def.allowed_tools;
  m.content = def.content;
  m.content_length = def.content.size();
  m.when_to_use = def.when_to_use;
  m.argument_hint = def.argument_hint;
  m.model = def.model;
  m.agent = def.agent;
  m.context_fork = def.context && *def.context == "fork";
  m.hide_from_slash_command_tool = def.hide_from_slash_command_tool;
  m.user_invocable = def.user_invocable;
  m.source = SkillSource::Bundled;
  m.loaded_from = LoadedFrom::Bundled;
  return m;
}

std::vector<SkillMetadata> get_bundled_skills() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<SkillMetadata> out;
  out.reserve(r.definitions.size());
  for (const auto& d : r.definitions) out.push_back(definition_to_metadata(d));
  return out;
}

fs::path get_bundled_skill_extract_dir(std::string_view name) {
  return fs::temp_directory_path() / ("kalvex-bundled-skills-" + std::to_string(::getpid())) / std::string(name);
}

std::expected<fs::path, BundledFileError> resolve_skill_file_path(const fs::path& dir, std::string_view relative) {
  const fs::path rel{std::string(relative)};
  if (rel.is_absolute()) return std::unexpected(invalid("bundled skill file path must be relative: " + std::string(relative)));
  for (const auto& part : rel) {
    if (part == "..") return std::unexpected(invalid("bundled skill file path escapes skill dir: " + std::string(relative)));
  }
  return dir / rel;
}

std::expected<void, BundledFileError> extract_bundled_skill_files(std::string_view skill_name,
                                                                  const std::vector<BundledSkillFile>& files) {
  if (!single_component(skill_name)) return std::unexpected(invalid("bundled skill name is not a folder name: " + std::string(skill_name)));
  const fs::path dir = get_bundled_skill_extract_dir(skill_name);
  // Check every path before anything is written.
  std::vector<std::vector<std::string>> targets;
  for (const auto& f : files) {
    auto target = resolve_skill_file_path(dir, f.relative_path);
    if (!target) return std::unexpected(target.error());
    std::vector<std::string> parts;
    for (const auto& part : fs::path(f.relative_path)) {
      if (part.empty() || part == ".") continue;
      parts.push_back(part.string());
    }
    if (parts.empty()) return std::unexpected(invalid("path has no parent"));
    targets.push_back(std::move(parts));
  }
  auto base = open_process_dir();
  if (!base) return std::unexpected(base.error());
  auto skill_dir = open_subdir(base->get(), std::string(skill_name));
  if (!skill_dir) return std::unexpected(skill_dir.error());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& parts = targets[i];
    Fd parent(::dup(skill_dir->get()));
    if (!parent) return std::unexpected(system_error("dup"));
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      auto next = open_subdir(parent.get(), parts[k]);
      if (!next) return std::unexpected(next.error());
      parent = std::move(*next);
    }
    Fd file(::openat(parent.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(system_error("open " + files[i].relative_path));
    if (auto w = write_all(file.get(), files[i].content); !w) return w;
  }
  return {};
}

boost::asio::awaitable<std::vector<SkillMetadata>> prepare_bundled_skills() {
  auto records = get_bundled_skills();
  struct Pending {
    std::string name;
    std::vector<BundledSkillFile> files;
  };
  std::vector<Pending> pending;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& d : r.definitions) {
      if (!d.files.empty()) pending.push_back({d.name, d.files});
    }
  }
  for (auto& p : pending) {
    const fs::path dir = get_bundled_skill_extract_dir(p.name);
    // Files written once stay until they change (a stat each): a new
    // conversation need not write them again.
    auto work = [&p, &dir]() -> std::expected<void, BundledFileError> {
      static std::mutex mutex;
      struct Written {
        std::vector<BundledSkillFile> files;
        std::vector<std::pair<fs::path, FileStamp>> stamps;
      };
      static std::map<std::string, Written> written_files;
      const auto same = [](const BundledSkillFile& a, const BundledSkillFile& b) {
        return a.relative_path == b.relative_path && a.content == b.content;
      };
      const auto intact = [&] {
        std::lock_guard guard(mutex);
        const auto it = written_files.find(p.name);
        if (it == written_files.end() || it->second.stamps.size() != p.files.size() ||
            !std::equal(p.files.begin(), p.files.end(), it->second.files.begin(), it->second.files.end(), same)) {
          return false;
        }
        return std::all_of(it->second.stamps.begin(), it->second.stamps.end(),
                           [](const auto& f) { return file_stamp(f.first) == f.second; });
      };
      if (intact()) return {};
      auto done = extract_bundled_skill_files(p.name, p.files);
      if (!done) return done;
      std::vector<std::pair<fs::path, FileStamp>> stamps;
      for (const auto& f : p.files) {
        const fs::path path = dir / f.relative_path;
        if (auto stamp = file_stamp(path)) stamps.emplace_back(path, *stamp);
      }
      std::lock_guard guard(mutex);
      written_files[p.name] = Written{p.files, std::move(stamps)};
      return {};
    };
    auto written = co_await kalvex::blocking(work);
    if (!written) {
      kalvex::log::warn(kBundledTarget, "failed to extract bundled skill",
                        {{"skill", p.name}, {"path", kalvex::text::lossy_utf8(dir.native())}, {"error", written.error().message}});
      continue;
    }
    for (auto& rec : records) {
      if (rec.name == p.name) {
        rec.skill_dir = kalvex::text::lossy_utf8(dir.native());
        break;
      }
    }
  }
  co_return records;
}

}  // namespace kalvex_skills
