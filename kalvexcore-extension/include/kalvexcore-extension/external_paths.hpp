#pragma once
// The user's own skill folders: an ordered list of {name, path} kept in
// memory and mirrored into "custom-skill-paths.json" of the data directory.
// The file is read once, at construction; afterwards the list in memory is
// the authority and every change rewrites the file (through a sibling and a
// rename, so a crash never leaves half a list). Any thread; changes are
// serialised by the write side of the lock, held across the file write.
//
//   auto paths = std::make_shared<ExternalPathsManager>(data_dir);
//   co_await paths->add_custom_external_path("Work", "/home/u/skills");
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "kalvexcore-extension/error.hpp"
#include "kalvexcore-runtime/async_rwlock.hpp"

namespace kalvexcore_extension {

struct NamedPath {
  std::string name;
  std::string path;  // as given; the key, compared byte for byte
  friend bool operator==(const NamedPath&, const NamedPath&) = default;
};

namespace external_paths {
// The list in the file; empty (with a warning when the file exists but
// cannot be read or parsed) otherwise. Blocking.
std::vector<NamedPath> load_from_file(const std::filesystem::path& file);
// The pretty JSON form ("[]" when empty). Blocking.
std::expected<void, ExtensionError> save_to_file(const std::filesystem::path& file, const std::vector<NamedPath>& list);
std::string render(const std::vector<NamedPath>& list);
}  // namespace external_paths

class ExternalPathsManager {
 public:
  explicit ExternalPathsManager(const std::filesystem::path& data_dir);

  boost::asio::awaitable<std::vector<NamedPath>> get_custom_external_paths();
  // Renames the entry of that path in place, else appends.
  boost::asio::awaitable<std::expected<void, ExtensionError>> add_custom_external_path(std::string name, std::string path);
  // Removes every entry of that path; nothing listed writes nothing.
  boost::asio::awaitable<std::expected<void, ExtensionError>> remove_custom_external_path(std::string path);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  kalvexcore_runtime::AsyncRwLock lock_;
  std::vector<NamedPath> paths_;
};

}  // namespace kalvexcore_extension
