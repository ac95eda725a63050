#include "kalvexcore-file/snapshot_service.hpp"

#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "kalvex-memory/memory.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-file/path_safety.hpp"
#include "kalvexcore-file/service.hpp"
#include "service_detail.hpp"

namespace kalvexcore_file {

namespace fs = std::filesystem;
using path_safety::text;

const std::string_view kSnapshotExcludeRules =
    "node_modules/\ndist/\nbuild/\ntarget/\n.venv/\n__pycache__/\n.DS_Store\nThumbs.db\n*.pyc\n.env\n"
    ".env.local\n.next/\n.nuxt/\n.output/\n";

namespace {

constexpr const char* kSignatureName = "kalvexcore";
constexpr const char* kSignatureEmail = "snapshot@kalvexcore.local";

std::string git_error_text() {
  const git_error* e = git_error_last();
  return e && e->message ? e->message : "unknown error";
}

FileError git_fail(std::string message) { return FileError::internal(std::move(message) + ": " + git_error_text()); }

// Owners of libgit2 objects, freed at the end of the one job that made them.
template <class T, void (*Free)(T*)>
struct Git {
  T* p = nullptr;
  Git() = default;
  Git(const Git&) = delete;
  Git& operator=(const Git&) = delete;
  ~Git() {
    if (p) Free(p);
  }
  T** out() { return &p; }
  T* get() const { return p; }
};
using Repo = Git<git_repository, git_repository_free>;
using Index = Git<git_index, git_index_free>;
using Ref = Git<git_reference, git_reference_free>;
using Obj = Git<git_object, git_object_free>;
using Tree = Git<git_tree, git_tree_free>;
using Commit = Git<git_commit, git_commit_free>;
using Blob = Git<git_blob, git_blob_free>;
using Sig = Git<git_signature, git_signature_free>;
using Config = Git<git_config, git_config_free>;
using Status = Git<git_status_list, git_status_list_free>;
using Entry = Git<git_tree_entry, git_tree_entry_free>;
using BranchIter = Git<git_branch_iterator, git_branch_iterator_free>;

FileResult<void> open_repo(Repo& repo, const fs::path& path) {
  if (git_repository_open(repo.out(), path.c_str()) != 0)
    return std::unexpected(git_fail("Failed to open git repo at " + text(path)));
  return {};
}

FileResult<fs::path> resolve_workspace(const std::string& workspace) {
  struct stat st {};
  if (workspace.find('\0') != std::string::npos || ::stat(workspace.c_str(), &st) != 0)
    return std::unexpected(FileError::not_found("Workspace not found: " + kalvex::text::lossy_utf8(workspace)));
  auto c = path_safety::canonical(workspace);
  if (!c)
    return std::unexpected(FileError::internal("Failed to canonicalize workspace path " + kalvex::text::lossy_utf8(workspace) +
                                               ": " + os_error(c.error())));
  return std::move(*c);
}

SnapshotInfo build_info(SnapshotMode mode, git_repository* repo) {
  SnapshotInfo info;
  info.mode = mode;
  if (mode == SnapshotMode::GitRepo) {
    Ref head;
    if (git_repository_head(head.out(), repo) == 0) {
      const char* name = git_reference_shorthand(head.get());
      if (name && kalvex::text::is_utf8(name)) info.branch = name;
    }
  }
  return info;
}

// The hidden directory itself: a leftover of an earlier run goes, but only
// when it is a directory of this user (the temporary directory is shared).
FileResult<void> init_snapshot_repo(const fs::path& workspace, const fs::path& dir) {
  const std::string d = text(dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      return std::unexpected(FileError::internal("Failed to clean up existing snapshot dir " + d +
                                                 ": not a directory of this user"));
    if (auto ec = kalvex::remove_path_no_follow(dir))
      return std::unexpected(FileError::internal("Failed to clean up existing snapshot dir " + d + ": " + os_error(ec)));
  }
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (!ec && ::mkdir(dir.c_str(), 0700) != 0) ec = std::error_code(errno, std::system_category());
  if (ec) return std::unexpected(FileError::internal("Failed to create snapshot dir " + d + ": " + os_error(ec)));

  Repo repo;
  git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  opts.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
  if (git_repository_init_ext(repo.out(), dir.c_str(), &opts) != 0)
    return std::unexpected(git_fail("Failed to init snapshot repo at " + d));
  if (git_repository_set_workdir(repo.get(), workspace.c_str(), 0) != 0)
    return std::unexpected(git_fail("Failed to set workdir to " + text(workspace)));
  Config config;
  if (git_repository_config(config.out(), repo.get()) != 0) return std::unexpected(git_fail("Failed to open repo config"));
  const std::string wt = text(workspace);
  if (git_config_set_string(config.get(), "core.worktree", wt.c_str()) != 0)
    return std::unexpected(git_fail("Failed to set core.worktree to " + wt));
  const fs::path info = fs::path(git_repository_path(repo.get())) / "info";
  fs::create_directories(info, ec);
  if (ec) return std::unexpected(FileError::internal("Failed to create info dir " + text(info) + ": " + os_error(ec)));
  {
    std::ofstream out(info / "exclude", std::ios::binary | std::ios::trunc);
    out << kSnapshotExcludeRules;
    out.flush();
    if (!out) return std::unexpected(FileError::internal("Failed to write exclude rules: " + os_error(errno)));
  }
  Index index;
  if (git_repository_index(index.out(), repo.get()) != 0) return std::unexpected(git_fail("Failed to get index"));
  char star[] = "*";
  char* specs[] = {star};
  const git_strarray pathspec{specs, 1};
  if (git_index_add_all(index.get(), &pathspec, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr) != 0)
    return std::unexpected(git_fail("Failed to add files to index"));
  if (git_index_write(index.get()) != 0) return std::unexpected(git_fail("Failed to write index"));
  git_oid tree_id;
  if (git_index_write_tree(&tree_id, index.get()) != 0) return std::unexpected(git_fail("Failed to write tree"));
  Tree tree;
  if (git_tree_lookup(tree.out(), repo.get(), &tree_id) != 0) return std::unexpected(git_fail("Failed to find tree"));
  Sig sig;
  if (git_signature_now(sig.out(), kSignatureName, kSignatureEmail) != 0)
    return std::unexpected(git_fail("Failed to create signature"));
  git_oid commit_id;
  if (git_commit_create(&commit_id, repo.get(), "HEAD", sig.get(), sig.get(), nullptr, "Initial snapshot", tree.get(), 0,
                        nullptr) != 0)
    return std::unexpected(git_fail("Failed to create initial commit"));
  return {};
}

FileResult<CompareResult> parse_statuses(git_repository* repo, const fs::path& workspace) {
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  Status list;
  if (git_status_list_new(list.out(), repo, &opts) != 0) return std::unexpected(git_fail("Failed to get git status"));
  std::string prefix = text(workspace);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  CompareResult out;
  const std::size_t n = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    const git_diff_delta* delta = e->head_to_index ? e->head_to_index : e->index_to_workdir;
    if (!delta) continue;
    const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
    if (!path || !kalvex::text::is_utf8(path)) continue;
    const std::string rel = path;
    const unsigned s = e->status;
    std::optional<FileChangeOperation> staged, unstaged;
    if (s & GIT_STATUS_INDEX_NEW) staged = FileChangeOperation::Create;
    else if (s & GIT_STATUS_INDEX_MODIFIED) staged = FileChangeOperation::Modify;
    else if (s & GIT_STATUS_INDEX_DELETED) staged = FileChangeOperation::Delete;
    if (s & GIT_STATUS_WT_NEW) unstaged = FileChangeOperation::Create;
    else if (s & GIT_STATUS_WT_MODIFIED) unstaged = FileChangeOperation::Modify;
    else if (s & GIT_STATUS_WT_DELETED) unstaged = FileChangeOperation::Delete;
    if (staged) out.staged.push_back({prefix + "/" + rel, rel, *staged});
    if (unstaged) out.unstaged.push_back({prefix + "/" + rel, rel, *unstaged});
  }
  return out;
}

FileResult<std::optional<std::string>> read_baseline(git_repository* repo, const std::string& file_path) {
  Ref head;
  if (git_repository_head(head.out(), repo) != 0) return std::optional<std::string>();
  Obj commit;
  if (git_reference_peel(commit.out(), head.get(), GIT_OBJECT_COMMIT) != 0)
    return std::unexpected(git_fail("Failed to peel HEAD to commit"));
  Tree tree;
  if (git_commit_tree(tree.out(), reinterpret_cast<git_commit*>(commit.get())) != 0)
    return std::unexpected(git_fail("Failed to get commit tree"));
  Entry entry;
  if (git_tree_entry_bypath(entry.out(), tree.get(), file_path.c_str()) != 0) return std::optional<std::string>();
  Blob blob;
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) {
    git_error_set_str(GIT_ERROR_OBJECT, "the path names a directory, not a file");
    return std::unexpected(git_fail("Failed to read blob"));
  }
  if (git_blob_lookup(blob.out(), repo, git_tree_entry_id(entry.get())) != 0)
    return std::unexpected(git_fail("Failed to read blob"));
  std::string content(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                      static_cast<std::size_t>(git_blob_rawsize(blob.get())));
  if (!kalvex::text::is_utf8(content)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(content));
}

FileResult<void> stage_single_file(git_repository* repo, const std::string& file_path) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return std::unexpected(FileError::internal("Repository has no workdir"));
  const fs::path full = fs::path(workdir) / file_path;
  Index index;
  if (git_repository_index(index.out(), repo) != 0) return std::unexpected(git_fail("Failed to get index"));
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) {
    if (git_index_remove_bypath(index.get(), file_path.c_str()) != 0)
      return std::unexpected(git_fail("Failed to stage deleted file " + file_path));
  } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A named pipe, socket or device: reading it for a blob could wait for
    // ever, and git keeps no such file anyway.
    return std::unexpected(FileError::bad_request("Failed to stage file " + file_path + ": not a regular file"));
  } else if (git_index_add_bypath(index.get(), file_path.c_str()) != 0) {
    return std::unexpected(git_fail("Failed to stage file " + file_path));
  }
  if (git_index_write(index.get()) != 0) return std::unexpected(git_fail("Failed to write index"));
  return {};
}

FileResult<void> stage_all_with_deletions(git_repository* repo) {
  Index index;
  if (git_repository_index(index.out(), repo) != 0) return std::unexpected(git_fail("Failed to get index"));
  char star[] = "*";
  char* specs[] = {star};
  const git_strarray pathspec{specs, 1};
  if (git_index_add_all(index.get(), &pathspec, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr) != 0)
    return std::unexpected(git_fail("Failed to stage all files"));
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.flags = 0;
  Status list;
  if (git_status_list_new(list.out(), repo, &opts) != 0) return std::unexpected(git_fail("Failed to get status"));
  const std::size_t n = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    if (!(e->status & GIT_STATUS_WT_DELETED) || !e->index_to_workdir) continue;
    const char* path = e->index_to_workdir->old_file.path;
    if (!path || !kalvex::text::is_utf8(path)) continue;
    if (git_index_remove_bypath(index.get(), path) != 0)
      return std::unexpected(git_fail("Failed to remove deleted file " + std::string(path) + " from index"));
  }
  if (git_index_write(index.get()) != 0) return std::unexpected(git_fail("Failed to write index"));
  return {};
}

FileResult<void> head_commit(git_repository* repo, Obj& commit) {
  Ref head;
  if (git_repository_head(head.out(), repo) != 0) return std::unexpected(git_fail("Failed to get HEAD"));
  if (git_reference_peel(commit.out(), head.get(), GIT_OBJECT_COMMIT) != 0)
    return std::unexpected(git_fail("Failed to peel HEAD"));
  return {};
}

// The one index entry named by file_path (taken literally, not as a pattern)
// goes back to HEAD's, or leaves the index when HEAD has none.
FileResult<void> unstage_single_file(git_repository* repo, const std::string& file_path) {
  Obj commit;
  if (auto r = head_commit(repo, commit); !r) return r;
  auto fail = [&] { return std::unexpected(git_fail("Failed to unstage file " + file_path)); };
  Tree tree;
  if (git_commit_tree(tree.out(), reinterpret_cast<git_commit*>(commit.get())) != 0) return fail();
  Index index;
  if (git_repository_index(index.out(), repo) != 0) return fail();
  Entry entry;
  if (git_tree_entry_bypath(entry.out(), tree.get(), file_path.c_str()) == 0 &&
      git_tree_entry_type(entry.get()) == GIT_OBJECT_BLOB) {
    git_index_entry e{};
    e.mode = static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get()));
    e.id = *git_tree_entry_id(entry.get());
    e.path = file_path.c_str();
    if (git_index_add(index.get(), &e) != 0) return fail();
  } else if (git_index_get_bypath(index.get(), file_path.c_str(), 0)) {
    if (git_index_remove(index.get(), file_path.c_str(), 0) != 0) return fail();
  }
  if (git_index_write(index.get()) != 0) return fail();
  return {};
}

FileResult<void> unstage_all_files(git_repository* repo) {
  Obj commit;
  if (auto r = head_commit(repo, commit); !r) return r;
  if (git_reset(repo, commit.get(), GIT_RESET_MIXED, nullptr) != 0) return std::unexpected(git_fail("Failed to unstage all"));
  return {};
}

FileResult<void> discard_single_file(git_repository* repo, const fs::path& workspace, const std::string& file_path,
                                     FileChangeOperation operation) {
  if (operation != FileChangeOperation::Create) {
    std::string literal = file_path;
    char* specs[] = {literal.data()};
    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
    opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    opts.paths = git_strarray{specs, 1};
    if (git_checkout_head(repo, &opts) != 0)
      return std::unexpected(git_fail("Failed to checkout " + file_path + " from HEAD"));
    return {};
  }
  const fs::path rel(file_path);
  bool escapes = rel.is_absolute() || file_path.empty() || file_path.find('\0') != std::string::npos;
  int depth = 0;
  for (const auto& part : rel) {
    if (part == "..") --depth;
    else if (part != "." && !part.empty()) ++depth;
    if (depth < 0) escapes = true;
  }
  if (escapes)
    return std::unexpected(FileError::bad_request("file path '" + kalvex::text::lossy_utf8(file_path) +
                                                  "' must stay inside the workspace"));
  const fs::path full = workspace / rel;
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return {};
  // The folder the file sits in must really be inside the workspace: a link
  // on the way would lead the removal elsewhere.
  auto parent = path_safety::canonical(full.parent_path().native());
  if (!parent || !path_safety::is_inside(*parent, workspace))
    return std::unexpected(FileError::bad_request("file path '" + kalvex::text::lossy_utf8(file_path) +
                                                  "' must stay inside the workspace"));
  if (::unlink(full.c_str()) != 0)
    return std::unexpected(FileError::internal("Failed to delete file " + text(full) + ": " + os_error(errno)));
  return {};
}

FileResult<std::vector<std::string>> list_branches(git_repository* repo) {
  BranchIter it;
  if (git_branch_iterator_new(it.out(), repo, GIT_BRANCH_LOCAL) != 0)
    return std::unexpected(git_fail("Failed to list branches"));
  std::vector<std::string> out;
  while (true) {
    Ref ref;
    git_branch_t type;
    const int rc = git_branch_next(ref.out(), &type, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return std::unexpected(git_fail("Failed to read branch"));
    const char* name = nullptr;
    if (git_branch_name(&name, ref.get()) != 0) return std::unexpected(git_fail("Failed to get branch name"));
    if (name && kalvex::text::is_utf8(name)) out.emplace_back(name);
  }
  return out;
}

// libgit2 comes up with the first job rather than with the service: its
// start loads the system's certificates (milliseconds of start-up and half a
// megabyte) that a server never taking a snapshot would carry all along.
void ensure_libgit2() {
  static const int ready = git_libgit2_init();
  (void)ready;
}

// One job on the pool, "Blocking task failed: {}" when it ends abnormally.
template <class T, class F>
boost::asio::awaitable<FileResult<T>> snapshot_job(F f) {
  auto job = [f = std::move(f)]() mutable -> FileResult<T> {
    ensure_libgit2();
    try {
      return f();
    } catch (const std::exception& e) {
      return std::unexpected(FileError::internal(std::string("Blocking task failed: ") + e.what()));
    }
  };
  return kalvex::blocking(std::move(job));
}

}  // namespace

fs::path temp_repo_path(const fs::path& temp_dir, std::string_view workspace_text) {
  std::string bytes(workspace_text);
  bytes.push_back('\xFF');
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(kalvex_memory::siphash13(bytes)));
  return temp_dir / ("kalvexcore-snapshot-" + std::string(hex));
}

SnapshotService::SnapshotService(fs::path temp_dir) : temp_dir_(temp_dir.empty() ? system_temp_dir() : std::move(temp_dir)) {}

FileResult<WorkspaceState> SnapshotService::get_state(const std::string& workspace) const {
  auto state = states_.read(workspace, [](const WorkspaceState* s) { return s ? std::optional(*s) : std::nullopt; });
  if (!state) return std::unexpected(FileError::bad_request("Workspace not initialized: " + kalvex::text::lossy_utf8(workspace)));
  return std::move(*state);
}

std::shared_ptr<std::mutex> SnapshotService::dir_lock(const fs::path& dir) {
  std::lock_guard lock(locks_mu_);
  std::erase_if(dir_locks_, [](const auto& e) { return e.second.expired(); });
  auto& slot = dir_locks_[dir];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

boost::asio::awaitable<FileResult<SnapshotInfo>> SnapshotService::init(std::string workspace) {
  if (auto state = get_state(workspace)) {
    auto work = [s = std::move(*state)]() -> FileResult<SnapshotInfo> {
      Repo repo;
      if (auto r = open_repo(repo, s.repo_path); !r) return std::unexpected(std::move(r.error()));
      return build_info(s.mode, repo.get());
    };
    co_return co_await snapshot_job<SnapshotInfo>(std::move(work));
  }
  struct Built {
    WorkspaceState state;
    SnapshotInfo info;
  };
  auto self = this;
  auto work = [self, workspace]() -> FileResult<Built> {
    auto canonical = resolve_workspace(workspace);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    const std::string t = text(*canonical);
    WorkspaceState state;
    state.workspace = *canonical;
    struct stat st {};
    std::shared_ptr<std::mutex> guard;
    std::unique_lock<std::mutex> held;
    if (::stat((*canonical / ".git").c_str(), &st) == 0) {
      state.mode = SnapshotMode::GitRepo;
      state.repo_path = *canonical;
    } else {
      state.mode = SnapshotMode::Snapshot;
      state.repo_path = temp_repo_path(self->temp_dir_, t);
      guard = self->dir_lock(state.repo_path);
      held = std::unique_lock(*guard);
      if (auto r = init_snapshot_repo(*canonical, state.repo_path); !r) return std::unexpected(std::move(r.error()));
    }
    Repo repo;
    if (git_repository_open(repo.out(), state.repo_path.c_str()) != 0)
      return std::unexpected(git_fail("Failed to open repo after init"));
    Built built{state, build_info(state.mode, repo.get())};
    return built;
  };
  auto built = co_await snapshot_job<Built>(std::move(work));
  if (!built) co_return std::unexpected(std::move(built.error()));
  states_.insert_or_assign(workspace, built->state);
  co_return built->info;
}

boost::asio::awaitable<FileResult<SnapshotInfo>> SnapshotService::get_info(std::string workspace) {
  auto state = get_state(workspace);
  if (!state) co_return std::unexpected(std::move(state.error()));
  auto work = [s = std::move(*state)]() -> FileResult<SnapshotInfo> {
    Repo repo;
    if (auto r = open_repo(repo, s.repo_path); !r) return std::unexpected(std::move(r.error()));
    return build_info(s.mode, repo.get());
  };
  co_return co_await snapshot_job<SnapshotInfo>(std::move(work));
}

namespace {

// The frame of every review operation: the state, then one job that opens
// the repository and runs `body(repo, state)`.
template <class T, class Body>
boost::asio::awaitable<FileResult<T>> on_repo(FileResult<WorkspaceState> state, Body body) {
  if (!state) co_return std::unexpected(std::move(state.error()));
  auto work = [s = std::move(*state), body = std::move(body)]() -> FileResult<T> {
    Repo repo;
    if (auto r = open_repo(repo, s.repo_path); !r) return std::unexpected(std::move(r.error()));
    return body(repo.get(), s);
  };
  co_return co_await snapshot_job<T>(std::move(work));
}

}  // namespace

boost::asio::awaitable<FileResult<CompareResult>> SnapshotService::compare(std::string workspace) {
  auto body = [](git_repository* repo, const WorkspaceState& s) { return parse_statuses(repo, s.workspace); };
  co_return co_await on_repo<CompareResult>(get_state(workspace), std::move(body));
}

boost::asio::awaitable<FileResult<std::optional<std::string>>> SnapshotService::get_baseline_content(std::string workspace,
                                                                                                    std::string file_path) {
  auto body = [file_path = std::move(file_path)](git_repository* repo, const WorkspaceState&) {
    return read_baseline(repo, file_path);
  };
  co_return co_await on_repo<std::optional<std::string>>(get_state(workspace), std::move(body));
}

SnapshotService::Op SnapshotService::stage_file(std::string workspace, std::string file_path) {
  auto body = [file_path = std::move(file_path)](git_repository* repo, const WorkspaceState&) {
    return stage_single_file(repo, file_path);
  };
  co_return co_await on_repo<void>(get_state(workspace), std::move(body));
}

SnapshotService::Op SnapshotService::stage_all(std::string workspace) {
  auto body = [](git_repository* repo, const WorkspaceState&) { return stage_all_with_deletions(repo); };
  co_return co_await on_repo<void>(get_state(workspace), std::move(body));
}

SnapshotService::Op SnapshotService::unstage_file(std::string workspace, std::string file_path) {
  auto body = [file_path = std::move(file_path)](git_repository* repo, const WorkspaceState&) {
    return unstage_single_file(repo, file_path);
  };
  co_return co_await on_repo<void>(get_state(workspace), std::move(body));
}

SnapshotService::Op SnapshotService::unstage_all(std::string workspace) {
  auto body = [](git_repository* repo, const WorkspaceState&) { return unstage_all_files(repo); };
  co_return co_await on_repo<void>(get_state(workspace), std::move(body));
}

SnapshotService::Op SnapshotService::discard_file(std::string workspace, std::string file_path,
                                                  FileChangeOperation operation) {
  auto body = [file_path = std::move(file_path), operation](git_repository* repo, const WorkspaceState& s) {
    return discard_single_file(repo, s.workspace, file_path, operation);
  };
  co_return co_await on_repo<void>(get_state(workspace), std::move(body));
}

SnapshotService::Op SnapshotService::reset_file(std::string workspace, std::string file_path,
                                                FileChangeOperation operation) {
  auto body = [file_path = std::move(file_path), operation](git_repository* repo, const WorkspaceState& s) {
    (void)unstage_single_file(repo, file_path);
    return discard_single_file(repo, s.workspace, file_path, operation);
  };
  co_return co_await on_repo<void>(get_state(workspace), std::move(body));
}

boost::asio::awaitable<FileResult<std::vector<std::string>>> SnapshotService::get_branches(std::string workspace) {
  auto body = [](git_repository* repo, const WorkspaceState&) { return list_branches(repo); };
  co_return co_await on_repo<std::vector<std::string>>(get_state(workspace), std::move(body));
}

SnapshotService::Op SnapshotService::dispose(std::string workspace) {
  auto state = states_.take(workspace);
  if (!state || state->mode == SnapshotMode::GitRepo) co_return FileResult<void>{};
  auto self = this;
  auto work = [self, dir = state->repo_path]() -> FileResult<void> {
    auto guard = self->dir_lock(dir);
    std::lock_guard held(*guard);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return {};
    if (auto ec = kalvex::remove_path_no_follow(dir))
      return std::unexpected(FileError::internal("Failed to remove snapshot dir " + text(dir) + ": " + os_error(ec)));
    return {};
  };
  co_return co_await snapshot_job<void>(std::move(work));
}

}  // namespace kalvexcore_file
