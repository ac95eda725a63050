#include "kalvexcore-extension/dependency.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "kalvexcore-runtime/semver.hpp"

namespace kalvexcore_extension::dependency {

namespace semver = kalvexcore_runtime::semver;

namespace {

// A bare version demands exactly that version here ("1.2.3" is "=1.2.3"),
// unlike the engine check, where it means "^".
std::string requirement_to_test(const std::string& requirement) {
  if (!requirement.empty() && requirement[0] >= '0' && requirement[0] <= '9') return "=" + requirement;
  return requirement;
}

}  // namespace

DependencyValidationResult validate_dependencies(std::span<const LoadedExtension> extensions) {
  DependencyValidationResult result;
  std::unordered_map<std::string, const std::string*> versions;
  for (const auto& e : extensions) versions[e.manifest.name] = &e.manifest.version;

  for (const auto& e : extensions) {
    for (const auto& [name, requirement] : e.manifest.dependencies) {
      const auto found = versions.find(name);
      if (found == versions.end()) {
        result.issues.emplace_back(MissingDependency{e.manifest.name, name, requirement});
        continue;
      }
      const std::string& version_text = *found->second;
      const auto version = semver::parse(version_text);
      const auto satisfied = version ? semver::matches(requirement_to_test(requirement), *version)
                                     : std::expected<bool, std::string>(false);
      if (!satisfied || !*satisfied) {
        result.issues.emplace_back(VersionMismatch{e.manifest.name, name, requirement, version_text});
      }
    }
  }

  auto [order, cycles] = compute_topological_order(extensions);
  result.load_order = std::move(order);
  for (auto& cycle : cycles) result.issues.emplace_back(DependencyCycle{std::move(cycle)});
  result.is_valid = result.issues.empty();
  return result;
}

std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>> compute_topological_order(
    std::span<const LoadedExtension> extensions) {
  std::map<std::string, std::size_t> in_degree;
  std::map<std::string, std::vector<std::string>> dependents;
  for (const auto& e : extensions) in_degree.emplace(e.manifest.name, 0);
  for (const auto& e : extensions) {
    for (const auto& [dependency, requirement] : e.manifest.dependencies) {
      if (!in_degree.contains(dependency)) continue;
      dependents[dependency].push_back(e.manifest.name);
      ++in_degree.at(e.manifest.name);
    }
  }

  // Kahn's algorithm; the names one step releases join the back of the
  // queue sorted among themselves, behind those already waiting.
  std::deque<std::string> queue;
  for (const auto& [name, degree] : in_degree) {
    if (degree == 0) queue.push_back(name);  // the map is in byte order
  }
  std::vector<std::string> order;
  std::set<std::string> placed;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    std::vector<std::string> released;
    if (const auto it = dependents.find(name); it != dependents.end()) {
      for (const auto& dependent : it->second) {
        auto& degree = in_degree.at(dependent);  // every dependent is a known name ("in_degree entry")
        if (--degree == 0) released.push_back(dependent);
      }
    }
    std::sort(released.begin(), released.end());
    for (auto& r : released) queue.push_back(std::move(r));
    placed.insert(name);
    order.push_back(std::move(name));
  }

  std::vector<std::vector<std::string>> cycles;
  if (order.size() < in_degree.size()) {
    // What is left is in a cycle or behind one.
    std::map<std::string, std::vector<std::string>> graph;
    for (const auto& e : extensions) {
      if (placed.contains(e.manifest.name)) continue;
      std::vector<std::string> next;
      for (const auto& [dependency, requirement] : e.manifest.dependencies) {
        if (in_degree.contains(dependency) && !placed.contains(dependency)) next.push_back(dependency);
      }
      std::sort(next.begin(), next.end());
      graph[e.manifest.name] = std::move(next);
    }
    std::vector<std::string> remaining;
    for (const auto& [name, degree] : in_degree) {
      if (!placed.contains(name)) remaining.push_back(name);
    }
    std::set<std::string> visited;
    std::set<std::string> on_stack;
    std::vector<std::string> path;
    for (const auto& name : remaining) {
      if (!visited.contains(name)) dfs_find_cycles(name, graph, visited, on_stack, path, cycles);
    }
    for (auto& name : remaining) order.push_back(std::move(name));
  }
  return {std::move(order), std::move(cycles)};
}

void dfs_find_cycles(const std::string& name, const std::map<std::string, std::vector<std::string>>& graph,
                     std::set<std::string>& visited, std::set<std::string>& on_stack, std::vector<std::string>& path,
                     std::vector<std::vector<std::string>>& cycles) {
  visited.insert(name);
  on_stack.insert(name);
  path.push_back(name);
  if (const auto it = graph.find(name); it != graph.end()) {
    for (const auto& next : it->second) {
      if (!visited.contains(next)) {
        dfs_find_cycles(next, graph, visited, on_stack, path, cycles);
      } else if (on_stack.contains(next)) {
        const auto start = std::find(path.begin(), path.end(), next);
        std::vector<std::string> cycle(start, path.end());
        cycle.push_back(next);
        cycles.push_back(std::move(cycle));
      }
    }
  }
  path.pop_back();
  on_stack.erase(name);
}

}  // namespace kalvexcore_extension::dependency
