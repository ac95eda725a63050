#pragma once
// Git snapshots of a workspace, for reviewing what an agent changed: the
// workspace's own repository ("git-repo" mode) or a hidden repository in the
// temporary directory whose work tree is the workspace ("snapshot" mode).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api-types/file.hpp"
#include "kalvexcore-common/sharded_map.hpp"
#include "kalvexcore-file/error.hpp"

namespace kalvexcore_file {

using kalvex::api::FileChangeOperation;
using kalvex::api::SnapshotMode;

struct WorkspaceState {
  std::filesystem::path repo_path;
  std::filesystem::path workspace;
  SnapshotMode mode = SnapshotMode::Snapshot;
};

struct SnapshotInfo {
  std::optional<std::string> branch;
  SnapshotMode mode = SnapshotMode::Snapshot;
};

struct FileChangeInfo {
  std::string file_path;
  std::string relative_path;
  FileChangeOperation operation = FileChangeOperation::Modify;
  friend bool operator==(const FileChangeInfo&, const FileChangeInfo&) = default;
};

struct CompareResult {
  std::vector<FileChangeInfo> staged;
  std::vector<FileChangeInfo> unstaged;
};

// The 14 exclude rules of a hidden repository, 120 bytes.
extern const std::string_view kSnapshotExcludeRules;

// "kalvexcore-snapshot-" and the 16 hex digits of SipHash-1-3 (zero keys)
// over the text and one 0xFF byte, in `temp_dir`.
std::filesystem::path temp_repo_path(const std::filesystem::path& temp_dir, std::string_view workspace_text);

class SnapshotService {
 public:
  // `temp_dir`: where hidden repositories go (empty: TMPDIR, else /tmp).
  explicit SnapshotService(std::filesystem::path temp_dir = {});

  using Op = boost::asio::awaitable<FileResult<void>>;
  boost::asio::awaitable<FileResult<SnapshotInfo>> init(std::string workspace);
  boost::asio::awaitable<FileResult<SnapshotInfo>> get_info(std::string workspace);
  boost::asio::awaitable<FileResult<CompareResult>> compare(std::string workspace);
  boost::asio::awaitable<FileResult<std::optional<std::string>>> get_baseline_content(std::string workspace,
                                                                                     std::string file_path);
  Op stage_file(std::string workspace, std::string file_path);
  Op stage_all(std::string workspace);
  Op unstage_file(std::string workspace, std::string file_path);
  Op unstage_all(std::string workspace);
  Op discard_file(std::string workspace, std::string file_path, FileChangeOperation operation);
  Op reset_file(std::string workspace, std::string file_path, FileChangeOperation operation);
  boost::asio::awaitable<FileResult<std::vector<std::string>>> get_branches(std::string workspace);
  Op dispose(std::string workspace);

 private:
  FileResult<WorkspaceState> get_state(const std::string& workspace) const;
  std::shared_ptr<std::mutex> dir_lock(const std::filesystem::path& dir);

  std::filesystem::path temp_dir_;
  kalvex::ShardedMap<std::string, WorkspaceState> states_;
  // One lock per hidden directory: inits of two path forms of one workspace
  // would otherwise delete the repository the other is building.
  std::mutex locks_mu_;
  std::map<std::filesystem::path, std::weak_ptr<std::mutex>> dir_locks_;
};

}  // namespace kalvexcore_file
