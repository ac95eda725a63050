#pragma once
// Whether an engine program needs a Node.js directory on its PATH: a
// Node.js that its package carries, or none at all for a Node.js script
// when the machine has no "node" either.
#include <filesystem>
#include <string>
#include <variant>

namespace kalvexcore_ai_agent::factory {

struct BundledNodeDir {
  std::filesystem::path bin_dir;  // <package>/node/bin
  friend bool operator==(const BundledNodeDir&, const BundledNodeDir&) = default;
};
struct NodeMissing {
  friend bool operator==(const NodeMissing&, const NodeMissing&) = default;
};
struct NoNodeRouting {
  friend bool operator==(const NoNodeRouting&, const NoNodeRouting&) = default;
};
using NodeRouting = std::variant<NoNodeRouting, BundledNodeDir, NodeMissing>;

// Looks for node/bin/node beside the program and up to six parent levels
// above it (then the same for its resolved real path); else a "#!...node"
// script with no "node" on PATH is NodeMissing.
NodeRouting engine_node_routing(const std::filesystem::path& program);

// The directory first, then ":" and the server's own PATH when it is set.
std::string managed_node_path_value(const std::filesystem::path& dir);

}  // namespace kalvexcore_ai_agent::factory
