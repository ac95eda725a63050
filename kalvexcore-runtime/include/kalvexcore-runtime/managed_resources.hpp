#pragma once
// Where ready-made copies of the managed Node.js and ACP tools come from
// (the "managed-resources" folder an installer places beside the program),
// whether they are used, and copying such trees into place.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-runtime/types.hpp"

namespace kalvexcore_runtime::managed_resources {

enum class ManagedResourcesMode { Bundled, Download };

std::optional<ManagedResourcesMode> parse_mode(std::string_view text);  // "bundled" / "download"
std::string_view to_string(ManagedResourcesMode mode);

void set_managed_resources_mode(ManagedResourcesMode mode);
ManagedResourcesMode managed_resources_mode();  // Download until set
bool requires_bundled_resources();

// KALVEX_BUNDLED_MANAGED_RESOURCES when set and not empty, else the folder
// "managed-resources" beside the canonical path of the running executable.
std::optional<std::filesystem::path> bundled_root();
std::optional<std::filesystem::path> bundled_root_candidate();

// Bundled mode: the bundled root when it is an existing directory. Download
// mode: always empty.
std::vector<std::filesystem::path> resource_roots();

// root/"node"/dir_name for each resource root where that is a directory.
std::vector<std::filesystem::path> node_sources(std::string_view dir_name);

// Makes target an exact copy of the source tree: the target is removed and
// rebuilt; directories and files keep their permission bits; symbolic links
// are recreated with the same stored target. Same path (or the same
// canonical path): nothing is done.
std::expected<void, IoError> materialize_directory(const std::filesystem::path& source,
                                                   const std::filesystem::path& target);
// The same, with one top-level file of the source copied only after
// everything else, so that its presence means the copy is complete.
std::expected<void, IoError> materialize_directory_last(const std::filesystem::path& source,
                                                        const std::filesystem::path& target,
                                                        std::string_view last_file);

// Copies a Node root to export_root/"node"/dir_name and answers that path.
std::expected<std::filesystem::path, IoError> export_node_runtime_to_root(const std::filesystem::path& export_root,
                                                                         const std::filesystem::path& source_root,
                                                                         std::string_view dir_name);

}  // namespace kalvexcore_runtime::managed_resources
