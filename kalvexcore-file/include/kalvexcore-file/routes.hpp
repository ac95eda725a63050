#pragma once
// The /api/fs route group: 33 thin handlers over the file, watch and snapshot
// services.
#include <memory>
#include <optional>
#include <string>

#include "kalvexcore-file/browse.hpp"
#include "kalvexcore-file/path_safety.hpp"
#include "kalvexcore-file/service.hpp"
#include "kalvexcore-file/snapshot_service.hpp"
#include "kalvexcore-file/watch_service.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvexcore_file {

inline constexpr std::size_t kUploadBodyLimit = 31457280;  // 30 MiB

struct FileRouterState {
  Roots allowed_roots;
  std::shared_ptr<FileService> file_service;
  std::shared_ptr<FileWatchService> watch_service;
  std::shared_ptr<SnapshotService> snapshot_service;
  BrowseRoots browse_roots;
};

namespace routes {

kalvex::http::RouteGroup file_routes(std::shared_ptr<FileRouterState> state);

// The usable file name in a client-supplied one: blanks trimmed, client-side
// folders of either platform dropped; none when nothing is left.
std::optional<std::string> sanitize_upload_filename(std::string_view raw);

}  // namespace routes
}  // namespace kalvexcore_file
