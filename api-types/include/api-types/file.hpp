#pragma once
// Records of the workspace file routes under /api/fs/: browsing, reading and
// writing files, copying, zipping, file watching and git-based snapshots.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// The kind of one file change.
enum class FileChangeOperation { Create, Modify, Delete };
KALVEX_ENUM(FileChangeOperation, "create", "modify", "delete");

// How the snapshots of a workspace are stored.
enum class SnapshotMode { GitRepo, Snapshot };
KALVEX_ENUM(SnapshotMode, "git-repo", "snapshot");

// Request bodies (the browse query comes from the query string).

struct BrowseDirectoryQuery {
  std::optional<std::string> path;
  std::optional<std::string> show_files;
  friend bool operator==(const BrowseDirectoryQuery&, const BrowseDirectoryQuery&) = default;
};
KALVEX_RECORD(BrowseDirectoryQuery);

struct GetFilesByDirRequest {
  std::string dir;
  std::string root;
  friend bool operator==(const GetFilesByDirRequest&, const GetFilesByDirRequest&) = default;
};
KALVEX_RECORD(GetFilesByDirRequest);

struct ListWorkspaceFilesRequest {
  std::string root;
  friend bool operator==(const ListWorkspaceFilesRequest&, const ListWorkspaceFilesRequest&) = default;
};
KALVEX_RECORD(ListWorkspaceFilesRequest);

struct GetFileMetadataRequest {
  std::string path;
  std::optional<std::string> workspace;
  friend bool operator==(const GetFileMetadataRequest&, const GetFileMetadataRequest&) = default;
};
KALVEX_RECORD(GetFileMetadataRequest);

struct ReadFileRequest {
  std::string path;
  std::optional<std::string> workspace;
  friend bool operator==(const ReadFileRequest&, const ReadFileRequest&) = default;
};
KALVEX_RECORD(ReadFileRequest);

struct ReadFileBufferRequest {
  std::string path;
  std::optional<std::string> workspace;
  friend bool operator==(const ReadFileBufferRequest&, const ReadFileBufferRequest&) = default;
};
KALVEX_RECORD(ReadFileBufferRequest);

struct WriteFileRequest {
  std::string path;
  std::string data;  // the content to write
  std::optional<std::string> workspace;
  friend bool operator==(const WriteFileRequest&, const WriteFileRequest&) = default;
};
KALVEX_RECORD(WriteFileRequest);

struct CopyFilesRequest {
  std::vector<std::string> file_paths;
  std::string workspace;
  std::optional<std::string> source_root;
  friend bool operator==(const CopyFilesRequest&, const CopyFilesRequest&) = default;
};
KALVEX_RECORD(CopyFilesRequest);

struct RemoveEntryRequest {
  std::string path;
  std::optional<std::string> workspace;
  friend bool operator==(const RemoveEntryRequest&, const RemoveEntryRequest&) = default;
};
KALVEX_RECORD(RemoveEntryRequest);

struct RenameRequest {
  std::string path;
  std::string new_name;
  std::optional<std::string> workspace;
  friend bool operator==(const RenameRequest&, const RenameRequest&) = default;
};
KALVEX_RECORD(RenameRequest);

struct CreateTempFileRequest {
  std::string file_name;
  friend bool operator==(const CreateTempFileRequest&, const CreateTempFileRequest&) = default;
};
KALVEX_RECORD(CreateTempFileRequest);

struct GetImageBase64Request {
  std::string path;
  std::optional<std::string> workspace;
  friend bool operator==(const GetImageBase64Request&, const GetImageBase64Request&) = default;
};
KALVEX_RECORD(GetImageBase64Request);

struct FetchRemoteImageRequest {
  std::string url;
  friend bool operator==(const FetchRemoteImageRequest&, const FetchRemoteImageRequest&) = default;
};
KALVEX_RECORD(FetchRemoteImageRequest);

// One entry of a zip: given inline as content or taken from a file.
struct ZipFileEntry {
  std::string name;
  std::optional<std::string> content;
  std::optional<std::string> file_path;
  friend bool operator==(const ZipFileEntry&, const ZipFileEntry&) = default;
};
KALVEX_RECORD(ZipFileEntry);

struct ZipRequest {
  std::string path;
  std::optional<std::string> workspace;
  std::optional<std::string> source_root;
  std::optional<std::string> request_id;
  std::vector<ZipFileEntry> files;
  friend bool operator==(const ZipRequest&, const ZipRequest&) = default;
};
KALVEX_RECORD(ZipRequest);

struct CancelZipRequest {
  std::string request_id;
  friend bool operator==(const CancelZipRequest&, const CancelZipRequest&) = default;
};
KALVEX_RECORD(CancelZipRequest);

struct FileWatchRequest {
  std::string file_path;
  friend bool operator==(const FileWatchRequest&, const FileWatchRequest&) = default;
};
KALVEX_RECORD(FileWatchRequest);

struct WorkspaceOfficeWatchRequest {
  std::string workspace;
  friend bool operator==(const WorkspaceOfficeWatchRequest&, const WorkspaceOfficeWatchRequest&) = default;
};
KALVEX_RECORD(WorkspaceOfficeWatchRequest);

struct SnapshotWorkspaceRequest {
  std::string workspace;
  friend bool operator==(const SnapshotWorkspaceRequest&, const SnapshotWorkspaceRequest&) = default;
};
KALVEX_RECORD(SnapshotWorkspaceRequest);

struct SnapshotBaselineRequest {
  std::string workspace;
  std::string file_path;
  friend bool operator==(const SnapshotBaselineRequest&, const SnapshotBaselineRequest&) = default;
};
KALVEX_RECORD(SnapshotBaselineRequest);

struct SnapshotStageRequest {
  std::string workspace;
  std::string file_path;
  friend bool operator==(const SnapshotStageRequest&, const SnapshotStageRequest&) = default;
};
KALVEX_RECORD(SnapshotStageRequest);

struct SnapshotDiscardRequest {
  std::string workspace;
  std::string file_path;
  FileChangeOperation operation = FileChangeOperation::Modify;
  friend bool operator==(const SnapshotDiscardRequest&, const SnapshotDiscardRequest&) = default;
};
KALVEX_RECORD(SnapshotDiscardRequest);

// Answers. The browse answer uses camelCase keys.

struct BrowseEntry {
  std::string name;
  std::string path;
  bool is_directory = false;
  bool is_file = false;
  std::optional<std::uint64_t> size;     // bytes
  std::optional<std::int64_t> modified;  // ms since the epoch
  friend bool operator==(const BrowseEntry&, const BrowseEntry&) = default;
};
KALVEX_RECORD(BrowseEntry);

struct BrowseDirectoryResponse {
  std::string current_path;
  std::optional<std::string> parent_path;
  std::vector<BrowseEntry> items;
  bool can_go_up = false;
  bool truncated = false;
  std::optional<bool> is_root;
  friend bool operator==(const BrowseDirectoryResponse&, const BrowseDirectoryResponse&) = default;
};
KALVEX_RECORD(BrowseDirectoryResponse);

// One node of a directory tree; `children` is present only for a directory
// whose children were listed.
struct DirOrFileResponse {
  std::string name;
  std::string full_path;
  std::string relative_path;
  bool is_dir = false;
  bool is_file = false;
  std::optional<std::vector<DirOrFileResponse>> children;
  friend bool operator==(const DirOrFileResponse&, const DirOrFileResponse&) = default;
};
KALVEX_RECORD(DirOrFileResponse);

struct WorkspaceFlatFileResponse {
  std::string name;
  std::string full_path;
  std::string relative_path;
  friend bool operator==(const WorkspaceFlatFileResponse&, const WorkspaceFlatFileResponse&) = default;
};
KALVEX_RECORD(WorkspaceFlatFileResponse);

struct FileMetadataResponse {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::string type;
  std::int64_t last_modified = 0;
  std::optional<bool> is_directory;
  friend bool operator==(const FileMetadataResponse&, const FileMetadataResponse&) = default;
};
KALVEX_RECORD(FileMetadataResponse);

struct CopyFilesResponse {
  std::vector<std::string> copied_files;
  std::vector<std::string> failed_files;
  friend bool operator==(const CopyFilesResponse&, const CopyFilesResponse&) = default;
};
KALVEX_RECORD(CopyFilesResponse);

struct RenameResponse {
  std::string new_path;
  friend bool operator==(const RenameResponse&, const RenameResponse&) = default;
};
KALVEX_RECORD(RenameResponse);

// `branch` is written as null when the workspace has none.
struct SnapshotInfoResponse {
  SnapshotMode mode = SnapshotMode::Snapshot;
  std::optional<std::string> branch;
  friend bool operator==(const SnapshotInfoResponse&, const SnapshotInfoResponse&) = default;
};
KALVEX_RECORD(SnapshotInfoResponse);

struct FileChangeInfoResponse {
  std::string file_path;
  std::string relative_path;
  FileChangeOperation operation = FileChangeOperation::Modify;
  friend bool operator==(const FileChangeInfoResponse&, const FileChangeInfoResponse&) = default;
};
KALVEX_RECORD(FileChangeInfoResponse);

struct SnapshotCompareResponse {
  std::vector<FileChangeInfoResponse> staged;
  std::vector<FileChangeInfoResponse> unstaged;
  friend bool operator==(const SnapshotCompareResponse&, const SnapshotCompareResponse&) = default;
};
KALVEX_RECORD(SnapshotCompareResponse);

}  // namespace kalvex::api
