#pragma once
// Dependencies between loaded extensions: every missing, mismatched or cyclic
// one reported, and the load order (dependencies first; names that become
// ready together placed in byte order behind those already waiting; names
// in or behind a cycle last, in byte order).
//
//   auto result = dependency::validate_dependencies(loaded);
//   if (!result.is_valid) log::warn(target, "dependency validation found issues");
//
// Pure; never fails; any thread.
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kalvexcore-extension/types.hpp"

namespace kalvexcore_extension {

// No loaded extension has the name asked for.
struct MissingDependency {
  std::string dependent;
  std::string dependency_name;
  std::string requirement;  // as written
  friend bool operator==(const MissingDependency&, const MissingDependency&) = default;
};

// Loaded, but its version does not satisfy the requirement (or either does
// not parse).
struct VersionMismatch {
  std::string dependent;
  std::string dependency_name;
  std::string requirement;  // as written, without the "=" a bare version gets
  std::string found_version;
  friend bool operator==(const VersionMismatch&, const VersionMismatch&) = default;
};

// The names along one cycle, the first repeated at the end: a, b, a.
struct DependencyCycle {
  std::vector<std::string> cycle_path;
  friend bool operator==(const DependencyCycle&, const DependencyCycle&) = default;
};

using DependencyIssue = std::variant<MissingDependency, VersionMismatch, DependencyCycle>;

struct DependencyValidationResult {
  std::vector<DependencyIssue> issues;  // cycles after the other issues
  std::vector<std::string> load_order;  // every distinct name once
  bool is_valid = true;                 // no issues
};

namespace dependency {

DependencyValidationResult validate_dependencies(std::span<const LoadedExtension> extensions);
// The load order and the cycles found.
std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>> compute_topological_order(
    std::span<const LoadedExtension> extensions);
// Depth-first search from `name` appending one cycle per back edge it meets.
void dfs_find_cycles(const std::string& name, const std::map<std::string, std::vector<std::string>>& graph,
                     std::set<std::string>& visited, std::set<std::string>& on_stack, std::vector<std::string>& path,
                     std::vector<std::vector<std::string>>& cycles);

}  // namespace dependency
}  // namespace kalvexcore_extension
