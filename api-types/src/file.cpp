#include "api-types/file.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(BrowseDirectoryQuery) {
  f.field(&R::path, "path");
  f.field(&R::show_files, "show_files");
}

KALVEX_RECORD_FIELDS(GetFilesByDirRequest) {
  f.field(&R::dir, "dir");
  f.field(&R::root, "root");
}

KALVEX_RECORD_FIELDS(ListWorkspaceFilesRequest) { f.field(&R::root, "root"); }

KALVEX_RECORD_FIELDS(GetFileMetadataRequest) {
  f.field(&R::path, "path");
  f.field(&R::workspace, "workspace");
}

KALVEX_RECORD_FIELDS(ReadFileRequest) {
  f.field(&R::path, "path");
  f.field(&R::workspace, "workspace");
}

KALVEX_RECORD_FIELDS(ReadFileBufferRequest) {
  f.field(&R::path, "path");
  f.field(&R::workspace, "workspace");
}

KALVEX_RECORD_FIELDS(WriteFileRequest) {
  f.field(&R::path, "path");
  f.field(&R::data, "data");
  f.field(&R::workspace, "workspace");
}

KALVEX_RECORD_FIELDS(CopyFilesRequest) {
  f.field(&R::file_paths, "file_paths");
  f.field(&R::workspace, "workspace");
  f.field(&R::source_root, "source_root");
}

KALVEX_RECORD_FIELDS(RemoveEntryRequest) {
  f.field(&R::path, "path");
  f.field(&R::workspace, "workspace");
}

KALVEX_RECORD_FIELDS(RenameRequest) {
  f.field(&R::path, "path");
  f.field(&R::new_name, "new_name");
  f.field(&R::workspace, "workspace");
}

KALVEX_RECORD_FIELDS(CreateTempFileRequest) { f.field(&R::file_name, "file_name"); }

KALVEX_RECORD_FIELDS(GetImageBase64Request) {
  f.field(&R::path, "path");
  f.field(&R::workspace, "workspace");
}

KALVEX_RECORD_FIELDS(FetchRemoteImageRequest) { f.field(&R::url, "url"); }

KALVEX_RECORD_FIELDS(ZipFileEntry) {
  f.field(&R::name, "name");
  f.field(&R::content, "content");
  f.field(&R::file_path, "file_path");
}

KALVEX_RECORD_FIELDS(ZipRequest) {
  f.field(&R::path, "path");
  f.field(&R::workspace, "workspace");
  f.field(&R::source_root, "source_root");
  f.field(&R::request_id, "request_id");
  f.field(&R::files, "files");
}

KALVEX_RECORD_FIELDS(CancelZipRequest) { f.field(&R::request_id, "request_id"); }

KALVEX_RECORD_FIELDS(FileWatchRequest) { f.field(&R::file_path, "file_path"); }

KALVEX_RECORD_FIELDS(WorkspaceOfficeWatchRequest) { f.field(&R::workspace, "workspace"); }

KALVEX_RECORD_FIELDS(SnapshotWorkspaceRequest) { f.field(&R::workspace, "workspace"); }

KALVEX_RECORD_FIELDS(SnapshotBaselineRequest) {
  f.field(&R::workspace, "workspace");
  f.field(&R::file_path, "file_path");
}

KALVEX_RECORD_FIELDS(SnapshotStageRequest) {
  f.field(&R::workspace, "workspace");
  f.field(&R::file_path, "file_path");
}

KALVEX_RECORD_FIELDS(SnapshotDiscardRequest) {
  f.field(&R::workspace, "workspace");
  f.field(&R::file_path, "file_path");
  f.field(&R::operation, "operation");
}

KALVEX_RECORD_FIELDS(BrowseEntry) {
  f.field(&R::name, "name");
  f.field(&R::path, "path");
  f.field(&R::is_directory, "isDirectory");
  f.field(&R::is_file, "isFile");
  f.field(&R::size, "size");
  f.field(&R::modified, "modified");
}

KALVEX_RECORD_FIELDS(BrowseDirectoryResponse) {
  f.field(&R::current_path, "currentPath");
  f.field(&R::parent_path, "parentPath");
  f.field(&R::items, "items");
  f.field(&R::can_go_up, "canGoUp");
  f.field(&R::truncated, "truncated");
  f.field(&R::is_root, "isRoot");
}

KALVEX_RECORD_FIELDS(DirOrFileResponse) {
  f.field(&R::name, "name");
  f.field(&R::full_path, "full_path");
  f.field(&R::relative_path, "relative_path");
  f.field(&R::is_dir, "is_dir");
  f.field(&R::is_file, "is_file");
  f.field(&R::children, "children");
}

KALVEX_RECORD_FIELDS(WorkspaceFlatFileResponse) {
  f.field(&R::name, "name");
  f.field(&R::full_path, "full_path");
  f.field(&R::relative_path, "relative_path");
}

KALVEX_RECORD_FIELDS(FileMetadataResponse) {
  f.field(&R::name, "name");
  f.field(&R::path, "path");
  f.field(&R::size, "size");
  f.field(&R::type, "type");
  f.field(&R::last_modified, "last_modified");
  f.field(&R::is_directory, "is_directory");
}

KALVEX_RECORD_FIELDS(CopyFilesResponse) {
  f.field(&R::copied_files, "copied_files");
  f.field(&R::failed_files, "failed_files");
}

KALVEX_RECORD_FIELDS(RenameResponse) { f.field(&R::new_path, "new_path"); }

KALVEX_RECORD_FIELDS(SnapshotInfoResponse) {
  f.field(&R::mode, "mode");
  f.field(&R::branch, "branch").null_when_absent();
}

KALVEX_RECORD_FIELDS(FileChangeInfoResponse) {
  f.field(&R::file_path, "file_path");
  f.field(&R::relative_path, "relative_path");
  f.field(&R::operation, "operation");
}

KALVEX_RECORD_FIELDS(SnapshotCompareResponse) {
  f.field(&R::staged, "staged");
  f.field(&R::unstaged, "unstaged");
}

}  // namespace kalvex::api
