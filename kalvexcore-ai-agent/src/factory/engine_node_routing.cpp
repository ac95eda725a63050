#include "kalvexcore-ai-agent/factory/engine_node_routing.hpp"

#include <cstdlib>
#include <fstream>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-runtime/resolver.hpp"

namespace kalvexcore_ai_agent::factory {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRoutingTarget = "kalvexcore_ai_agent::factory::engine_node_routing";
constexpr int kParentLevels = 6;

std::optional<fs::path> bundled_node_near(const fs::path& program) {
  fs::path dir = program.parent_path();
  for (int level = 0; level < kParentLevels && !dir.empty(); ++level) {
    std::error_code ec;
    if (fs::is_regular_file(dir / "node" / "bin" / "node", ec)) return dir / "node" / "bin";
    const fs::path up = dir.parent_path();
    if (up == dir) break;
    dir = up;
  }
  return std::nullopt;
}

bool is_node_script(const fs::path& program) {
  std::ifstream f(program, std::ios::binary);
  if (!f) return false;
  std::string first;
  if (!std::getline(f, first)) return false;
  return first.starts_with("#!") && first.find("node") != std::string::npos;
}

}  // namespace

NodeRouting engine_node_routing(const fs::path& program) {
  std::optional<fs::path> found = bundled_node_near(program);
  if (!found) {
    std::error_code ec;
    const fs::path real = fs::canonical(program, ec);
    if (!ec) found = bundled_node_near(real);
  }
  if (found) {
    kalvex::log::info(kRoutingTarget, "node runtime routing: bundled package runtime", {{"node_bin", found->string()}});
    return BundledNodeDir{*found};
  }
  if (is_node_script(program) && !kalvexcore_runtime::resolver::resolve_command_path("node")) return NodeMissing{};
  return NoNodeRouting{};
}

std::string managed_node_path_value(const fs::path& dir) {
  std::string value = dir.string();
  if (const char* path = std::getenv("PATH"); path && *path) {
    value += ':';
    value += path;
  }
  return value;
}

}  // namespace kalvexcore_ai_agent::factory
