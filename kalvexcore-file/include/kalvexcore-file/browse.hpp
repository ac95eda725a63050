#pragma once
// Browsing the machine's directories (to pick a workspace), confined to the
// browse roots computed once per process.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api-types/file.hpp"
#include "kalvexcore-file/error.hpp"
#include "kalvexcore-file/path_safety.hpp"

namespace kalvexcore_file {

inline constexpr std::size_t kMaxBrowseEntries = 500;

namespace browse {

// The current directory, the home directory and "/", canonical where they
// resolve, in path order without duplicates.
Roots default_browse_roots();
FileResult<kalvex::api::BrowseDirectoryResponse> browse(const std::optional<std::string>& path, bool show_files,
                                                        const Roots& roots);
FileResult<std::filesystem::path> resolve_browse_path(std::string_view text, const Roots& roots);
FileResult<kalvex::api::BrowseDirectoryResponse> list_directory(const std::filesystem::path& dir, bool show_files,
                                                                const Roots& roots);
std::string to_response_path(const std::filesystem::path& path);

}  // namespace browse

// The roots of browsing, computed by the provider on first use; copies share
// them, so the provider runs once per process even when first uses race.
class BrowseRoots {
 public:
  BrowseRoots();
  explicit BrowseRoots(std::function<Roots()> provider);
  // Blocking on the first call (the provider reads the file system).
  Roots get() const;

 private:
  struct Cell {
    std::once_flag once;
    Roots roots;
  };
  std::shared_ptr<Cell> cell_;
  std::shared_ptr<std::function<Roots()>> provider_;
};

}  // namespace kalvexcore_file
