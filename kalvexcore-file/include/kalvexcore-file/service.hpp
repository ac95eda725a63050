#pragma once
// The workspace file service: reading, listing, changing, zipping and images.
// Every operation checks its paths on the caller's task and then runs its
// file-system work as one job on the blocking pool.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/sharded_map.hpp"
#include "kalvexcore-file/error.hpp"
#include "kalvexcore-file/path_safety.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvexcore_file {

template <class T>
using Async = boost::asio::awaitable<FileResult<T>>;

inline constexpr std::uint64_t kMaxReadFileBytes = kalvex::kUserFileReadLimit;
inline constexpr std::size_t kMaxWorkspaceFiles = 20000;
inline constexpr int kMaxUploadCandidates = 1000;

struct WorkspaceFlatFile {
  std::string name;
  std::string full_path;
  std::string relative_path;
  friend bool operator==(const WorkspaceFlatFile&, const WorkspaceFlatFile&) = default;
};

struct DirOrFile {
  std::string name;
  std::string full_path;
  std::string relative_path;
  bool is_dir = false;
  std::vector<DirOrFile> children;  // first-level directories only
};

struct FileMetadata {
  std::string name;
  std::string path;
  std::string type;
  std::uint64_t size = 0;
  std::int64_t last_modified = 0;  // ms since the epoch
  bool is_directory = false;
};

struct CopyResult {
  std::vector<std::string> copied_files;
  std::vector<std::string> failed_files;
};

// One entry of a zip request: inline content or a file on disk.
struct ZipEntry {
  std::string name;
  std::optional<std::string> content;
  std::optional<std::string> file_path;
};

struct FileServiceOptions {
  // The system temporary directory (temp files, uploads); empty: the
  // process's (TMPDIR, else /tmp).
  std::filesystem::path temp_dir;
  // Tests only: libcurl "host:port:address" entries so that the fixed image
  // hosts reach a loopback server.
  std::vector<std::string> test_resolve;
};

class FileService : public std::enable_shared_from_this<FileService> {
 public:
  FileService(std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster, Roots allowed_roots,
              FileServiceOptions options = {});

  const Roots& allowed_roots() const { return allowed_roots_; }
  const std::filesystem::path& temp_dir() const { return temp_dir_; }

  // Reading and listing.
  Async<std::vector<DirOrFile>> get_files_by_dir(std::string dir, std::string root);
  Async<std::vector<WorkspaceFlatFile>> list_workspace_files(std::string root);
  Async<std::vector<WorkspaceFlatFile>> list_workspace_files_with_extra_root(std::string root,
                                                                             std::optional<std::string> extra_root);
  Async<FileMetadata> get_file_metadata(std::string path, std::optional<std::string> workspace);
  Async<std::optional<std::string>> read_file(std::string path, std::optional<std::string> workspace);
  Async<std::optional<std::string>> read_file_buffer(std::string path, std::optional<std::string> workspace);
  // Drops the listing cached under exactly this key.
  void invalidate_cache(const std::string& key);

  // Changing.
  Async<bool> write_file(std::string path, std::string data, std::string workspace);
  Async<void> remove_entry(std::string path, std::string workspace);
  Async<std::string> rename_entry(std::string path, std::string new_name);
  Async<std::string> rename_entry_with_extra_root(std::string path, std::string new_name,
                                                  std::optional<std::string> extra_root);
  Async<CopyResult> copy_files_to_workspace(std::vector<std::string> file_paths, std::string workspace,
                                            std::optional<std::string> source_root);
  Async<std::string> create_temp_file(std::string file_name);
  Async<std::string> create_upload_file(std::string file_name, std::string data,
                                        std::optional<std::string> conversation_id);

  // Zip archives.
  Async<bool> create_zip(std::string path, std::vector<ZipEntry> files, std::optional<std::string> request_id);
  Async<bool> create_zip_with_extra_roots(std::string path, std::vector<ZipEntry> files,
                                          std::optional<std::string> request_id, std::optional<std::string> workspace,
                                          std::optional<std::string> source_root);
  bool cancel_zip(const std::string& request_id);

  // Images.
  Async<std::string> get_image_base64(std::string path, std::optional<std::string> workspace);
  boost::asio::awaitable<std::string> fetch_remote_image(std::string url);

 private:
  void publish_change(const std::filesystem::path& confined, const std::string& workspace, std::optional<std::string> content,
                      const char* operation);

  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster_;
  Roots allowed_roots_;
  kalvex::ShardedMap<std::string, std::vector<WorkspaceFlatFile>> workspace_files_cache_;
  kalvex::ShardedMap<std::string, std::shared_ptr<std::atomic<bool>>> zip_cancel_flags_;
  std::filesystem::path temp_dir_;
  FileServiceOptions options_;
};

// The area of temporary and uploaded files, TMP/"kalvexcore": made 0700 when
// new; a link there, or a folder of another user, is refused (the temporary
// directory is shared with every user of the machine).
FileResult<std::filesystem::path> private_temp_area(const std::filesystem::path& temp_dir, const std::string& name,
                                                    const char* failure_prefix);

// The data URL of the picture shown for a remote image that cannot be had.
std::string placeholder_svg_data_url();

// The system temporary directory: TMPDIR when set and absolute, else /tmp.
std::filesystem::path system_temp_dir();

}  // namespace kalvexcore_file
