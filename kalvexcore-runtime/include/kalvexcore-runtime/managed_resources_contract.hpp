#pragma once
// "manifest.json" of an exported managed-resources folder: the format, its
// writer and its validator.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-runtime/node_runtime.hpp"

namespace kalvexcore_runtime::managed_resources_contract {

struct ManagedNodeResourceContract {
  std::string version;
  std::string root;
  std::string executable;
};

struct ManagedAcpToolResourceContract {
  std::string slug;
  std::string version;
  std::string package_name;
  std::string root;
  std::string platform_directory;
  std::string manifest;
  std::string entrypoint;
  std::vector<std::string> path_entries;
  std::vector<std::string> required_files;
  std::vector<std::string> required_directories;
  std::string platform_executable;
};

struct ManagedResourcesContract {
  std::uint8_t schema_version = 1;
  std::string runtime_key;
  ManagedNodeResourceContract node;
  std::vector<ManagedAcpToolResourceContract> acp_tools;
};

struct ManagedResourcesContractError {
  std::string message;
};

// The keys in their fixed order, two-space indentation, one final line feed.
std::string serialize_contract(const ManagedResourcesContract& contract);

std::expected<void, ManagedResourcesContractError> validate_contract_relative_path(std::string_view text);
std::expected<void, ManagedResourcesContractError> validate_contract_relative_path_field(std::string_view field,
                                                                                      std::string_view text);
std::expected<std::string, ManagedResourcesContractError> relative_contract_path(const std::filesystem::path& root,
                                                                                const std::filesystem::path& path);

// Every rule in order, first on the contract, then against the files under
// the resources root.
std::expected<void, ManagedResourcesContractError> validate_contract(const std::filesystem::path& root,
                                                                     const ManagedResourcesContract& contract);
// Validates, then writes root/"manifest.json"; answers its path.
std::expected<std::filesystem::path, ManagedResourcesContractError> write_contract(
    const std::filesystem::path& root, const ManagedResourcesContract& contract);

}  // namespace kalvexcore_runtime::managed_resources_contract

namespace kalvexcore_runtime::node_runtime::managed {
// The node entry of the manifest for a Node root exported under root.
std::expected<managed_resources_contract::ManagedNodeResourceContract, NodeRuntimeError> managed_node_contract_for_export(
    const std::filesystem::path& root, const std::filesystem::path& exported_node_root);
}  // namespace kalvexcore_runtime::node_runtime::managed
