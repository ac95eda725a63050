#include "kalvexcore-runtime/managed_resources.hpp"

#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "kalvexcore-common/process_umask.hpp"
#include "util.hpp"

namespace kalvexcore_runtime::managed_resources {

namespace fs = std::filesystem;

namespace {
std::shared_mutex g_mode_mu;
ManagedResourcesMode g_mode = ManagedResourcesMode::Download;

std::optional<fs::path> current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto canon = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return canon;
}

IoError err(const std::error_code& ec) { return IoError::from(ec); }

// The source's permission bits as the server's umask leaves them: a copy
// under the data directory stays the owner's.
fs::perms kept_permissions(const fs::file_status& st) {
  const auto bits = static_cast<mode_t>(st.permissions() & fs::perms::mask);
  return static_cast<fs::perms>(kalvex::process_umask::masked(bits));
}

std::expected<void, IoError> copy_entry(const fs::directory_entry& entry, const fs::path& dest) {
  std::error_code ec;
  const auto st = entry.symlink_status(ec);
  if (ec) return std::unexpected(err(ec));
  if (fs::is_symlink(st)) {
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return std::unexpected(err(ec));
    const auto link_target = fs::read_symlink(entry.path(), ec);
    if (ec) return std::unexpected(err(ec));
    if (fs::exists(dest, ec)) {
      fs::remove(dest, ec);
      if (ec) return std::unexpected(err(ec));
    }
    fs::create_symlink(link_target, dest, ec);
    if (ec) return std::unexpected(err(ec));
  } else if (fs::is_directory(st)) {
    fs::create_directories(dest, ec);
    if (ec) return std::unexpected(err(ec));
    fs::permissions(dest, kept_permissions(st), fs::perm_options::replace, ec);
    if (ec) return std::unexpected(err(ec));
  } else {
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return std::unexpected(err(ec));
    fs::copy_file(entry.path(), dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(err(ec));
    fs::permissions(dest, kept_permissions(st), fs::perm_options::replace, ec);
    if (ec) return std::unexpected(err(ec));
  }
  return {};
}

std::expected<void, IoError> materialize(const fs::path& source, const fs::path& target,
                                         std::optional<std::string_view> last_file) {
  if (!detail::is_dir(source)) {
    return std::unexpected(IoError{std::make_error_code(std::errc::no_such_file_or_directory),
                                   "managed resource source missing: " + source.string()});
  }
  if (detail::same_components(source, target)) return {};
  {
    std::error_code e1, e2;
    const auto a = fs::canonical(source, e1);
    const auto b = fs::canonical(target, e2);
    if (!e1 && !e2 && a == b) return {};
  }
  std::error_code ec;
  if (fs::exists(target, ec) || fs::is_symlink(fs::symlink_status(target, ec))) {
    fs::remove_all(target, ec);
    if (ec) return std::unexpected(err(ec));
  }
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(err(ec));
  fs::recursive_directory_iterator it(source, fs::directory_options::none, ec);
  if (ec) return std::unexpected(err(ec));
  std::optional<fs::directory_entry> deferred;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(err(ec));
    const auto& entry = *it;
    const fs::path rel = entry.path().lexically_relative(source);
    if (last_file && it.depth() == 0 && rel == fs::path(*last_file)) {
      deferred = entry;
      continue;
    }
    if (auto r = copy_entry(entry, target / rel); !r) return r;
  }
  if (ec) return std::unexpected(err(ec));
  if (deferred) {
    if (auto r = copy_entry(*deferred, target / *last_file); !r) return r;
  }
  return {};
}

}  // namespace

std::optional<ManagedResourcesMode> parse_mode(std::string_view text) {
  if (text == "bundled") return ManagedResourcesMode::Bundled;
  if (text == "download") return ManagedResourcesMode::Download;
  return std::nullopt;
}

std::string_view to_string(ManagedResourcesMode mode) {
  return mode == ManagedResourcesMode::Bundled ? "bundled" : "download";
}

void set_managed_resources_mode(ManagedResourcesMode mode) {
  std::unique_lock lk(g_mode_mu);
  g_mode = mode;
}

ManagedResourcesMode managed_resources_mode() {
  std::shared_lock lk(g_mode_mu);
  return g_mode;
}

bool requires_bundled_resources() { return managed_resources_mode() == ManagedResourcesMode::Bundled; }

std::optional<fs::path> bundled_root() {
  if (auto v = detail::getenv_str("KALVEX_BUNDLED_MANAGED_RESOURCES"); v && !v->empty()) return fs::path(*v);
  auto exe = current_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path() / "managed-resources";
}

std::optional<fs::path> bundled_root_candidate() { return bundled_root(); }

std::vector<fs::path> resource_roots() {
  if (managed_resources_mode() != ManagedResourcesMode::Bundled) return {};
  auto root = bundled_root();
  if (root && detail::is_dir(*root)) return {*root};
  return {};
}

std::vector<fs::path> node_sources(std::string_view dir_name) {
  std::vector<fs::path> out;
  for (const auto& root : resource_roots()) {
    auto candidate = root / "node" / std::string(dir_name);
    if (detail::is_dir(candidate)) out.push_back(std::move(candidate));
  }
  return out;
}

std::expected<void, IoError> materialize_directory(const fs::path& source, const fs::path& target) {
  return materialize(source, target, std::nullopt);
}

std::expected<void, IoError> materialize_directory_last(const fs::path& source, const fs::path& target,
                                                        std::string_view last_file) {
  return materialize(source, target, last_file);
}

std::expected<fs::path, IoError> export_node_runtime_to_root(const fs::path& export_root, const fs::path& source_root,
                                                             std::string_view dir_name) {
  fs::path target = export_root / "node" / std::string(dir_name);
  if (auto r = materialize_directory(source_root, target); !r) return std::unexpected(r.error());
  return target;
}

}  // namespace kalvexcore_runtime::managed_resources
