#include <algorithm>
#include <system_error>
#include <utility>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-runtime/acp_tool_runtime.hpp"
#include "kalvexcore-runtime/managed_resources.hpp"
#include "kalvexcore-runtime/managed_resources_contract.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"
#include "kalvexcore/commands.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex::app {
namespace {

namespace acp = kalvexcore_runtime::acp_tool_runtime;
namespace contract = kalvexcore_runtime::managed_resources_contract;

constexpr std::string_view kPrepareCommand = "prepare-managed-resources";

// "  <slug padded to 6> -> <root>"
std::string tool_line(acp::ManagedAcpToolId id, const std::filesystem::path& root) {
  std::string slug(acp::slug(id));
  if (slug.size() < 6) slug.resize(6, ' ');
  return "  " + slug + " -> " + root.string() + "\n";
}

}  // namespace

CliBoundaryError prepare_managed_resources_error(std::string_view stage) {
  return CliBoundaryError(CliErrorKind::cli_prepare_managed_resources_failed, std::string(kPrepareCommand),
                          "failed to prepare managed resources")
      .with_field("stage", std::string(stage));
}

CliBoundaryError prepare_managed_resources_error_with_detail(std::ostream& err, std::string_view stage,
                                                             std::string_view detail) {
  err << kPrepareCommand << " stage=" << stage << " detail: " << detail << "\n";
  err.flush();
  return prepare_managed_resources_error(stage);
}

boost::asio::awaitable<std::expected<int, CliBoundaryError>> run_prepare_managed_resources(
    std::filesystem::path output_root, std::ostream& out, std::ostream& err) {
  using Result = std::expected<int, CliBoundaryError>;
  auto fail = [](std::string_view stage) { return Result(std::unexpect, prepare_managed_resources_error(stage)); };
  auto fail_with = [&err](std::string_view stage, std::string_view detail) {
    return Result(std::unexpect, prepare_managed_resources_error_with_detail(err, stage, detail));
  };

  const auto created = co_await kalvex::blocking([&] {
    std::error_code ec;
    std::filesystem::create_directories(output_root, ec);
    return ec;
  });
  if (created) co_return fail("output.create");

  auto runtime = co_await kalvexcore_runtime::node_runtime::ensure_node_runtime_with_reporter(nullptr);
  if (!runtime) co_return fail_with("node.prepare", runtime.error().message);

  const std::string dir_name = runtime->root.filename().string();
  if (dir_name.empty() || !text::is_utf8(dir_name)) co_return fail("node.layout");

  const auto source_root = runtime->root;
  auto exported = co_await kalvex::blocking([&] {
    return kalvexcore_runtime::managed_resources::export_node_runtime_to_root(output_root, source_root, dir_name);
  });
  if (!exported) co_return fail_with("node.export", exported.error().message);

  out << "Prepared managed resources under " << output_root.string() << "\n";
  out << "  node   -> " << exported->string() << "\n";
  out.flush();

  std::vector<std::pair<acp::ManagedAcpToolId, acp::ResolvedManagedAcpTool>> prepared;
  for (const auto id : acp::kAllTools) {
    auto tool = co_await acp::prepare_managed_acp_tool_to_root(output_root, id);
    if (!tool) co_return fail_with("acp.prepare", tool.error().message);
    out << tool_line(id, tool->root);
    out.flush();
    prepared.emplace_back(id, std::move(*tool));
  }

  auto node_entry = kalvexcore_runtime::node_runtime::managed::managed_node_contract_for_export(output_root, *exported);
  if (!node_entry) co_return fail_with("contract.write", node_entry.error().message);

  std::vector<contract::ManagedAcpToolResourceContract> tool_entries;
  for (const auto id : acp::kAllTools) {
    const auto it = std::find_if(prepared.begin(), prepared.end(), [id](const auto& p) { return p.first == id; });
    if (it == prepared.end()) co_return fail("contract.write");
    auto entry = acp::managed_acp_tool_contract_for_export(id, output_root, it->second);
    if (!entry) co_return fail_with("contract.write", entry.error());
    tool_entries.push_back(std::move(*entry));
  }
  if (tool_entries.empty()) co_return fail("contract.write");

  contract::ManagedResourcesContract manifest;
  manifest.schema_version = 1;
  manifest.runtime_key = tool_entries.front().platform_directory;
  manifest.node = std::move(*node_entry);
  manifest.acp_tools = std::move(tool_entries);

  auto written = co_await kalvex::blocking([&] { return contract::write_contract(output_root, manifest); });
  if (!written) co_return fail_with("contract.write", written.error().message);
  auto valid = co_await kalvex::blocking([&] { return contract::validate_contract(output_root, manifest); });
  if (!valid) co_return fail_with("contract.validate", valid.error().message);

  out << "  manifest -> " << written->string() << "\n";
  out.flush();
  co_return 0;
}

}  // namespace kalvex::app
